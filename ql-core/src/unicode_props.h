#pragma once
// The few Unicode character properties the texts need, from the platform (ICU on Linux,
// Windows' own character tables on Windows).
#include <cstddef>
#include <string>
#include <string_view>

namespace ql_core::detail {

// Takes no cell on a terminal: non-spacing and enclosing marks, format characters, and
// Grapheme_Extend.
bool is_zero_width(char32_t c);
// Takes two cells on a terminal: East Asian Wide and Fullwidth.
bool is_wide(char32_t c);

// Does not print as itself: controls, format characters, surrogates, private use, unassigned
// code points, line and paragraph separators, and spaces other than U+0020.
bool is_unprintable(char32_t c);
bool is_grapheme_extend(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// General category N.
bool is_number(char32_t c);
// Full lower-case mapping of the root locale; invalid UTF-8 becomes U+FFFD.
std::string lower_case(std::string_view utf8);
// Full case folding of one code point (at most three).
std::size_t case_fold(char32_t c, char32_t (&out)[3]);

}  // namespace ql_core::detail
