/*
 * Exercises process spawning, ending and waiting, program lookup and environment filtering on
 * Windows, with this same executable acting as the child. A spawned copy is recognised by its
 * first argument while globals are initialised, plays its part there and never reaches the test
 * runner. The tests learn what the child saw from its pipes and its exit code. Where timing
 * matters, the child first writes a line, and the test acts only after reading it.
 */
#include "ql_core/process.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ql_core/file.h"
#include "ql_core/interrupt.h"
#include "ql_core/pipe_stream.h"
#include "ql_core/sync.h"
#include "ql_core/uuid.h"

namespace ql_core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// This test program is also the child the tests start: its first argument names what the
// child does, before the tests' own main runs.
std::string utf8(const wchar_t* w) {
  // A length of -1 makes the count include the terminating NUL, hence n - 1: "café" gives n = 6
  // and a string of 5 bytes. The second call's NUL lands on the string's own terminator.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Writes straight to the handle: no line-end translation, and nothing left in a library buffer
// when ExitProcess follows.
void put(HANDLE h, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

fs::path self() {
  wchar_t buffer[MAX_PATH * 4];
  // On success the returned length leaves out the terminating NUL, so it is the path's length as
  // it stands.
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n));
}

// In a normal test run this yields false and the program goes on. With a mode it does not return:
// each branch exits or sleeps for good, and an unknown mode exits with 98.
const bool kChild = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 2 || std::wstring_view(argv[1]).substr(0, 8) != L"--child=") return false;
  // The prefix is 8 characters long, so "--child=where" leaves "where".
  const std::wstring mode = argv[1] + 8;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == L"args") {
    // Each argument after the mode, then what came in on standard input to standard error.
    for (int i = 2; i < argc; ++i) put(out, "[" + utf8(argv[i]) + "]");
    std::string in;
    char buf[256];
    // ReadFile fails once the parent has closed its end of the pipe and the data is used up, which
    // ends the loop. Until then the child stays here.
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    put(::GetStdHandle(STD_ERROR_HANDLE), in);
    ::ExitProcess(7);
  }
  if (mode == L"where") {
    wchar_t value[256] = L"";
    ::GetEnvironmentVariableW(L"QL_CHILD_VALUE", value, 256);
    wchar_t dir[MAX_PATH * 4];
    ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(dir)), dir);
    // Only the folder's last name is reported, so the comparison does not depend on how the path
    // above it is spelled.
    put(out, utf8(value) + "|" + utf8(fs::path(dir).filename().c_str()));
    ::ExitProcess(0);
  }
  if (mode == L"tree") {
    // Starts a grandchild that sleeps, tells its id, and sleeps too.
    std::wstring line = L"\"" + self().native() + L"\" --child=sleep";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so it gets the string's own buffer. Handles
    // are not inherited, which keeps the grandchild from holding the parent's pipe open.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      ::ExitProcess(99);
    put(out, std::to_string(pi.dwProcessId) + "\n");
    ::Sleep(INFINITE);
  }
  if (mode == L"sleep") ::Sleep(INFINITE);
  if (mode == L"interrupt") {
    // Ends with 130 when asked to stop, as the agent's commands do.
    asio::io_context io;
    // The watch must stand before "ready" goes out, since the test calls terminate as soon as it
    // has read that line.
    InterruptWatch watch(io.get_executor(), [] { ::ExitProcess(130); });
    put(out, "ready\n");
    // Keeps run() waiting for the interrupt even if nothing else is pending; if it returned, the
    // child would exit with 98.
    auto work = asio::make_work_guard(io);
    io.run();
  }
  ::ExitProcess(98);
}();

ProcessSpec child(std::string mode) {
  ProcessSpec spec;
  spec.program = self();
  spec.args = {"--child=" + std::move(mode)};
  return spec;
}

// Reads a pipe to its end through the asio stream the rest of the program uses.
std::string read_all(asio::io_context& io, UniqueFd fd) {
  PipeStream stream(io, fd.release());
  std::string out;
  // The end of the pipe arrives as an error; taking it in ec keeps read from throwing, and the
  // bytes already read stay in out.
  boost::system::error_code ec;
  asio::read(stream, asio::dynamic_buffer(out), ec);  // ends when the child's end closes
  return out;
}

// A child under way: its first line has come.
Result<ChildProcess> start_and_read_line(std::string mode, std::string& line) {
  // The stream and its io_context live only in this function, so a child started here must not
  // need its output after the first line. If the read fails, the line lacks its line feed and may
  // be empty.
  auto spec = child(std::move(mode));
  spec.pipe_stdout = true;
  auto c = spawn(spec);
  if (!c) return c;
  asio::io_context io;
  PipeStream out(io, c->take_stdout().release());
  boost::system::error_code ec;
  asio::read_until(out, asio::dynamic_buffer(line), '\n', ec);
  return c;
}

bool ended(DWORD pid) {
  // A process id that can no longer be opened counts as ended. Otherwise the wait allows ten
  // seconds, because the ending may still be under way.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool done = ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return done;
}

TEST(Spawn, PassesArgumentsVerbatimAndPipesStreams) {
  asio::io_context io;
  // An empty argument needs a pair of quotes to exist at all. Backslashes count double only before
  // a quote: dir\\"q has to be written dir\\\\\"q on the command line to arrive unchanged.
  auto spec = child("args");
  // Blanks, quotes and backslashes in the places the command-line parser reads specially.
  spec.args.insert(spec.args.end(), {"", "two words", "say \"hi\"", "trail\\", "dir\\\\\"q", "a\\b c\\",
                                     "caf\xc3\xa9-\xe6\x97\xa5", "tab\there"});
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  auto c = spawn(spec);
  ASSERT_TRUE(c) << c.error().message();
  {
    // Leaving this scope closes the child's input, which is what ends its read loop. The carriage
    // return and the 0x1a byte would not survive a text-mode stream.
    PipeStream in(io, c->take_stdin().release());
    asio::write(in, asio::buffer(std::string_view("line one\nline\r\ntwo\x1a end")));
  }
  // Output is read to its end before standard error is touched. This relies on the echoed text
  // fitting the error pipe's buffer, as the child must finish writing it before it exits.
  EXPECT_EQ(read_all(io, c->take_stdout()),
            "[][two words][say \"hi\"][trail\\][dir\\\\\"q][a\\b c\\][caf\xc3\xa9-\xe6\x97\xa5][tab\there]");
  EXPECT_EQ(read_all(io, c->take_stderr()), "line one\nline\r\ntwo\x1a end");
  EXPECT_EQ(c->wait(), 7);
}

TEST(Spawn, EnvironmentAndWorkingDirectory) {
  asio::io_context io;
  // The name is unique for each run and not pure ASCII, so the working directory's conversion from
  // UTF-8 is tested too.
  const fs::path dir = fs::temp_directory_path() / path_from_utf8("ql-cwd-\xe6\x97\xa5-" + new_uuid_v4());
  fs::create_directories(dir);
  auto spec = child("where");
  spec.env = std::vector<std::pair<std::string, std::string>>{{"QL_CHILD_VALUE", "caf\xc3\xa9 x"}};
  for (const auto& [k, v] : environment_without({}, {}))
    if (k == "SystemRoot" || k == "PATH") spec.env->emplace_back(k, v);
  spec.cwd = dir;
  spec.pipe_stdout = true;
  auto c = spawn(spec);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(read_all(io, c->take_stdout()), "caf\xc3\xa9 x|" + path_to_utf8(dir.filename()));
  EXPECT_EQ(c->wait(), 0);
  // Must follow wait: Windows does not remove a folder that is a running process's current
  // directory.
  fs::remove_all(dir);
}

TEST(Spawn, FailureToRunIsReportedBySpawn) {
  ProcessSpec missing;
  missing.program = fs::temp_directory_path() / "no-such-program.exe";
  EXPECT_FALSE(spawn(missing));
  auto spec = child("where");
  spec.cwd = fs::temp_directory_path() / "no-such-folder";
  auto c = spawn(spec);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().chained().starts_with("working directory ")) << c.error().chained();
  // With the folder cleared, the descriptor list is the only thing left for spawn to refuse.
  spec.cwd.reset();
  spec.extra_fds_to_pass = {3};
  EXPECT_FALSE(spawn(spec));
}

TEST(ChildProcess, KillEndsTheWholeTree) {
  std::string line;
  auto c = start_and_read_line("tree", line);
  ASSERT_TRUE(c) << c.error().message();
  // The id was written after the grandchild had started, so kill meets a complete tree. stoul
  // stops at the line feed.
  const auto grandchild = static_cast<DWORD>(std::stoul(line));
  EXPECT_FALSE(c->try_wait());
  c->kill();
  EXPECT_EQ(c->wait(), -9);
  EXPECT_TRUE(ended(grandchild));
}

TEST(ChildProcess, TerminateStopsAChildThatListensOrEndsIt) {
  std::string line;
  auto c = start_and_read_line("interrupt", line);
  ASSERT_TRUE(c) << c.error().message();
  c->terminate();
  // 130: it heard Ctrl-Break and stopped itself; -9: it shares no console with us (as under
  // Wine without one), so it could only be ended.
  const int status = c->wait();
  EXPECT_TRUE(status == 130 || status == -9) << status;
}

TEST(ChildProcess, DestructorEndsTheChild) {
  DWORD pid = 0;
  {
    auto c = spawn(child("sleep"));
    ASSERT_TRUE(c);
    // Copied out because the child object is gone after this scope, and the check needs the id.
    pid = static_cast<DWORD>(c->pid());
  }
  EXPECT_TRUE(ended(pid));
}

TEST(ChildProcess, WaitExitIsAsyncAndCancellable) {
  asio::io_context io;
  // Without this guard run() could return before the first coroutine is spawned, and no later one
  // would be carried out.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto quick = spawn(child("where"));
  ASSERT_TRUE(quick);
  auto f = asio::co_spawn(io, wait_exit(*quick), asio::use_future);
  EXPECT_EQ(f.get(), 0);

  auto slow = spawn(child("sleep"));
  ASSERT_TRUE(slow);
  // The sleeping child cannot exit by itself, so the limit has to strike. The wait after kill then
  // shows that an abandoned wait leaves the process waitable.
  auto g = asio::co_spawn(io, with_timeout(wait_exit(*slow), 100ms), asio::use_future);
  EXPECT_FALSE(g.get().has_value());
  slow->kill();
  auto h = asio::co_spawn(io, wait_exit(*slow), asio::use_future);
  EXPECT_EQ(h.get(), -9);

  // Releasing the guard lets run() return; join would block otherwise.
  work.reset();
  runner.join();
}

TEST(FindInPath, SearchesSemicolonListsAndAddsExe) {
  const fs::path me = self();
  const std::string dir = path_to_utf8(me.parent_path());
  const std::string stem = path_to_utf8(me.stem());
  // The first folder does not hold the program, so the search has to go on to the second.
  EXPECT_EQ(find_in_path(stem, "Z:\\no-such-folder;" + dir).value_or(""), me);
  EXPECT_EQ(find_in_path(stem + ".exe", dir).value_or(""), me);
  EXPECT_FALSE(find_in_path(stem, "Z:\\no-such-folder"));
  EXPECT_FALSE(find_in_path(stem + ".bat", dir));
  // A name that carries its folder is found even with an empty list, and .exe is added there too.
  EXPECT_EQ(find_in_path(path_to_utf8(me.parent_path() / me.stem()), "").value_or(""), me);
  EXPECT_FALSE(find_in_path(dir, dir));  // a folder is not a program
}

TEST(EnvironmentWithout, NamesAreCaseless) {
  ::SetEnvironmentVariableW(L"Quenlore_Agent_Token", L"secret");
  ::SetEnvironmentVariableW(L"quenlore_secret_db", L"secret");
  ::SetEnvironmentVariableW(L"QL_TEST_KEEP", L"caf\u00e9");
  const auto env = environment_without_secrets();
  // Compares names exactly and gives "-" for an absent one, which keeps it apart from an empty
  // value. The kept variable proves that the list was filtered and not simply empty.
  auto value = [&](std::string_view k) -> std::string {
    for (const auto& [key, v] : env)
      if (key == k) return v;
    return "-";
  };
  EXPECT_EQ(value("Quenlore_Agent_Token"), "-");
  EXPECT_EQ(value("quenlore_secret_db"), "-");
  EXPECT_EQ(value("QL_TEST_KEEP"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace ql_core
