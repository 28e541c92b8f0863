#pragma once
// Pieces of alert rule rendering: the names of marker series, the parameter references of an
// expression, and PromQL string literals.
#include <string>
#include <string_view>
#include <vector>

namespace de_dudu {

// The snake-case form of an alert parameter's name: maxLatency -> max_latency, CPU -> c_p_u.
std::string marker_field_name(std::string_view name);

// The names after each "$param." of an expression, in order, repeats included; a name is the
// longest run of ASCII letters, digits and "_" (it may be empty).
std::vector<std::string> param_references(std::string_view expr);

// `text` as a PromQL double-quoted string.
std::string quote_promql_string(std::string_view text);

}  // namespace de_dudu
