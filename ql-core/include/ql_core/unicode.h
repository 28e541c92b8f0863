#pragma once
// Unicode character properties and case mapping: the same answers on every platform (ICU on
// Linux, the script engine's Unicode tables on Windows).
#include <cstddef>
#include <string>
#include <string_view>

namespace ql_core {

// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category N: decimal digits, letter numbers and other numbers.
bool is_number(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// The text lower-cased by the full mappings of the root locale (one character may become
// several); bytes that are not valid UTF-8 become U+FFFD.
std::string lower_case(std::string_view utf8);

// The full case folding of one code point, the form in which texts are compared whatever
// their case ("ß" and "ẞ" give "ss", final sigma gives sigma); at most three code points,
// written to `out`, their number returned. A value that is no code point stays as it is.
inline constexpr std::size_t kCaseFoldMax = 3;
std::size_t case_fold(char32_t c, char32_t (&out)[kCaseFoldMax]);

}  // namespace ql_core
