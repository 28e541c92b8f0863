/*
 * Converts bytes to padded Base64 text and back. Both directions work through a 24-bit group,
 * three bytes against four characters, and the decoding table is built from the encoding alphabet
 * at compile time, so the two cannot drift apart. Decoding is strict: white space, missing padding
 * and non-zero leftover bits are errors.
 */
#include "ql_core/base64.h"

#include <array>
#include <cstdint>

namespace ql_core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks bytes outside the alphabet. '=' is one of them, so padding anywhere but at the end
// fails the ordinary lookup.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Written in place: screenshots run to megabytes, and a character at a time shows. The
  // length is ours: the library may offer a larger room than asked for.
  const std::size_t length = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(length, [bytes, length](char* p, std::size_t) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, p += 4) {
      const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
      p[0] = kAlphabet[n >> 18 & 63];
      p[1] = kAlphabet[n >> 12 & 63];
      p[2] = kAlphabet[n >> 6 & 63];
      p[3] = kAlphabet[n & 63];
    }
    // A lone byte "M" (77) gives n = 77 << 16, hence the indexes 19 and 16 and the text "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
      const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
      p[0] = kAlphabet[n >> 18 & 63];
      p[1] = kAlphabet[n >> 12 & 63];
      p[2] = rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
      p[3] = '=';
    }
    return length;
  });
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding shifts in zero bits, so the real bytes sit where they do in a full group.
      if (k >= 4 - pad) {
        n <<= 6;
        continue;
      }
      const auto v = kTable[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return failf("invalid base64: unexpected character at offset {}", i + k);
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(n >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Keeps one spelling per byte string: "TR==" would give the same byte as "TQ==", but its last
    // four bits are 0001.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return fail("invalid base64: trailing bits are not zero");
  }
  return out;
}

}  // namespace ql_core
