/*
 * Forwards the public character queries and case mappings unchanged to the platform's
 * implementation in detail, which keeps the internal header out of callers' includes.
 */
#include "ql_core/unicode.h"

#include "unicode_props.h"

namespace ql_core {

bool is_alphabetic(char32_t c) { return detail::is_alphabetic(c); }
bool is_number(char32_t c) { return detail::is_number(c); }
bool is_white_space(char32_t c) { return detail::is_white_space(c); }
std::string lower_case(std::string_view utf8) { return detail::lower_case(utf8); }
std::size_t case_fold(char32_t c, char32_t (&out)[kCaseFoldMax]) { return detail::case_fold(c, out); }

}  // namespace ql_core
