#pragma once
// Texts shown in messages.
#include <string>
#include <string_view>

namespace ql_core {

// The quoted form of a text as messages show it: between double quotes, a backslash before
// `"` and `\`, and escapes for characters that would not print as themselves (controls,
// unassigned, format, separators other than the plain space, combining marks at the start).
// Invalid UTF-8 bytes are written as \x escapes.
std::string quoted(std::string_view text);

// The shortest decimal form of a number that reads back to the same value: "60", "2.5",
// "-0.125". Integral values print without a fraction; very large or very small magnitudes
// (outside 1e-5 .. 1e16) use exponent form such as "1e+20" and "1e-07".
// Non-finite values print as "NaN", "inf" and "-inf".
std::string decimal_text(double value);

}  // namespace ql_core
