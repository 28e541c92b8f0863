// Text to document value: limits at and past each bound, and the nesting guard.
#include "de_dudu/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace de_dudu {
namespace {

using ql_core::SpecTable;
using ql_core::SpecValue;

// Holds parse_spec_text to its bounds by giving it text exactly at a limit and then just past it,
// and checks which fault is reported when several are present. error_of reduces a result to one
// string, "(read)" on success and the error message otherwise, so both outcomes fit the same
// comparison. Tests that need the line number or the parsed value call the parser directly. Large
// inputs are built in code, and keep within the other limits so that the intended check is the one
// that answers.
std::string error_of(std::string_view text) {
  auto v = parse_spec_text(text);
  return v ? "(read)" : v.error().message;
}

// `n` keys a0 .. a{n-1} = 1 spread over `tables` tables (the table keys count as entries).
std::string keys_text(int root_keys, int tables, int per_table) {
  std::string s;
  // Root keys have to come first, because in TOML a key after a table header belongs to that
  // table.
  for (int i = 0; i < root_keys; ++i) s += "r" + std::to_string(i) + " = 1\n";
  for (int t = 0; t < tables; ++t) {
    // Double brackets make each name a list holding one table, so the keys below it are counted
    // inside a list.
    s += "[[t" + std::to_string(t) + "]]\n";
    for (int i = 0; i < per_table; ++i) s += "k" + std::to_string(i) + " = 1\n";
  }
  return s;
}

TEST(ParseSpecText, SizeLimits) {
  // The text is a single long comment, so nothing but its size can be refused.
  std::string text(1048576, '#');
  EXPECT_EQ(error_of(text), "(read)");
  text += '#';
  EXPECT_EQ(error_of(text), "file is 1048577 bytes, the limit is 1048576");

  // The length is that of the contents without quotes: 262144 is 256 x 1024. The limit holds for
  // both basic and literal strings.
  EXPECT_EQ(error_of("s = \"" + std::string(262144, 'x') + "\""), "(read)");
  EXPECT_EQ(error_of("s = '" + std::string(262145, 'x') + "'"), "string of 262145 bytes, the limit is 262144");
  // Keys are not measured.
  EXPECT_EQ(error_of("\"" + std::string(300000, 'k') + "\" = 1"), "(read)");
}

TEST(ParseSpecText, TableEntryLimit) {
  EXPECT_EQ(error_of(keys_text(10000, 0, 0)), "(read)");
  EXPECT_EQ(error_of(keys_text(10001, 0, 0)), "more than 10000 keys");
  // 2 tables + 2 x 4999 keys = 10000; one more key in a table inside a list breaks it.
  EXPECT_EQ(error_of(keys_text(0, 2, 4999)), "(read)");
  // The added key stands at the root: 1 + 2 + 2 x 4999 = 10001. Neither table comes near the limit
  // alone, so the count runs over the whole document.
  EXPECT_EQ(error_of(keys_text(1, 2, 4999)), "more than 10000 keys");
}

TEST(ParseSpecText, NestingLimit) {
  auto nested = [](int depth, bool table) {
    // depth 1 is the value of a root key.
    std::string s = "x = ";
    // Starting at 1 adds depth - 1 openers: depth 3 with lists gives "x = [[1]]".
    for (int i = 1; i < depth; ++i) s += table ? "{ a = " : "[";
    s += "1";
    for (int i = 1; i < depth; ++i) s += table ? " }" : "]";
    return s;
  };
  EXPECT_EQ(error_of(nested(32, true)), "(read)");
  EXPECT_EQ(error_of(nested(33, true)), "nesting deeper than 32");
  EXPECT_EQ(error_of(nested(32, false)), "(read)");
  EXPECT_EQ(error_of(nested(33, false)), "nesting deeper than 32");
  std::string dotted = "a";
  // This makes a key of 32 parts, and each part is one level, so its value sits at depth 32.
  for (int i = 1; i < 32; ++i) dotted += ".a";
  EXPECT_EQ(error_of(dotted + " = 1"), "(read)");
  EXPECT_EQ(error_of(dotted + ".a = 1"), "nesting deeper than 32");
  EXPECT_EQ(error_of("[" + dotted + "]\n"), "(read)");
  // The header alone reaches depth 32, so b is at 33 and is refused even though its table is
  // empty.
  EXPECT_EQ(error_of("[" + dotted + "]\nb = {}"), "nesting deeper than 32");
}

TEST(ParseSpecText, HostileNestingIsRefusedWithoutExhaustingTheStack) {
  std::string dotted = "a";
  // The text is about 800000 bytes, below the size limit, so the nesting check has to answer. It
  // must do so before recursing, or the stack would run out and end the whole test program.
  for (int i = 0; i < 400000; ++i) dotted += ".a";
  EXPECT_EQ(error_of(dotted + " = 1\n"), "nesting deeper than 32");
  EXPECT_EQ(error_of("[" + dotted + "]\n"), "nesting deeper than 32");
  EXPECT_EQ(error_of("x = { " + dotted + " = 1 }\n"), "nesting deeper than 32");
  // The brackets are not closed, yet depth is reported and not the unexpected end.
  std::string arrays = "x = " + std::string(300000, '[');
  EXPECT_EQ(error_of(arrays), "nesting deeper than 32");
  // A byte order mark in front changes nothing.
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(error_of(bom + dotted + " = 1\n"), "nesting deeper than 32");
  EXPECT_EQ(error_of(bom + "# c\n[" + dotted + "]\n"), "nesting deeper than 32");
  EXPECT_EQ(error_of(bom + "x = 1\n"), "(read)");
}

TEST(ParseSpecText, NestingGuardDoesNotHideAnEarlierSyntaxError) {
  std::string dotted = "a";
  for (int i = 0; i < 20000; ++i) dotted += ".a";
  for (std::string before : {"zz = = 2\n", "zz = 1 2\n", "[t] = 1\n", "ok = 1\n\nzz = = 2\n"}) {
    SCOPED_TRACE(before);
    // The error of the faulty prefix alone is the reference; adding the deep key must leave both
    // message and line unchanged.
    auto alone = parse_spec_text(before);
    ASSERT_FALSE(alone);
    auto r = parse_spec_text(before + dotted + " = 1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), alone.error());
    // Two errors without a line would also compare equal, so its presence is checked separately.
    ASSERT_TRUE(r.error().line);
  }
  // A fault after the deep key is not looked for.
  EXPECT_EQ(error_of(dotted + " = 1\nzz = = 2\n"), "nesting deeper than 32");
}

TEST(ParseSpecText, ValuesAndFaults) {
  EXPECT_EQ(error_of("x = nan"), "nan and inf are not allowed");
  EXPECT_EQ(error_of("x = +inf"), "nan and inf are not allowed");
  EXPECT_EQ(error_of("x = 1979-05-27"), "datetime 1979-05-27 is not supported; quote it as a string");
  EXPECT_EQ(error_of("x = 07:32:00"), "datetime 07:32:00 is not supported; quote it as a string");
  EXPECT_EQ(error_of("x = 1979-05-27T07:32:00Z"), "datetime 1979-05-27T07:32:00Z is not supported; quote it as a string");
  EXPECT_EQ(error_of("x = \"1979-05-27\""), "(read)");
  // Values past a limit are reported at their line.
  for (const auto& [text, line] : {std::pair<std::string, std::uint32_t>{"a = 1\n\nx = nan\n", 3},
                                   {"a = 1\n[t]\nd = [1, 2,\n  1979-05-27]\n", 4},
                                   {"[t]\ns = '" + std::string(262145, 'x') + "'\n", 2}}) {
    auto r = parse_spec_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line, line) << r.error().message;
  }

  auto v = parse_spec_text("b = true\nn = -3\nu = 0x10\nf = 1.5\nz = 'x'\nl = [1, 'a']\n[t]\nk = 1\n");
  ASSERT_TRUE(v);
  const SpecTable& t = *v->as_table();
  EXPECT_EQ(t.at("b"), SpecValue(true));
  EXPECT_EQ(t.at("n"), SpecValue::integer(-3));
  // Checks the stored type as well as the number: hexadecimal 0x10 is held as an unsigned 64-bit
  // 16.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(t.at("u").data));
  EXPECT_EQ(t.at("u"), SpecValue(std::uint64_t{16}));
  EXPECT_EQ(t.at("f"), SpecValue(1.5));
  EXPECT_EQ(t.at("l").as_list()->size(), 2u);
  EXPECT_EQ(t.at("t").as_table()->at("k"), SpecValue(std::uint64_t{1}));

  auto empty = parse_spec_text("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->as_table()->empty());

  // A one-line string that meets the end of its line is unterminated; a control character
  // inside one is still the reader's fault.
  const std::pair<const char*, const char*> strings[] = {
      {"a = 1\nb = \"abc\nc = 2\n", "Error while parsing string: unterminated string: the line ends before its closing quote"},
      {"b = 'abc\r\n", "Error while parsing literal string: unterminated string: the line ends before its closing quote"},
      {"b = \"a\x01b\"\n", "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited"},
      {"b = \"abc", "Error while parsing string: encountered end-of-file"},
  };
  for (const auto& [text, message] : strings) EXPECT_EQ(error_of(text), message) << text;
  auto bad = parse_spec_text("a = 1\nb = 2\nc = \n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 3u);
  // Bytes that are not UTF-8 are reported on their own line.
  for (const char* text : {"a = 1\n\xff = 2\n", "a = = 1\n\xc3\n", "a = 1\n# \xed\xa0\x80\n"}) {
    auto r = parse_spec_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "Encountered invalid utf-8 sequence");
    EXPECT_EQ(r.error().line, 2u) << text;
  }
}

}  // namespace
}  // namespace de_dudu
