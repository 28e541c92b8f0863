#include "ql_core/process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ql_core/sync.h"
#include "scoped_env.h"

namespace ql_core {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script) {
  // The tests use /bin/sh as a convenient child; spawn itself never goes through a shell.
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A temporary directory with a plain file and an executable one.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/ql_process_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write(plain(), 0644, "not a program\n");
    write(script(), 0755, "#!/bin/sh\nexit 9\n");
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::filesystem::path plain() const { return dir_ / "plain"; }
  std::filesystem::path script() const { return dir_ / "tool"; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static void write(const std::filesystem::path& p, mode_t mode, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
  }
  std::filesystem::path dir_;
};

TEST(Spawn, ReportsExitStatusAndSignals) {
  const std::pair<std::string, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const auto& [script, status] : cases) {
    auto child = spawn(shell(script));
    ASSERT_TRUE(child) << child.error().chained();
    EXPECT_EQ(child->wait(), status) << script;
    EXPECT_EQ(child->try_wait(), status) << script;  // remembered
  }
}

TEST(Spawn, PassesArgumentsVerbatimAndPipesStreams) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // An argument full of shell syntax reaches the child as one plain argument.
  spec.args = {"-c", "printf '%s|' \"$@\"; cat; printf err >&2", "argv0", "a b", "$(id)", "'\";",
               ""};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().chained();
  {
    UniqueFd in = child->take_stdin();
    ASSERT_TRUE(in);
    ASSERT_EQ(::write(in.get(), "from stdin", 10), 10);
  }  // closing it ends cat
  auto out = std::async(std::launch::async, read_all, child->take_stdout());
  EXPECT_EQ(read_all(child->take_stderr()), "err");
  EXPECT_EQ(out.get(), "a b|$(id)|'\";||from stdin");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(child->take_stdout());  // already taken
}

TEST(Spawn, UnpipedStreamsAreTheNullDevice) {
  auto child = spawn(shell("read x; test -z \"$x\" && echo gone; exit 4"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->take_stdin());
  EXPECT_EQ(child->wait(), 4);
}

TEST(Spawn, EnvironmentAndWorkingDirectory) {
  auto spec = shell("printf '%s,%s,%s' \"$ONLY\" \"${HOME:-unset}\" \"$(pwd)\"");
  spec.env = std::vector<std::pair<std::string, std::string>>{{"ONLY", "here"}};
  spec.cwd = std::filesystem::path("/tmp");
  spec.pipe_stdout = true;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().chained();
  EXPECT_EQ(read_all(child->take_stdout()), "here,unset,/tmp");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Spawn, FailureToRunIsReportedBySpawnWithTheReason) {
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  auto r = spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");

  Scratch scratch;
  ProcessSpec not_exec;
  not_exec.program = scratch.plain();
  r = spawn(not_exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission denied");

  auto bad_cwd = shell("exit 0");
  bad_cwd.cwd = std::filesystem::path("/nonexistent/dir");
  r = spawn(bad_cwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chained(), "working directory /nonexistent/dir: No such file or directory");
}

TEST(Spawn, ClosesOtherDescriptorsButPassesTheChosenOnes) {
  int leak[2], pass[2];
  ASSERT_EQ(::pipe(leak), 0);  // not close-on-exec: must still not reach the child
  // Numbers that the child's own listing cannot be using.
  ASSERT_EQ(::dup2(leak[0], 150), 150);
  ASSERT_EQ(::dup2(leak[1], 151), 151);
  ::close(leak[0]);
  ::close(leak[1]);
  leak[0] = 150;
  leak[1] = 151;
  ASSERT_EQ(::pipe2(pass, O_CLOEXEC), 0);
  // Put the passed pipe on fds the child expects, like a debugging pipe.
  const int target = 200;  // bash, since sh takes single-digit descriptors only
  ASSERT_EQ(::dup2(pass[1], target), target);
  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-c", "ls /proc/self/fd; echo hello >&200"};
  spec.pipe_stdout = true;
  spec.extra_fds_to_pass = {target};
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().chained();
  ::close(target);
  ::close(pass[1]);
  const std::string fds = read_all(child->take_stdout());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(fds.find(std::to_string(leak[0]) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(std::to_string(leak[1]) + "\n"), std::string::npos) << fds;
  EXPECT_NE(fds.find("200\n"), std::string::npos) << fds;
  EXPECT_EQ(read_all(UniqueFd(pass[0])), "hello\n");
  ::close(leak[0]);
  ::close(leak[1]);

  ProcessSpec bad = shell("exit 0");
  bad.extra_fds_to_pass = {1};
  EXPECT_FALSE(spawn(bad));
}

TEST(ChildProcess, KillEndsTheWholeGroup) {
  // The child starts a grandchild in the background and prints its pid.
  auto spec = shell("sleep 300 & echo $!; wait");
  spec.pipe_stdout = true;
  auto child = spawn(spec);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->has_process_group());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  UniqueFd out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(child->try_wait().has_value());
  child->kill();
  EXPECT_EQ(child->wait(), -SIGKILL);
  // The grandchild got the signal too (it is reparented, then reaped by init or a subreaper).
  for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(ChildProcess, TerminateWithoutGroupSignalsOnlyTheChild) {
  auto spec = shell("trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done");
  spec.new_process_group = false;
  spec.pipe_stdout = true;
  auto child = spawn(spec);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->has_process_group());
  UniqueFd out = child->take_stdout();
  char c = 0;
  ASSERT_EQ(::read(out.get(), &c, 1), 1);  // the trap is in place
  child->terminate();
  EXPECT_EQ(child->wait(), 7);
  child->kill();  // reaped: no effect, and no stray signal to a reused pid
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto child = spawn(shell("sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(alive(pid));
  }
  // Reaped, so not even a zombie remains.
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  auto a = spawn(shell("exit 2"));
  ASSERT_TRUE(a);
  ChildProcess b = std::move(*a);
  EXPECT_EQ(a->pid(), -1);
  EXPECT_EQ(b.wait(), 2);
}

// Starts a process under the given id, leading a group of its own, as an unrelated program
// could once that id is free. -1 with errno set when the id is taken or cannot be chosen here.
pid_t take_id_as_group_leader(pid_t wanted) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (pid > 0) ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
  return static_cast<pid_t>(pid);
}

TEST(ChildProcess, NeverSignalsAnIdAnotherProcessMayHold) {
  // The child's end is seen in each way there is, then its id is wanted by someone else.
  for (const char* seen_by : {"wait", "try_wait"}) {
    SCOPED_TRACE(seen_by);
    auto child = spawn(shell("exit 3"));
    ASSERT_TRUE(child);
    const pid_t id = child->pid();
    if (std::string(seen_by) == "wait") {
      EXPECT_EQ(child->wait(), 3);
    } else {
      while (!child->try_wait()) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(child->try_wait(), 3);
    }
    const pid_t other = take_id_as_group_leader(id);
    if (other < 0 && errno != EEXIST) GTEST_SKIP() << "process ids cannot be chosen here: " << std::strerror(errno);
    if (other < 0) {
      // Held while the object lives: nobody else can lead a group under that id.
      child->kill();
      child->terminate();
      { ChildProcess done = std::move(*child); }  // reaps: the id is free from here on
      continue;
    }
    // The id was free to take: whatever the object does now must not reach the newcomer.
    EXPECT_EQ(other, id);
    child->kill();
    child->terminate();
    { ChildProcess done = std::move(*child); }
    std::this_thread::sleep_for(20ms);
    const bool survived = ::waitpid(other, nullptr, WNOHANG) == 0;
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(survived) << "an unrelated process group was signalled";
  }
}

TEST(ChildProcess, WaitExitIsAsyncAndCancellable) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto quick = spawn(shell("sleep 0.1; exit 5"));
  ASSERT_TRUE(quick);
  auto f = boost::asio::co_spawn(io, wait_exit(*quick), boost::asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);

  auto slow = spawn(shell("sleep 300"));
  ASSERT_TRUE(slow);
  auto g = boost::asio::co_spawn(io, with_timeout(wait_exit(*slow), 100ms), boost::asio::use_future);
  ASSERT_EQ(g.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(g.get().has_value());
  slow->kill();
  auto h = boost::asio::co_spawn(io, with_timeout(wait_exit(*slow), 60s), boost::asio::use_future);
  ASSERT_EQ(h.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(h.get(), -SIGKILL);

  work.reset();
  runner.join();
}

TEST(FindInPath, SearchesEntriesInOrder) {
  auto sh = find_in_path("sh", "/nonexistent:/usr/bin:/bin");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->string(), "/usr/bin/sh");
  EXPECT_EQ(find_in_path("sh", "/bin")->string(), "/bin/sh");
  EXPECT_FALSE(find_in_path("no-such-program-here", "/usr/bin:/bin"));
  Scratch scratch;
  const std::string dir = scratch.dir().string();
  EXPECT_FALSE(find_in_path("plain", dir));  // not executable
  EXPECT_EQ(find_in_path("tool", "/nonexistent:" + dir).value(), scratch.script());
  EXPECT_FALSE(find_in_path(".", dir));     // a directory is not a program
  EXPECT_FALSE(find_in_path("sh", ""));
  EXPECT_EQ(find_in_path("/bin/sh", "")->string(), "/bin/sh");
  EXPECT_FALSE(find_in_path(scratch.plain().string(), "/bin"));
  EXPECT_FALSE(find_in_path("", "/bin"));
}

TEST(EnvironmentWithout, DropsNamesAndPrefixes) {
  ql_test::ScopedEnv keep("QL_TEST_KEEP", "1");
  ql_test::ScopedEnv drop("QL_TEST_DROP", "2");
  ql_test::ScopedEnv secret_a("QL_SECRET_A", "3");
  ql_test::ScopedEnv secret_b("QL_SECRET_B", "4");
  const auto env = environment_without({"QL_TEST_DROP"}, {"QL_SECRET_"});
  auto has = [&](const std::string& k) {
    for (const auto& [key, value] : env)
      if (key == k) return true;
    return false;
  };
  EXPECT_TRUE(has("QL_TEST_KEEP"));
  EXPECT_FALSE(has("QL_TEST_DROP"));
  EXPECT_FALSE(has("QL_SECRET_A"));
  EXPECT_FALSE(has("QL_SECRET_B"));
  EXPECT_TRUE(has("PATH"));
}

}  // namespace
}  // namespace ql_core

namespace ql_core {
namespace {

// Running and not a zombie waiting for its reaper.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A middle process starts a child that must die with it, from a thread that then ends (the
// child lives on), and is killed with SIGKILL: the child goes too.
TEST(Spawn, DieWithParentSurvivesTheSpawningThreadButNotTheProcess) {
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(ids[0]);
    std::thread([&] {
      ProcessSpec spec;
      spec.program = "/bin/sleep";
      spec.args = {"300"};
      spec.die_with_parent = true;
      auto child = spawn(spec);
      pid_t pid = child ? child->pid() : -1;
      if (child) new ChildProcess(std::move(*child));  // kept for the process's life
      (void)!::write(ids[1], &pid, sizeof pid);
    }).join();
    for (;;) ::pause();
  }
  ::close(ids[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(ids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(ids[0]);
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child)) << "ended with the thread that started it";

  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !running(child);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "outlived the process that started it";
  if (!gone) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace ql_core
