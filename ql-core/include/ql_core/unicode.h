#pragma once
// Unicode character properties and case mapping: the same answers on every platform (ICU on
// Linux, the script engine's Unicode tables on Windows).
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

}  // namespace ql_core
