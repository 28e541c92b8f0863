/*
 * Pins down the text helpers through tables of input and exact expected output, each walked by a
 * loop that compares one call per row. The first half covers quoting and the two ways of writing a
 * double; the rest covers white space and terminal width. Bytes that are not UTF-8 appear in both
 * halves, since the helpers must escape, keep or count them rather than drop them. The tests share
 * no state, so their order does not matter.
 */
#include "ql_core/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace ql_core {
namespace {

TEST(Quoted, EscapesExactlyWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\u0085", "\"\\u{85}\""},                  // C1 control
      {"soft\u00adhyphen", "\"soft\\u{ad}hyphen\""},  // format character
      {"zw\u200bsp", "\"zw\\u{200b}sp\""},
      {"nb\u00a0sp", "\"nb\\u{a0}sp\""},          // spaces other than U+0020
      {"ideo\u3000sp", "\"ideo\\u{3000}sp\""},
      {"ls\u2028ps\u2029", "\"ls\\u{2028}ps\\u{2029}\""},
      {"bom\ufeff", "\"bom\\u{feff}\""},
      {"pua\ue000", "\"pua\\u{e000}\""},
      {"unassigned\U000e0080", "\"unassigned\\u{e0080}\""},
      {"e\u0301", "\"e\\u{301}\""},               // a combining mark anywhere
      {"\u0301e", "\"\\u{301}e\""},
      {"zwj\u200d", "\"zwj\\u{200d}\""},
      {"caf\u00e9 \u65e5\u672c \U0001f600", "\"caf\u00e9 \u65e5\u672c \U0001f600\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoted(in), want) << want;
}

TEST(Quoted, InvalidUtf8BecomesByteEscapes) {
  EXPECT_EQ(quoted("a\xff" "b"), "\"a\\xffb\"");
  EXPECT_EQ(quoted("\xe6\x97"), "\"\\xe6\\x97\"");       // truncated sequence
  EXPECT_EQ(quoted("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // encoded surrogate
  EXPECT_EQ(quoted("\xc0\xaf"), "\"\\xc0\\xaf\"");       // overlong
}

TEST(DecimalText, ShortestPlainForm) {
  // No exponent appears at either extreme: 1e20 is written with all its zeros and 1e-7 as
  // 0.0000001. One third stops at sixteen digits, enough to read back as the same double.
  const std::pair<double, std::string> cases[] = {
      {60, "60"},
      {2.5, "2.5"},
      {10, "10"},
      {0, "0"},
      {-0.125, "-0.125"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {1.5e-5, "0.000015"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(decimal_text(v), want);
}

TEST(FloatText, MarkedAsFloatWithExponentForExtremes) {
  // Whole numbers keep ".0", and negative zero keeps its sign. The rows sit on both sides of each
  // switch to an exponent: 0.0001 is plain but 0.000015 is not, and 9999999999999998 is plain but
  // 1e16 is not.
  const std::pair<double, std::string> cases[] = {
      {3, "3.0"},
      {2, "2.0"},
      {12, "12.0"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {5, "5.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e20, "1.5e20"},
      {9999999999999998, "9999999999999998.0"},
      {0.000015, "1.5e-5"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(float_text(v), want);
}

TEST(FloatText, PlainFromAGivenMagnitude) {
  // The second argument moves the lower limit only, and the limit itself is still plain: 0.00001
  // stays, 0.0000099 becomes 9.9e-6. The upper switch at 1e16 is unchanged.
  EXPECT_EQ(float_text(0.000015, 1e-5), "0.000015");
  EXPECT_EQ(float_text(0.00001, 1e-5), "0.00001");
  EXPECT_EQ(float_text(0.0000099, 1e-5), "9.9e-6");
  EXPECT_EQ(float_text(1e16, 1e-5), "1e16");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtEitherEnd) {
  // In the last row the cut-off sequence \xe2\x82 must not swallow the blank after it: the blank
  // goes and both bytes stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000app\u2028\u0085", "app"},
      {"\u200bapp", "\u200bapp"},      // zero width space is not White_Space
      {" \xff a \xe2\x82 ", "\xff a \xe2\x82"},  // invalid bytes stay
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

}  // namespace
TEST(CollapseWhitespace, RunsBecomeOneBlank) {
  // A run may mix kinds of white space, as U+00A0 followed by U+2028 does, and still gives one
  // U+0020. Runs at either end vanish altogether.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\u3000 ", ""},
      {"  Save   As ", "Save As"},
      {"Save\tAs", "Save As"},
      {"a\u00a0\u2028b\r\nc", "a b c"},
      {"\u200bx y", "\u200bx y"},  // zero width space is not White_Space
      {" \xff  \xfe ", "\xff \xfe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(collapse_whitespace(in), want) << in;
}

TEST(DisplayWidth, TerminalCells) {
  // Widths add up per character: U+FF21 and U+3000 take two cells each, giving 4, while "e" with
  // its accent gives 1 + 0.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"Notes", 5},
      {"\u65e5\u672c", 4},          // East Asian Wide
      {"\uff21\u3000", 4},          // Fullwidth A, ideographic space
      {"\uff71", 1},                // halfwidth katakana
      {"\U0001f600", 2},            // emoji outside the Basic Multilingual Plane
      {"e\u0301", 1},               // combining acute
      {"\u20dd\u200b\u00ad", 0},    // enclosing mark, zero width space, soft hyphen
      {"\U00020000\U0002a6e0", 4},  // plane 2 ideograph and a reserved one
      {"a\xff\xfe", 3},             // one cell per byte that is not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(display_width(in), want) << in;
}

}  // namespace ql_core
