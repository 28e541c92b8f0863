#pragma once
// UTF-8 encoding and decoding of single code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace ql_core {

// What `decode_utf8` gives for an ill-formed sequence; never a code point, so each caller
// chooses its own replacement or marker.
inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// How far `decode_utf8` moves past an ill-formed sequence.
enum class Utf8Skip {
  Byte,            // its first byte only; the next byte is read afresh
  MaximalSubpart,  // the longest start of a well-formed sequence (at least one byte), as
                   // the usual U+FFFD replacement practice counts them
};

// Decodes the character starting at `pos` (which must be < s.size()) and advances `pos` past
// it. Ill-formed sequences give kInvalidUtf8: a stray continuation byte, C0/C1/F5..FF,
// overlong forms, encoded surrogates, values above U+10FFFF and sequences cut short.
char32_t decode_utf8(std::string_view s, std::size_t& pos, Utf8Skip skip = Utf8Skip::Byte);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of `cp`, which must be at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

}  // namespace ql_core
