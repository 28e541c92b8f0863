/*
 * Decodes, checks and encodes UTF-8 one code point at a time. decode_utf8 does the strict checking
 * and moves the caller's position forward by at least one byte even on bad input, which is what
 * lets loops such as the one in is_valid_utf8 end. Encoding goes through append_utf8, which
 * encode_utf8 wraps.
 */
#include "ql_core/utf8.h"

namespace ql_core {

char32_t decode_utf8(std::string_view s, std::size_t& pos, Utf8Skip skip) {
  // The caller must pass a pos below s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The lead byte fixes the length and the range of the second byte; this range is what
  // keeps out overlong forms, surrogates and values above U+10FFFF.
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kInvalidUtf8;
  }
  std::size_t n = 1;  // bytes of the sequence read well so far
  for (; n < len && pos + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    if (b < lo || b > hi) break;
    // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (n == len) {
    pos += len;
    return cp;
  }
  // For E2 82 41, n is 2: MaximalSubpart skips both bytes as one error, otherwise only E2 is
  // skipped and 82 becomes an error of its own.
  pos += skip == Utf8Skip::MaximalSubpart ? n : 1;
  return kInvalidUtf8;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (decode_utf8(s, pos) == kInvalidUtf8) return false;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

}  // namespace ql_core
