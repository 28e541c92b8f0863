/*
 * Checks decoding, validation and encoding of UTF-8 against each other. Tables give the code
 * points and end offsets expected under both ways of skipping ill-formed input, and the validity
 * check must agree with them. A full sweep then encodes each scalar value and decodes it again.
 */
#include "ql_core/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace ql_core {
namespace {

// Each character's code point (kInvalidUtf8 for an ill-formed one) and where it ends.
struct Step {
  char32_t cp;
  std::size_t end;
  bool operator==(const Step&) const = default;
};

// Relies on decode_utf8 moving pos forward on each call, ill-formed input included; otherwise the
// loop would not end.
std::vector<Step> decode_all(std::string_view s, Utf8Skip skip) {
  std::vector<Step> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = decode_utf8(s, pos, skip);
    out.push_back({cp, pos});
  }
  return out;
}

constexpr char32_t X = kInvalidUtf8;

TEST(Utf8, DecodesAndRejectsIllFormedSequences) {
  // The two columns differ only where a sequence starts well and is cut short: F0 9F 98 before "a"
  // is three errors by byte, but one error ending at 3 by subpart. E0 80 AF gives three errors in
  // both, because 80 cannot follow E0.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Step> byte;     // Utf8Skip::Byte
    std::vector<Step> subpart;  // Utf8Skip::MaximalSubpart
  } cases[] = {
      {"ascii", "a\x7f", {{'a', 1}, {0x7F, 2}}, {{'a', 1}, {0x7F, 2}}},
      {"nul", std::string("\0", 1), {{0, 1}}, {{0, 1}}},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       {{0xE9, 2}, {0x20AC, 5}, {0x1F600, 9}}, {{0xE9, 2}, {0x20AC, 5}, {0x1F600, 9}}},
      {"edges", "\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       {{0x80, 2}, {0xFFFF, 5}, {0x10FFFF, 9}}, {{0x80, 2}, {0xFFFF, 5}, {0x10FFFF, 9}}},
      {"stray continuation", "\x80" "a", {{X, 1}, {'a', 2}}, {{X, 1}, {'a', 2}}},
      {"overlong two bytes", "\xc0\xaf", {{X, 1}, {X, 2}}, {{X, 1}, {X, 2}}},
      {"overlong three bytes", "\xe0\x80\xaf", {{X, 1}, {X, 2}, {X, 3}}, {{X, 1}, {X, 2}, {X, 3}}},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", {{X, 1}, {X, 2}, {X, 3}, {X, 4}},
       {{X, 1}, {X, 2}, {X, 3}, {X, 4}}},
      {"surrogate", "\xed\xa0\x80", {{X, 1}, {X, 2}, {X, 3}}, {{X, 1}, {X, 2}, {X, 3}}},
      {"last before surrogates", "\xed\x9f\xbf", {{0xD7FF, 3}}, {{0xD7FF, 3}}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {{X, 1}, {X, 2}, {X, 3}, {X, 4}},
       {{X, 1}, {X, 2}, {X, 3}, {X, 4}}},
      {"lead F5", "\xf5\x80", {{X, 1}, {X, 2}}, {{X, 1}, {X, 2}}},
      {"lead FF", "\xff", {{X, 1}}, {{X, 1}}},
      // A sequence cut short: one byte at a time, or all that was begun well at once.
      {"truncated at end", "\xe2\x82", {{X, 1}, {X, 2}}, {{X, 2}}},
      {"truncated four", "\xf0\x9f\x98" "a", {{X, 1}, {X, 2}, {X, 3}, {'a', 4}}, {{X, 3}, {'a', 4}}},
      {"truncated then valid", "\xe2\xc3\xa9", {{X, 1}, {0xE9, 3}}, {{X, 1}, {0xE9, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.text, Utf8Skip::Byte), c.byte) << c.name;
    EXPECT_EQ(decode_all(c.text, Utf8Skip::MaximalSubpart), c.subpart) << c.name;
    bool valid = true;
    // Validity is derived from the byte column, so a new row needs no separate flag.
    for (const auto& s : c.byte) valid = valid && s.cp != X;
    EXPECT_EQ(is_valid_utf8(c.text), valid) << c.name;
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8, EncodesEveryScalarValueSoItDecodesBack) {
  // Surrogates are skipped because they are not scalar values and have no UTF-8 form.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encode_utf8(cp);
    std::size_t pos = 0;
    // ASSERT ends the test at the first mismatch instead of reporting up to a million of them.
    ASSERT_EQ(decode_utf8(s, pos), cp);
    ASSERT_EQ(pos, s.size());
    ASSERT_EQ(s.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
  // Starting from "x" shows that appending keeps the text already there.
  std::string out = "x";
  append_utf8(out, U'\u00e9');
  EXPECT_EQ(out, "x\xc3\xa9");
}

}  // namespace
}  // namespace ql_core
