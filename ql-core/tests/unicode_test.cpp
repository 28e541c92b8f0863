// Both builds must read and lower-case characters alike: Linux through ICU, Windows through
// the script engine's tables.
#include "ql_core/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeTest, LowerCaseUsesTheRootLocalesFullMappings) {
  const std::pair<std::string, std::string> cases[] = {
      {"Save ÄÖÜ", "save äöü"},
      {"\u0130stanbul", "i\u0307stanbul"},          // one character becomes two
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma at a word's end
      {"\u03A3\u0391", "\u03C3\u03B1"},              // not at the start
      {"\u03A3", "\u03C3"},                          // nor alone
      {"\u039F\u03A3 \u0391", "\u03BF\u03C2 \u03B1"},
      {"\u01C5", "\u01C6"},                          // title case
      {"\U00010400", "\U00010428"},                  // outside the Basic Multilingual Plane
      {"a\xFF" "b\xE2\x82", "a\uFFFD" "b\uFFFD"},       // bytes that are not UTF-8
      {"", ""},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(ql_core::lower_case(text), lower) << text;
}

TEST(UnicodeTest, CaseFoldingIsTheFullFolding) {
  const std::pair<char32_t, std::u32string> cases[] = {
      {U'A', U"a"},
      {U'\u00C4', U"\u00E4"},
      {U'\u00DF', U"ss"},                    // one character becomes two
      {U'\u1E9E', U"ss"},                    // capital sharp s folds as the small one
      {U'\u017F', U"s"},                     // long s
      {U'\u03C2', U"\u03C3"},                // final sigma
      {U'\u03A3', U"\u03C3"},
      {U'\u0130', U"i\u0307"},               // the root locale's dotted capital I
      {U'\u0390', U"\u03B9\u0308\u0301"},    // three
      {U'\uFB03', U"ffi"},
      {U'\u212A', U"k"},                     // Kelvin sign
      {U'\u00B5', U"\u03BC"},
      {U'\u01C5', U"\u01C6"},                // title case
      {U'\U00010400', U"\U00010428"},        // outside the Basic Multilingual Plane
      {U'\u4E2D', U"\u4E2D"},
      {U'1', U"1"},
  };
  for (const auto& [c, want] : cases) {
    char32_t out[ql_core::kCaseFoldMax];
    const std::size_t n = ql_core::case_fold(c, out);
    EXPECT_EQ(std::u32string(out, n), want) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, Properties) {
  struct Case {
    char32_t c;
    bool alphabetic, number, white_space;
  };
  const Case cases[] = {
      {U'a', true, false, false},       {U'\u4E2D', true, false, false},  {U'\u0345', true, false, false},
      {U'1', false, true, false},       {U'\u0663', false, true, false},  {U'\u2167', true, true, false},
      {U'\u00BD', false, true, false},  {U'\u3000', false, false, true},  {U'\u0085', false, false, true},
      {U'\u200B', false, false, false}, {U'_', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ql_core::is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(ql_core::is_number(c.c), c.number) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(ql_core::is_white_space(c.c), c.white_space) << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
