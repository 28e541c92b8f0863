// The sessions' real calls: this test program is also the program it starts as the session's
// user and as LocalService.
#include "ql_winapi/sessions.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ql_core/pipe_stream.h"
#include "ql_core/file.h"

#include "under_wine.h"

namespace ql_winapi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kCanary = "QL_SESSIONS_TEST_CANARY";

// The started program: `--echo`. It answers the line it reads with that line, names on standard
// error whether the canary reached its environment, then the temporary folder, and ends with 7.
const bool kEcho = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 2 || std::wstring_view(argv[1]) != L"--echo") return false;
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::string line;
  std::getline(std::cin, line);
  std::cout << line << "\n" << std::flush;
  const char* temp = std::getenv("TEMP");
  std::cerr << (std::getenv(kCanary) ? "canary" : "no canary") << "\n" << (temp ? temp : "") << std::flush;
  std::exit(7);
}();

using ql_test::under_wine;

fs::path self() {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n));
}

struct Talk {
  int status = -1;
  std::string out, err;
};

// Writes a line to the started program and collects what it says until it ends.
Talk talk(SpawnedProcess& spawned) {
  Talk t;
  asio::io_context io;
  ql_core::PipeStream in(io, spawned.stdin_pipe.release()), out(io, spawned.stdout_pipe.release()),
      err(io, spawned.stderr_pipe.release());
  const std::string line = "ping\n";
  asio::async_write(in, asio::buffer(line), [&](auto, auto) { in.close(); });
  asio::async_read(out, asio::dynamic_buffer(t.out), [](auto, auto) {});
  asio::async_read(err, asio::dynamic_buffer(t.err), [](auto, auto) {});
  io.run();
  t.status = spawned.process.wait();
  return t;
}

TEST(Sessions, ThisSessionIsListedWithItsUser) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 lists no terminal session";
  const auto sessions = list_user_sessions();
  const char* user = std::getenv("USERNAME");
  ASSERT_NE(user, nullptr);
  const auto mine = find_user_session(user);
  ASSERT_TRUE(mine) << sessions.size() << " sessions";
  EXPECT_EQ(mine->session_id, current_session_id());
  EXPECT_EQ(mine->state, SessionState::Active);
  EXPECT_TRUE(account_matches(user, mine->user)) << mine->user;
}

TEST(Sessions, AProgramStartedAsTheSessionsUserTalksThroughItsPipesWithTheUsersEnvironment) {
  ::SetEnvironmentVariableW(L"QL_SESSIONS_TEST_CANARY", L"1");
  auto token = query_user_token(current_session_id());
  ASSERT_TRUE(token) << token.error().message();
  auto spawned = spawn_as_user(*token, self(), {"--echo"}, std::string("winsta0\\default"));
  ::SetEnvironmentVariableW(L"QL_SESSIONS_TEST_CANARY", nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message();
  const auto t = talk(*spawned);
  EXPECT_EQ(t.status, 7);
  EXPECT_EQ(t.out, "ping\n");
  EXPECT_THAT(t.err, ::testing::StartsWith("no canary\n"));
}

TEST(Sessions, RefusedTokensAndStarts) {
  auto none = spawn_as_user(UserToken{}, self(), {"--echo"}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("(os error 6)"));
  // A token dropped is closed: moving it leaves nothing behind to start with.
  auto token = query_user_token(current_session_id());
  ASSERT_TRUE(token) << token.error().message();
  UserToken moved = std::move(*token);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(*token);
  // A program that is not there fails as it does when started as ourselves.
  const auto program = self().parent_path() / "missing.exe";
  auto missing = spawn_as_user(moved, program, {}, std::nullopt);
  ASSERT_FALSE(missing);
  ql_core::ProcessSpec spec;
  spec.program = program;
  auto plain = ql_core::spawn(spec);
  ASSERT_FALSE(plain);
  EXPECT_EQ(missing.error().message(), plain.error().message());
}

TEST(Sessions, LocalServiceGetsTheTemporaryFolderItIsGiven) {
  if (under_wine()) GTEST_SKIP() << "Wine 8's LogonUserW is a stub that hands back no token";
  const fs::path temp = fs::temp_directory_path() / "ql-sessions-local-service";
  fs::create_directories(temp);
  auto spawned = spawn_as_local_service(self(), {"--echo"}, temp);
  ASSERT_TRUE(spawned) << spawned.error().message();
  const auto t = talk(*spawned);
  EXPECT_EQ(t.status, 7);
  EXPECT_EQ(t.out, "ping\n");
  EXPECT_EQ(t.err, "no canary\n" + ql_core::path_to_utf8(temp));
  fs::remove_all(temp);
}

TEST(Sessions, TheInputDesktopIsTheDefaultOne) { EXPECT_EQ(input_desktop_name(), "Default"); }

}  // namespace
}  // namespace ql_winapi
