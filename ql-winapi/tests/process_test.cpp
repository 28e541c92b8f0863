// Command lines as Windows programs read them, and processes of the simulated computer.
#include "ql_winapi/process.h"

#include <gtest/gtest.h>

#include "ql_winapi/sim_testing.h"

namespace {

using namespace ql_winapi;
using Args = std::vector<std::string>;

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  // Each pair is an argument and its expected form. Space, tab, a quote and empty text force
  // quotes; a newline or a backslash alone does not. In the third pair the one backslash before
  // the quote is doubled and one more escapes the quote, which makes three.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"desktop-worker", "desktop-worker"},
      {"C:\\Program Files\\App\\app.exe", "\"C:\\Program Files\\App\\app.exe\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},                 // a, three backslashes, a quote, b
      {"x y\\", "\"x y\\\\\""},                     // a final backslash doubled before the quote
      {"a\\b", "a\\b"},                             // a backslash not before a quote stays single
      {"", "\"\""},
      {"\n", "\n"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_command_arg(arg), quoted) << arg;
  // The program and each argument are quoted separately, by need, and joined with single spaces,
  // so "-x" stays bare.
  EXPECT_EQ(command_line("C:\\A B\\a.exe", {"-x", "two words"}), "\"C:\\A B\\a.exe\" -x \"two words\"");
}

TEST(CommandLine, SplitsAsTheSystemDoes) {
  // Backslashes count only in front of a quote. Three of them and a quote give one backslash and a
  // literal quote; four give two backslashes, and the quote then opens a quoted part, which is why
  // "b c" stays together in the fourth case. Quotes may also open and close inside an argument, as
  // in d"e f"g, which becomes "de fg".
  const std::vector<std::pair<std::string, Args>> cases{
      {"x \"abc\" d e", {"x", "abc", "d", "e"}},
      {"x a\\\\\\b d\"e f\"g h", {"x", "a\\\\\\b", "de fg", "h"}},
      {"x a\\\\\\\"b c d", {"x", "a\\\"b", "c", "d"}},
      {"x a\\\\\\\\\"b c\" d e", {"x", "a\\\\b c", "d", "e"}},
      {"x \"C:\\Program Files\\a b.exe\" --flag", {"x", "C:\\Program Files\\a b.exe", "--flag"}},
      {"\"C:\\a \\\"b\" c", {"C:\\a \\", "b c"}},  // the program name knows no escapes
      {"x   \t", {"x"}},
      {"x \"\"", {"x", ""}},
      {R"("C:\Program Files\Quenlore\quenlore-agent.exe" service)", {R"(C:\Program Files\Quenlore\quenlore-agent.exe)", "service"}},
      {R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},  // a backslash before the name's closing quote stays
      {"prog  a\tb", {"prog", "a", "b"}},
      {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
      {R"(prog "a""b")", {"prog", R"(a"b)"}},  // a doubled quote inside quotes is a literal one
      {"prog", {"prog"}},
  };
  for (const auto& [line, args] : cases) {
    auto split = command_line_to_argv(line);
    ASSERT_TRUE(split) << line;
    EXPECT_EQ(*split, args) << line;
  }
  // An empty line is refused, not answered with an empty list.
  EXPECT_FALSE(command_line_to_argv(""));
  // What we quote comes back unchanged.
  const Args round{"",    "a b", "a\\\"b", "x y\\", "\\\\server\\share\\", "\"", "tab\tand space ", "é ü",
                   "plain", R"(with "quotes")", R"(a\\"b)", R"(dir with space\)"};
  auto back = command_line_to_argv(command_line("C:\\p q\\p.exe", round));
  ASSERT_TRUE(back);
  // The first element is the program name, which is split by its own rules, so only the arguments
  // after it are compared. The empty first argument must survive too.
  EXPECT_EQ(Args(back->begin() + 1, back->end()), round);
}

TEST(SimulatedProcesses, StartKeepAndEnd) {
  // Sets up a desktop in session 3 with one program already running in session 7, so that the
  // tests below can tell that process from the one they start.
  sim_testing::load_desktop(nlohmann::json::parse(R"({
    "session": 3,
    "files": [{"path": "C:\\Apps\\a.exe"}], "folders": ["C:\\Work"],
    "programs": [{"path": "C:\\Apps\\denied.exe", "start_error": {"code": 5, "message": "Access is denied."}}],
    "running": [{"path": "C:\\Apps\\a.exe", "session": 7}]
  })"));
  auto started = start_program("C:\\apps\\A.EXE", {"--x y"}, std::string("C:\\Work"));
  ASSERT_TRUE(started);
  // The start used other letter case. The image path comes back as the desktop spells it, while
  // the recorded event further down keeps the caller's spelling.
  EXPECT_EQ(process_image_path(started->pid()), "C:\\Apps\\a.exe");
  auto running = running_processes();
  ASSERT_EQ(running.size(), 2u);
  // The process loaded with the desktop comes first, and the started one follows with the
  // desktop's own session.
  EXPECT_EQ(running[0].session, 7u);
  EXPECT_EQ(running[1].session, 3u);
  EXPECT_EQ(sim_testing::take_events(), (std::vector<std::string>{"start C:\\apps\\A.EXE \"--x y\" in C:\\Work"}));

  EXPECT_EQ(start_program("C:\\Apps\\none.exe", {}, std::nullopt).error().text(),
            "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(start_program("C:\\Apps\\denied.exe", {}, std::nullopt).error().text(), "Access is denied. (os error 5)");
  // The program exists but the working folder does not, which gives a code of its own and not the
  // 2 of a missing program.
  EXPECT_EQ(start_program("C:\\Apps\\a.exe", {}, std::string("C:\\Nowhere")).error().code, 267u);

  // The held process is ended once; its id then names nothing.
  EXPECT_TRUE(terminate_process(*started, 1));
  EXPECT_FALSE(terminate_process(*started, 1));
  EXPECT_FALSE(open_process(started->pid()));
  EXPECT_EQ(running_processes().size(), 1u);
  // Loading a desktop replaces the previous one, running processes included, so nothing is left
  // for a later test.
  sim_testing::load_desktop(nlohmann::json::object());
  EXPECT_TRUE(running_processes().empty());
}

TEST(SimulatedProcesses, ErrorTexts) {
  // A WinError holds an HRESULT: code 5 becomes 0x80070000 plus 5 and is printed in hex, unlike
  // the decimal "os error" texts of start_program. Without a message the code stands alone, and
  // code 0 stays 0 instead of turning into 0x80070000.
  EXPECT_EQ(WinError::from_win32(5, "Access is denied.").text(), "Access is denied. (0x80070005)");
  EXPECT_EQ((WinError{0x80040154u, ""}).text(), "0x80040154");
  EXPECT_EQ(WinError::from_win32(0, "").hresult, 0u);
}

}  // namespace
