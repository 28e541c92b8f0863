// The state directory: the identity and applied configuration files, written atomically and
// owner-only, read strictly.
#include "quenlore_agent/service/state.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace quenlore_agent;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ql-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void put(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

const State kState{"https://ql.example", "inst-1", "tok\"en"};

TEST_F(StateTest, WritesTheGoldenLayoutOwnerOnlyAndReadsItBack) {
  const auto nested = dir_ / "a" / "b";
  auto none = read_state(nested);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(write_state(nested, kState));
  EXPECT_EQ(slurp(nested / "state.json"),
            "{\n  \"server_url\": \"https://ql.example\",\n  \"instance_id\": \"inst-1\",\n"
            "  \"token\": \"tok\\\"en\"\n}");
  EXPECT_EQ(mode_of(nested / "state.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(nested / "state.json.tmp"));
  auto back = read_state(nested);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, kState);
}

TEST_F(StateTest, ReadErrorsNameThePathAndPosition) {
  const auto path = (dir_ / "state.json").string();
  struct Case {
    std::string text;
    std::string error;  // after "{path}: "; empty: accepted
  };
  const Case cases[] = {
      {"{\"server_url\":\"u\",\"instance_id\":\"i\"}", "missing field `token` at line 1 column 36"},
      {"\xEF\xBB\xBF{\"server_url\":\"u\",\"instance_id\":\"i\",\"token\":\"t\"}",
       "byte-order mark not allowed at line 1 column 1"},
      {"{\"server_url\":\"u\",\"instance_id\":\"i\",\"token\":\"t\"}\n}",
       "trailing characters at line 2 column 1"},
      {"{\"server_url\":\"u\",\"instance_id\":\"i\",\"token\":\"t\"} \r\n\n", ""},
      {"{\"server_url\":\"u\",\"extra\":[1,{\"x\":null}],\"instance_id\":\"i\",\"token\":\"t\"}", ""},
      {"{\"server_url\":\"u\",\n\"token\":\"t\",\n\"instance_id\":\"i\",\n\"token\":\"t\"}",
       "duplicate field `token` at line 4 column 7"},
      {"{\"server_url\":\"u\",\"instance_id\":5,\"token\":\"t\"}",
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {"{\"server_url\":\"\xC3\x28\",\"instance_id\":\"i\",\"token\":\"t\"}",
       "invalid UTF-8 at line 1 column 16"},
      {"[\"u\",\"i\",\"t\"]", "invalid type: sequence, expected struct State at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"server_url\":\"u\",}", "key must be a string at line 1 column 19"},
      {"{\"server_url\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 22"},
  };
  for (const auto& c : cases) {
    put(dir_ / "state.json", c.text);
    auto r = read_state(dir_);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.text << ": " << (r ? "" : r.error().message());
      EXPECT_EQ(**r, (State{"u", "i", "t"}));
    } else {
      EXPECT_EQ(r ? "(accepted)" : r.error().message(), path + ": " + c.error) << c.text;
    }
  }
  // A leftover temporary file is never read.
  std::filesystem::remove(dir_ / "state.json");
  put(dir_ / "state.json.tmp", "{\"server_url\":\"u\",\"instance_id\":\"i\",\"token\":\"t\"}");
  auto r = read_state(dir_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(StateTest, WhatStandsInTheWay) {
  // A folder named state.json: the read and the write fail, the folder stays.
  std::filesystem::create_directory(dir_ / "state.json");
  auto read = read_state(dir_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), (dir_ / "state.json").string() + ": Is a directory (os error 21)");
  auto write = write_state(dir_, kState);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "Is a directory (os error 21)");
  // The failed write took its temporary copy (a credential) with it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json.tmp"));
  std::filesystem::remove(dir_ / "state.json");

  // A world-readable leftover temporary file is replaced by an owner-only one.
  put(dir_ / "state.json.tmp", "old leftover", 0666);
  ASSERT_TRUE(write_state(dir_, kState));
  EXPECT_EQ(mode_of(dir_ / "state.json"), 0600u);

  // A link planted at the temporary path is removed, never written through.
  put(dir_ / "elsewhere", "untouched", 0644);
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "state.json.tmp");
  ASSERT_TRUE(write_state(dir_, State{"https://b", "i2", "t2"}));
  EXPECT_EQ(slurp(dir_ / "elsewhere"), "untouched");
  EXPECT_EQ(mode_of(dir_ / "state.json"), 0600u);
  EXPECT_EQ(read_state(dir_)->value().instance_id, "i2");

  // A state directory that is a file: the folder cannot be made.
  put(dir_ / "file", "x");
  auto blocked = write_state(dir_ / "file" / "sub", kState);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().find(dir_.string()), std::string::npos);  // no path
}

Applied applied_of(std::string artifact, std::string url, std::size_t script_size) {
  QuenloreAgentJourney j;
  j.name = "checkout";
  j.interval = "1m";
  j.timeout = "30s";
  j.browser = nlohmann::json{{"start_url", "https://shop.test/"}};
  j.secrets = {{"pw", "shop-pw@v2"}};
  j.evidence = false;
  j.script = std::string(script_size, 's');
  j.script_hash = "h";
  QuenloreAgentConfig config;
  config.abi = 1;
  config.revision = 7;
  config.journeys.push_back(j);
  config.secrets = {{"shop-pw", "hunter2"}};
  return Applied{std::move(artifact), std::move(config), std::move(url)};
}

TEST_F(StateTest, AppliedConfigKeepsNoSecretAndNamesItsServer) {
  auto none = read_applied(dir_ / "nowhere");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(write_applied(dir_ / "sub", applied_of("art-1", "https://ql.example", 3)));
  const auto text = slurp(dir_ / "sub" / "config.json");
  EXPECT_EQ(text,
            "{\n  \"artifact\": \"art-1\",\n  \"config\": {\n    \"abi\": 1,\n    \"revision\": 7,\n"
            "    \"journeys\": [\n      {\n        \"name\": \"checkout\",\n        \"interval\": \"1m\",\n"
            "        \"timeout\": \"30s\",\n        \"browser\": {\n          \"start_url\": \"https://shop.test/\"\n"
            "        },\n        \"secrets\": {\n          \"pw\": \"shop-pw@v2\"\n        },\n"
            "        \"evidence\": false,\n        \"script\": \"sss\",\n        \"script_hash\": \"h\"\n"
            "      }\n    ]\n  },\n  \"server_url\": \"https://ql.example\"\n}");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(mode_of(dir_ / "sub" / "config.json"), 0600u);
  auto back = read_applied(dir_ / "sub");
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message());
  EXPECT_EQ((*back)->artifact, "art-1");
  EXPECT_EQ((*back)->server_url, "https://ql.example");
  EXPECT_EQ((*back)->config.journeys, applied_of("", "", 3).config.journeys);
  EXPECT_TRUE((*back)->config.secrets.empty());

  // A file of two members (written before the server was named) resumes without one.
  const auto path = (dir_ / "config.json").string();
  struct Case {
    std::string text;
    std::string error;  // after "{path}: "; empty: accepted
  };
  const Case cases[] = {
      {"{\"artifact\":\"a\",\"config\":{\"abi\":1,\"revision\":2,\"journeys\":[]}}", ""},
      {"{\"artifact\":\"a\",\"config\":{\"abi\":1,\"revision\":2,\"journeys\":[],"
       "\"secrets\":{\"k\":\"v\"}}}", ""},
      {"{\"artifact\":\"a\"}", "missing field `config` at line 1 column 16"},
      {"{\"config\":{\"abi\":1,\"revision\":2,\"journeys\":[]}}", "missing field `artifact` at line 1 column 47"},
      {"{\"artifact\":\"a\",\"config\":{\"abi\":1,\"journeys\":[]}}", "missing field `revision`"},
      {"{\"artifact\":\"a\",\"server_url\":3,\"config\":{\"abi\":1,\"revision\":2,\"journeys\":[]}}",
       "invalid type: integer `3`, expected a string at line 1 column 30"},
  };
  for (const auto& c : cases) {
    put(dir_ / "config.json", c.text);
    auto r = read_applied(dir_);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.text << ": " << (r ? "" : r.error().message());
      EXPECT_EQ((*r)->artifact, "a");
      EXPECT_EQ((*r)->config.revision, 2);
      EXPECT_FALSE((*r)->server_url);
      EXPECT_TRUE((*r)->config.secrets.empty());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message().rfind(path + ": " + c.error, 0), 0u) << r.error().message();
    }
  }
  // Removing it, also when it is gone already.
  ASSERT_TRUE(write_applied(dir_, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
  ASSERT_TRUE(write_applied(dir_, std::nullopt));
  ASSERT_TRUE(write_applied(dir_ / "never", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));
}

// A child writes state.json and config.json in a loop and is killed at random moments: after
// every kill both files read back whole, old or new, owner-only. QL_STATE_KILLS raises the
// number of kills (default 200).
TEST_F(StateTest, SurvivesKillsAtRandomMoments) {
  const char* env = std::getenv("QL_STATE_KILLS");
  const int kills = env ? std::atoi(env) : 200;
  const State versions[2] = {{"https://a", "instance-a", std::string(3000, 'a')},
                             {"https://b", "instance-b", std::string(5000, 'b')}};
  const Applied configs[2] = {applied_of("art-a", "https://a", 40000),
                              applied_of("art-b", "https://b", 70000)};
  ASSERT_TRUE(write_state(dir_, versions[0]));
  ASSERT_TRUE(write_applied(dir_, configs[0]));
  std::mt19937 random(12345);
  for (int i = 0; i < kills; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (unsigned n = 0;; ++n) {
        if (!write_state(dir_, versions[n % 2])) ::_exit(3);
        if (!write_applied(dir_, configs[n % 2])) ::_exit(4);
        if (n == 0) {
          (void)!::write(ready[1], "r", 1);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
    auto state = read_state(dir_);
    ASSERT_TRUE(state && *state) << "kill " << i << ": " << (state ? "no state" : state.error().message());
    EXPECT_TRUE(**state == versions[0] || **state == versions[1]) << "kill " << i;
    auto config = read_applied(dir_);
    ASSERT_TRUE(config && *config) << "kill " << i << ": " << (config ? "none" : config.error().message());
    const bool old_one = (*config)->artifact == "art-a" && (*config)->server_url == "https://a" &&
                         (*config)->config.journeys == configs[0].config.journeys;
    const bool new_one = (*config)->artifact == "art-b" && (*config)->server_url == "https://b" &&
                         (*config)->config.journeys == configs[1].config.journeys;
    EXPECT_TRUE(old_one || new_one) << "kill " << i;
    EXPECT_EQ(mode_of(dir_ / "state.json"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "config.json"), 0600u);
    if (HasFailure()) break;
  }
}

// One process at a time holds a state directory. A child it starts (as a browser is started:
// fork and exec) does not keep the lock, and the system lets go of it when its holder dies.
TEST_F(StateTest, OneProcessAtATimeHoldsTheStateDirectory) {
  const auto state = dir_ / "a" / "state";
  const std::string refused = "another runner holds the state directory " + state.string() +
                              " (one runner per state directory: stop the other one, or give this one a state_dir "
                              "of its own)";
  bool held = true;
  auto lock = lock_state_dir(state, &held);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(held);
  EXPECT_EQ(mode_of(state / "runner.lock"), 0600u);
  auto second = lock_state_dir(state, &held);
  ASSERT_FALSE(second);
  EXPECT_TRUE(held);
  EXPECT_EQ(second.error().message(), refused);

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Until its exec the child holds a copy of every descriptor: wait for the program to run.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::error_code ec;
  for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == self; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  lock->reset();
  auto after = lock_state_dir(state, &held);
  EXPECT_TRUE(after) << after.error().message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  after = ql_core::UniqueFd();

  // Held by another process until it is killed.
  const std::string file = (state / "runner.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto refused_by_other = lock_state_dir(state, &held);
  ASSERT_FALSE(refused_by_other);
  EXPECT_TRUE(held);
  EXPECT_EQ(refused_by_other.error().message(), refused);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto freed = lock_state_dir(state, &held);
  EXPECT_TRUE(freed) << freed.error().message();
}

// A lock file that refuses writing (a read-only mount, an immutable file) is locked all the
// same: flock needs no write access, so a second runner is still refused.
TEST_F(StateTest, ALockFileThatRefusesWritingIsLockedAllTheSame) {
  const auto state = dir_ / "state";
  const auto file = state / "runner.lock";
  std::filesystem::create_directories(state);
  put(file, "", 0444);  // enough for anyone but root
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Root writes whatever the mode says: the immutable flag refuses it.
  int flags = 0;
  const bool immutable = ::geteuid() == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  const auto mutable_again = [&] {
    if (!immutable) return;
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  };
  const int writable = ::open(file.c_str(), O_RDWR);
  if (writable >= 0) {
    ::close(writable);
    mutable_again();
    ::close(fd);
    GTEST_SKIP() << "nothing here makes the file refuse writing to this account";
  }

  bool held = true;
  auto lock = lock_state_dir(state, &held);
  EXPECT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(held);
  auto second = lock_state_dir(state, &held);
  EXPECT_FALSE(second);
  EXPECT_TRUE(held);
  if (!second) {
    EXPECT_TRUE(second.error().message().starts_with("another runner holds the state directory "))
        << second.error().message();
  }
  mutable_again();
  ::close(fd);
}

// A FIFO in the lock file's place that refuses writing is opened without waiting for a writer
// that never comes, and locked as a file is. Tried by an account that is not root (root writes
// whatever the mode says), in a child that a hang would leave to its alarm.
TEST_F(StateTest, AReadOnlyFifoInTheLockFilesPlaceDoesNotHoldTheStartUp) {
  const auto state = dir_ / "state";
  std::filesystem::create_directories(state);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_EQ(::mkfifo((state / "runner.lock").c_str(), 0444), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::alarm(20);
    bool held = true;
    auto lock = lock_state_dir(state, &held);
    if (!lock || held) ::_exit(1);
    auto second = lock_state_dir(state, &held);
    ::_exit(!second && held ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
