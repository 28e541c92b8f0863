/*
 * Checks base64 encoding against known texts and by round trips, and checks that decoding refuses
 * texts that merely come close to the canonical form.
 */
#include "ql_core/base64.h"

#include <gtest/gtest.h>

namespace ql_core {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
  // Every length up to a few hundred: the encoder's room must be exactly its text.
  for (std::size_t n = 0; n <= 300; ++n) {
    std::string raw(n, '\0');
    // 7 shares no factor with 256, so 256 bytes pass before the pattern repeats.
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<char>(i * 7 + n);
    const auto text = base64_encode(raw);
    // Four bytes give (4 + 2) / 3 * 4 = 8 characters, as in "Zm9vYg==".
    ASSERT_EQ(text.size(), (raw.size() + 2) / 3 * 4) << n;
    ASSERT_EQ(*base64_decode(text), raw) << n;
  }
}

TEST(Base64, DecodingIsStrict) {
  // "Zh==" has the right shape, but "h" (33) sets one of the four bits that padding leaves unused.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n",
                          " Zm9v", "Zm9-", "Zm9_", "Zh==", "Zm9="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // The explicit length keeps the NULs; a plain literal would end at the valid "Zm9v".
  EXPECT_FALSE(base64_decode(std::string("Zm9v\0\0\0\0", 8)));
}

}  // namespace
}  // namespace ql_core
