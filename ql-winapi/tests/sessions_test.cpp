// Account facts and starting a program as the service account on the simulated computer.
#include "ql_winapi/sessions.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ql_winapi/process.h"
#include "ql_winapi/sim_testing.h"

namespace {

using namespace ql_winapi;

TEST(SessionsTest, SystemProfile) {
  // The value is matched by its ending, without regard to letter case, so the drive and the
  // Windows folder before it do not matter and may even be absent.
  EXPECT_TRUE(is_system_profile_value("C:\\WINDOWS\\System32\\Config\\SystemProfile"));
  EXPECT_TRUE(is_system_profile_value("c:\\windows\\system32\\config\\systemprofile"));
  EXPECT_FALSE(is_system_profile_value("C:\\Users\\alice"));
  EXPECT_TRUE(is_system_profile_value("\\system32\\config\\systemprofile"));  // exactly 30 bytes
  EXPECT_TRUE(is_system_profile_value("X\\system32\\config\\systemprofile"));
  EXPECT_FALSE(is_system_profile_value(std::nullopt));
  EXPECT_FALSE(is_system_profile_value("C:\\\xff\\system32\\config\\systemprofile"));  // not text
  ::unsetenv("USERPROFILE");
  // An unset USERPROFILE gives the same answer as nullopt above.
  EXPECT_FALSE(is_system_profile());
}

TEST(SessionsTest, LocalServiceTempDir) {
  // A given system root wins over the fallback, and a slash at its end does not change the result.
  // The fallback is used only when there is no value.
  EXPECT_EQ(local_service_temp_dir_for(std::string("D:/Win"), "/unused"),
            std::filesystem::path("D:/Win/ServiceProfiles/LocalService/AppData/Local/Temp"));
  EXPECT_EQ(local_service_temp_dir_for(std::string("D:/Win/"), "/unused"),
            std::filesystem::path("D:/Win/ServiceProfiles/LocalService/AppData/Local/Temp"));
  EXPECT_EQ(local_service_temp_dir_for(std::nullopt, "/sim/Windows"),
            std::filesystem::path("/sim/Windows/ServiceProfiles/LocalService/AppData/Local/Temp"));
  ::setenv("QUENLORE_WINAPI_ROOT", "/sim-root", 1);
  ::unsetenv("SystemRoot");
  // With SystemRoot unset, the fallback is the Windows folder below the simulated root.
  EXPECT_EQ(
      local_service_temp_dir(),
      std::filesystem::path("/sim-root/Windows/ServiceProfiles/LocalService/AppData/Local/Temp"));
  ::unsetenv("QUENLORE_WINAPI_ROOT");
}

// Collects what the child writes until read returns 0 at the end of the stream, or fails. The end
// comes only when every write end is closed, so a child that waits for input must get it, or have
// its stdin closed, before this is called.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(SessionsTest, SpawnAsLocalServicePipesAllThreeStreamsAndKeepsTheAgentsSettingsOut) {
  ::setenv("QUENLORE_AGENT_TOKEN", "secret", 1);
  // The child echoes one input line to stdout and writes the token variable to stderr. The :-none
  // form prints "none" when the variable is unset or empty, so the stderr check proves that the
  // token did not get through.
  auto p = spawn_as_local_service(
      "/bin/sh", {"-c", "read x; echo \"out:$x\"; echo \"err:${QUENLORE_AGENT_TOKEN:-none}\" >&2"});
  ::unsetenv("QUENLORE_AGENT_TOKEN");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(::write(p->stdin_pipe.get(), "hi\n", 3), 3);
  p->stdin_pipe.reset();
  // Reading stdout to its end before touching stderr works because the child writes only a few
  // bytes to stderr, which fit into the pipe without blocking it.
  EXPECT_EQ(read_all(p->stdout_pipe.get()), "out:hi\n");
  EXPECT_EQ(read_all(p->stderr_pipe.get()), "err:none\n");
  EXPECT_EQ(p->process.wait(), 0);

  // A temporary folder of its own: TEMP and TMP, and TMPDIR when a socket below it fits.
  const char* agent_tmp = std::getenv("TMPDIR");
  // Copied at once, since the pointer from getenv may no longer be valid after the setenv below.
  const std::optional<std::string> saved = agent_tmp ? std::optional<std::string>(agent_tmp) : std::nullopt;
  ::setenv("TMPDIR", "/agent-tmp", 1);
  const std::string long_dir = "/" + std::string(70, 'l');
  // The short folder goes into all three variables. The long one has 71 characters, too many for a
  // socket path below it, so TMPDIR keeps the agent's value while TEMP and TMP still get the
  // folder.
  for (const auto& [dir, expected] : {std::pair<std::string, std::string>{"/s", "/s|/s|/s"},
                                      {long_dir, "/agent-tmp|" + long_dir + "|" + long_dir}}) {
    auto t = spawn_as_local_service("/bin/sh", {"-c", "echo \"$TMPDIR|$TEMP|$TMP\""}, dir);
    ASSERT_TRUE(t) << t.error().message();
    t->stdin_pipe.reset();
    EXPECT_EQ(read_all(t->stdout_pipe.get()), expected + "\n");
    EXPECT_EQ(t->process.wait(), 0);
  }
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");

  // A program that does not exist is reported by the call itself, not later through the child's
  // exit code.
  auto missing = spawn_as_local_service("/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace

namespace {

// A simulated computer in a temporary folder, with the given sessions.json text.
class SimSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ql-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUENLORE_WINAPI_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUENLORE_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }
  // Replaces sessions.json as a whole and closes it, so the next query sees the new text. Tests
  // call it several times to change the computer under way.
  void write(const std::string& text) {
    std::FILE* f = std::fopen((root_ / "sessions.json").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::filesystem::path root_;
};

TEST(AccountTest, Matching) {
  struct Case {
    const char* configured;
    const char* user;
    bool matches;
  };
  const Case cases[] = {
      {"alice", "CORP\\Alice", true},       {"alice", "alice", true},
      {"CORP\\alice", "corp\\ALICE", true},  {"CORP\\alice", "OTHER\\alice", false},
      {".\\alice", "PC1\\alice", true},      {"alice@corp.example.com", "CORP\\alice", true},
      {"alice@corp.example.com", "EXAMPLE\\alice", false},
      {"alice@", "ANY\\alice", true},        {"Alice", "Alic\xc3\xa9", false},
      {"Alice", "Alice2", false},            {"CORP\\alice", "alice", true},
      {"CORP\\alice\\x", "corp\\Alice\\X", true}, {"CORP\\alice\\x", "alice", false},
      {"CORP\\a@b.c", "corp\\a@b.c", true},     {"CORP\\a@b.c", "B\\a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account_matches(c.configured, c.user), c.matches) << c.configured << " / " << c.user;
  struct Split {
    const char* account;
    const char* user;
    const char* domain;
  };
  const Split splits[] = {
      {"bob@dept.corp.example", "bob", "dept"}, {"CORP\\alice\\x", "alice\\x", "CORP"},
      {"CORP\\a@b.c", "a@b.c", "CORP"},         {"alice@", "alice", ""},
      {"alice@corp", "alice", "corp"},          {"alice", "alice", ""},
  };
  for (const auto& c : splits) {
    auto parts = split_account(c.account);
    EXPECT_EQ(parts.user, c.user) << c.account;
    EXPECT_EQ(parts.domain, c.domain) << c.account;
  }
  EXPECT_EQ(session_state_name(SessionState::Disconnected), "Disconnected");
  EXPECT_EQ(session_state_name(SessionState::Active), "Active");
  EXPECT_EQ(session_state_name(SessionState::Other), "Other");
}

TEST_F(SimSessions, ListsSessionsWithUsersAndFindsTheActiveOneFirst) {
  EXPECT_TRUE(list_user_sessions().empty());  // no file
  write(R"({"sessions": [
    {"id": 0, "user": "", "state": "disconnected"},
    {"id": 2, "user": "alice", "domain": "CORP", "state": "disconnected"},
    {"id": 3, "user": 7, "state": "active"},
    {"id": 4, "user": "bob", "state": "connected", "locked": true},
    {"id": 5, "user": "alice", "state": "active", "locked": false},
    {"id": 6, "user": "alice", "state": "idle"}
  ]})");
  auto all = list_user_sessions();
  // Six entries give four sessions: id 0 has an empty user and id 3 a number in place of a name,
  // so both are left out.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (UserSession{"CORP\\alice", 2, SessionState::Disconnected, std::nullopt}));
  // "connected" counts as active just like "active" itself, and without a domain the name stands
  // alone, with no backslash.
  EXPECT_EQ(all[1], (UserSession{"bob", 4, SessionState::Active, true}));
  EXPECT_EQ(all[3].state, SessionState::Other);
  auto alice = find_user_session("alice");
  ASSERT_TRUE(alice);
  // Alice has sessions 2, 5 and 6. The disconnected one is listed first, but the active one is
  // preferred.
  EXPECT_EQ(alice->session_id, 5u);
  // The file says false, which is kept apart from the empty value that a session without the field
  // gets.
  EXPECT_EQ(alice->locked, false);
  EXPECT_FALSE(find_user_session("carol"));
  write("not json");
  EXPECT_TRUE(list_user_sessions().empty());
}

TEST_F(SimSessions, FailedQueriesLeaveASessionOutOrAFieldEmpty) {
  write(R"({"sessions": [
    {"id": 1, "user": "carol", "state": "active", "fail": ["user"]},
    {"id": 2, "user": "alice", "domain": "OTHER", "state": "active", "locked": true, "fail": ["domain", "info"]},
    {"id": 3, "user": "alice", "domain": "CORP", "state": "active"}
  ]})");
  auto all = list_user_sessions();
  // Carol's entry is dropped because her name could not be read, while the failures in session 2
  // cost only the fields concerned.
  ASSERT_EQ(all.size(), 2u);
  // The file has the domain OTHER and locked set to true, but both queries fail, so the name comes
  // back bare and the lock state empty.
  EXPECT_EQ(all[0], (UserSession{"alice", 2, SessionState::Active, std::nullopt}));
  // The bare name still matches a configured domain, and comes first of two active ones.
  auto alice = find_user_session("CORP\\alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->session_id, 2u);
  EXPECT_FALSE(find_user_session("carol"));
  // When listing itself fails, even a well-formed entry stays invisible, and the result is an
  // empty list rather than an error.
  write(R"({"enumerate_error": 5, "sessions": [{"id": 3, "user": "alice", "state": "active"}]})");
  EXPECT_TRUE(list_user_sessions().empty());
  EXPECT_FALSE(find_user_session("alice"));
}

TEST_F(SimSessions, StartsAProgramAsTheSessionsUser) {
  write(R"({"sessions": [
    {"id": 4, "user": "ann", "domain": "PC", "state": "active", "environment": {"LANG": "C"}},
    {"id": 5, "user": "bob", "state": "active", "token_error": 1314}
  ]})");
  auto refused = query_user_token(5);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("(os error 1314)"));
  // No session has the id 9, so there is no token to get either.
  EXPECT_FALSE(query_user_token(9));
  // Counts the tokens still held. The two failed queries must leave none behind.
  EXPECT_EQ(sim_testing::open_user_tokens(), 0);

  ::setenv("QUENLORE_AGENT_TOKEN", "secret", 1);
  ::setenv("QL_AGENT_ONLY", "x", 1);
  {
    // The token lives until the end of this block, and the count after the block checks that it
    // was released.
    auto token = query_user_token(4);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(sim_testing::open_user_tokens(), 1);
    // The stdout line shows what the child gets from the session: domain, user, session id and the
    // session's own LANG. The stderr line shows the agent's variables, which must be missing, and
    // the root, which must be passed on so that the child sees the same simulated computer.
    const char* script =
        "read x; printf '%s %s %s %s %s\\n' \"$x\" \"$USERDOMAIN\" \"$USERNAME\" \"$QUENLORE_WINAPI_SESSION\" \"$LANG\"; "
        "echo \"${QUENLORE_AGENT_TOKEN:-none} ${QL_AGENT_ONLY:-none} $QUENLORE_WINAPI_ROOT\" >&2";
    struct Case {
      std::optional<std::string> desktop;
      nlohmann::json recorded;
    };
    // A named desktop, an empty name and none at all must stay distinct: the last is recorded as
    // null, not as an empty string.
    const Case cases[] = {{"winsta0\\default", "winsta0\\default"}, {"", ""}, {std::nullopt, nullptr}};
    for (const auto& c : cases) {
      auto p = spawn_as_user(*token, "/bin/sh", {"-c", script}, c.desktop);
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_EQ(::write(p->stdin_pipe.get(), "hi\n", 3), 3);
      p->stdin_pipe.reset();
      EXPECT_EQ(read_all(p->stdout_pipe.get()), "hi PC ann 4 C\n");
      EXPECT_EQ(read_all(p->stderr_pipe.get()), "none none " + root_.string() + "\n");
      EXPECT_EQ(p->process.wait(), 0);
      // The last record belongs to the spawn just made, since each pass adds its own.
      EXPECT_EQ(sim_testing::spawned_as_user().back(),
                (nlohmann::json{{"session", 4}, {"desktop", c.recorded}, {"command_line", command_line("/bin/sh", {"-c", script})}}))
          << c.recorded;
    }
    // The token is still valid here, so the failure comes from the missing program.
    EXPECT_FALSE(spawn_as_user(*token, root_ / "missing", {}, "winsta0\\default"));
  }
  ::unsetenv("QUENLORE_AGENT_TOKEN");
  ::unsetenv("QL_AGENT_ONLY");
  EXPECT_EQ(sim_testing::open_user_tokens(), 0);
}

}  // namespace
