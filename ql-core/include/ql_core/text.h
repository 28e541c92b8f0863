#pragma once
// Texts shown in messages.
#include <cstddef>
#include <string>
#include <string_view>

namespace ql_core {

// The quoted form of a text as messages show it: between double quotes; `"` and `\` get a
// backslash in front; NUL, tab, carriage return and line feed are written \0 \t \r \n; any other
// character that does not print as itself (controls, format characters, surrogates, private
// use, unassigned code points, line and paragraph separators, spaces other than U+0020) and
// every combining mark (Grapheme_Extend) is written \u{hex} in lower case. Bytes that are not
// valid UTF-8 are written \xNN, one escape per byte.
std::string quoted(std::string_view text);
// Exact-match overloads: an unqualified call with a std::string or a literal would otherwise
// find std::quoted through argument-dependent lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// The text for a terminal: control characters (U+0000..U+001F, U+007F..U+009F) written
// \u{hex} in lower case and bytes that are not valid UTF-8 written \xNN, one escape per
// byte; everything else unchanged. The control characters in `keep` stay as they are.
std::string escape_controls(std::string_view text, std::string_view keep = {});

// Terminal cells: two for East Asian Wide and Fullwidth characters, none for combining marks
// and format characters, one for the rest (a byte that is not UTF-8 included).
std::size_t display_width(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end; bytes that
// are not valid UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);
// The text split at every run of Unicode white space, the pieces joined by single blanks: so
// also trimmed at both ends; all white space gives "". Bytes that are not UTF-8 are kept.
std::string collapse_whitespace(std::string_view text);

// The shortest decimal form of a number that reads back to the same value, never with an
// exponent and without a fraction when whole: "60", "2.5", "-0.125", "0". Very large and very
// small magnitudes are written out in full ("100000000000000000000", "0.0000001").
// Non-finite values print as "NaN", "inf" and "-inf".
std::string decimal_text(double value);

// The shortest form that reads back to the same value, always marked as a float: plain with
// at least one digit after the point when zero or plain_from <= |x| < 1e16 ("2.0", "0.25",
// "-0.0"), otherwise in exponent form with no "+" and no leading zeros ("1e16", "1.5e-5").
// Non-finite values print as "NaN", "inf" and "-inf".
std::string float_text(double value, double plain_from = 1e-4);

}  // namespace ql_core
