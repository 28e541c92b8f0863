// Secrets read from the console, the logon check, the LSA secret, the Winlogon values and the
// data directory's access rule, on the simulated computer.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_server.h"
#include "ql_core/sha256.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/security.h"
#include "quenlore_agent/windows/autologon.h"

namespace {

using namespace quenlore_agent;
using namespace std::chrono_literals;

// Standard input and standard error replaced for one test.
class Redirect {
 public:
  Redirect(int in, int err) : saved_in_(::dup(0)), saved_err_(::dup(2)) {
    ::dup2(in, 0);
    ::dup2(err, 2);
  }
  ~Redirect() {
    ::dup2(saved_in_, 0);
    ::dup2(saved_err_, 2);
    ::close(saved_in_);
    ::close(saved_err_);
  }

 private:
  int saved_in_, saved_err_;
};

std::string drain(int fd) {
  std::string out;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ReadSecretLineTest, FromAPipeNoPromptAndLineEndsDropped) {
  struct Case {
    std::string input;
    std::string line;
  };
  const Case cases[] = {
      {"qln_abc\r\nrest\n", "qln_abc"},
      {"ends in spaces  \n", "ends in spaces  "},
      {"\ttab\t\r\r\n", "\ttab\t"},
      {"no line end", "no line end"},
      {"", ""},
  };
  for (const auto& c : cases) {
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(in[1]);
    std::optional<ql_core::Result<SecretText>> got;
    {
      Redirect r(in[0], err[1]);
      got = read_secret_line("Prompt: ");
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->view(), c.line);
    EXPECT_EQ(drain(err[0]), "");
    for (int fd : {in[0], err[0], err[1]}) ::close(fd);
  }
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t.c_lflag & ECHO;
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, OnAConsoleThePromptShowsAndEchoIsOffWhileTyping) {
  ASSERT_TRUE(echo_on());
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  std::optional<ql_core::Result<SecretText>> got;
  std::atomic<bool> echo_while_reading{true};
  {
    Redirect r(slave_, err[1]);
    std::thread user([&] {
      // Types once the prompt is there.
      pollfd p{err[0], POLLIN, 0};
      ::poll(&p, 1, 10'000);
      echo_while_reading = echo_on();
      ::write(master_, "typed secret  \n", 15);
    });
    got = read_secret_line("Password of CORP\\alice (for its autologon): ");
    user.join();
  }
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->view(), "typed secret  ");
  EXPECT_FALSE(echo_while_reading.load());
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(drain(err[0]), "Password of CORP\\alice (for its autologon): \n");
  // Nothing typed came back as echo.
  EXPECT_EQ(drain(master_).find("secret"), std::string::npos);
  ::close(err[0]);
  ::close(err[1]);
}

TEST_F(PtyTest, EchoComesBackAfterAFailedRead) {
  // A console that cannot be read: the mode still reads, the read fails.
  int write_only = ::open(::ttyname(slave_), O_WRONLY | O_NOCTTY);
  ASSERT_GE(write_only, 0);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  std::optional<ql_core::Result<SecretText>> got;
  {
    Redirect r(write_only, err[1]);
    got = read_secret_line("Enrollment token (qln_\u2026): ");
  }
  ASSERT_FALSE(*got);
  EXPECT_EQ((*got).error().message(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(drain(err[0]), "Enrollment token (qln_\u2026): \n");
  for (int fd : {write_only, err[0], err[1]}) ::close(fd);
}

TEST_F(PtyTest, CtrlCAtThePromptRestoresEcho) {
  pid_t child = ::fork();
  if (child == 0) {
    // The pty becomes this process's terminal, so Ctrl-C reaches it as SIGINT.
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 2);
    (void)read_secret_line("Password: ");
    std::_Exit(0);
  }
  // Waits for the prompt, then presses Ctrl-C.
  std::string seen;
  for (int i = 0; i < 100 && seen.find("Password: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    seen += drain(master_);
  }
  ASSERT_NE(seen.find("Password: "), std::string::npos);
  for (int i = 0; i < 100 && echo_on(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(echo_on());
  ::write(master_, "\x03", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(echo_on());
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUENLORE_WINAPI_ROOT", root_.path().c_str(), 1);
    std::ofstream(root_.path() / "computer.json") << R"({"elevated": true})";
    std::ofstream(root_.path() / "accounts.json")
        << nlohmann::json{{"accounts", {{{"name", "alice"}, {"domain", "CORP"}, {"password_sha256", ql_core::sha256_hex("pw")}}}}}
               .dump();
  }
  void TearDown() override { ::unsetenv("QUENLORE_WINAPI_ROOT"); }
  ql_test::TempDir root_;
};

TEST_F(MachineTest, LogonCheckSecretAndWinlogonValuesSayWhatFailed) {
  EXPECT_TRUE(verify_logon("alice", "CORP", "pw"));
  auto wrong = verify_logon("alice", "CORP", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "logging CORP\\alice on failed: The user name or password is incorrect. (os error 1326)");

  ASSERT_TRUE(store_autologon_password("pw"));
  auto policy = ql_winapi::open_lsa_policy(ql_winapi::kPolicyGetPrivateInformation).value();
  EXPECT_EQ(ql_winapi::retrieve_private_data(policy, "DefaultPassword").value(), "pw");
  ASSERT_TRUE(store_autologon_password(std::nullopt));
  EXPECT_EQ(ql_winapi::retrieve_private_data(policy, "DefaultPassword").value(), std::nullopt);
  auto none = store_autologon_password(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "LSA secret: The system cannot find the file specified. (os error 2)");

  ASSERT_TRUE(set_winlogon_value("AutoAdminLogon", "1"));
  EXPECT_EQ(ql_winapi::string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "AutoAdminLogon").value(), "1");
  EXPECT_FALSE(delete_winlogon_value());

  std::ofstream(root_.path() / "computer.json") << R"({"elevated": false})";
  auto policy_refused = store_autologon_password("pw");
  ASSERT_FALSE(policy_refused);
  EXPECT_EQ(policy_refused.error().message(), "LSA policy: Access is denied. (os error 5)");
  auto registry_refused = set_winlogon_value("AutoAdminLogon", "0");
  ASSERT_FALSE(registry_refused);
  EXPECT_EQ(registry_refused.error().message(), "registry AutoAdminLogon: Access is denied. (os error 5)");
}

TEST_F(MachineTest, TheDataDirectoryIsForSystemAndAdministratorsOnly) {
  const auto data = root_.path() / "ProgramData" / "quenlore-agent";
  std::filesystem::create_directories(data);
  std::ofstream(data / "agent.toml") << "x";
  ASSERT_TRUE(restrict_data_dir(data));
  EXPECT_EQ(ql_winapi::file_dacl(data), std::string(kDataDirSddl));
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto missing = restrict_data_dir(root_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "access control of " + (root_.path() / "missing").string() +
                                           ": The system cannot find the file specified. (os error 2)");
}

}  // namespace
