#pragma once
// Checks that a text is a PromQL expression, as alert rules are: the expression language of the
// PromQL reference documentation of Prometheus 2.45, with its parse-time checks.
//
// What that version settles: durations are whole numbers with units (ms, s, m, h, d, w, y),
// largest unit first, each unit at most once ("1h30m"; not "1.5h", "30m1h", "90" or "1us");
// numbers are decimal, hexadecimal ("0x1f"), with an exponent, or Inf and NaN, without "_";
// metric and label names are unquoted identifiers; `offset` may be negative; the `@` modifier
// takes a number, `start()` or `end()`. No experimental feature is accepted.
//
// Parse-time checks: operand types of operators, functions and aggregations; `bool` on
// comparisons only and required between scalars; set operators between instant vectors,
// without group modifiers; vector matching between instant vectors only, no label both in
// `on` and in the group modifier; a selector names its metric once and has a matcher that
// does not match the empty text; ranges only on selectors, subqueries only on instant
// vectors, `offset` and `@` once each and only after selectors and subqueries; regular
// expressions of `=~` and `!~` must compile (RE2, which shares PromQL's syntax).
#include <optional>
#include <string>
#include <string_view>

namespace de_dudu {

// Nothing when `text` is a PromQL expression, else one line: "{line}:{column}: {message}",
// the position 1-based, the column counted in bytes.
std::optional<std::string> check_promql(std::string_view text);

}  // namespace de_dudu
