// Windows command-line quoting: what is quoted reads back the same.
#include <gtest/gtest.h>

#include "ql_winapi/services.h"

namespace {

using ql_winapi::quote_argument;
using ql_winapi::split_command_line;
using Args = std::vector<std::string>;

TEST(CommandLineTest, SplitsByTheWindowsRules) {
  struct Case {
    std::string line;
    Args args;
  };
  // Backslashes count only before a quote. In a\\\"b, the first two make one backslash and the
  // third escapes the quote: a\"b. In a\\"b c", the pair makes one backslash and the quote opens a
  // quoted part, so the space stays. A doubled quote inside quotes gives one quote.
  const Case cases[] = {
      {R"("C:\Program Files\Quenlore\quenlore-agent.exe" service)", {R"(C:\Program Files\Quenlore\quenlore-agent.exe)", "service"}},
      // The program name takes no escapes: a backslash before its closing quote stays.
      {R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
      {R"(prog  a	b)", {"prog", "a", "b"}},
      {R"(prog "a b" c)", {"prog", "a b", "c"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
      {R"(prog a\b)", {"prog", R"(a\b)"}},
      {R"(prog "a""b")", {"prog", R"(a"b)"}},
      {R"(prog "")", {"prog", ""}},
      {"prog", {"prog"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

TEST(CommandLineTest, QuotedArgumentsReadBackUnchanged) {
  for (std::string arg : {"plain", "", "two words", R"(trailing\)", R"(with "quotes")", R"(a\\"b)", R"(dir with space\)", "tab\there"}) {
    // The argument follows a program name because the first word is split by other rules, without
    // escapes.
    const auto line = "prog " + quote_argument(arg);
    EXPECT_EQ(split_command_line(line), (Args{"prog", arg})) << line;
  }
  // The round trip would also pass if everything were quoted; these two pin down that quotes are
  // added only where needed.
  EXPECT_EQ(quote_argument("plain"), "plain");
  EXPECT_EQ(quote_argument("a b"), "\"a b\"");
}

}  // namespace
