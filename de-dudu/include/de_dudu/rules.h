#pragma once
// Pieces of alert rule rendering: the names of marker series, the parameter references of an
// expression, and PromQL string literals.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "de_dudu/objects.h"
#include "ql_core/error.h"

namespace de_dudu {

// The snake-case form of an alert parameter's name: maxLatency -> max_latency, CPU -> c_p_u.
std::string marker_field_name(std::string_view name);

// The names after each "$param." of an expression, in order, repeats included; a name is the
// longest run of ASCII letters, digits and "_" (it may be empty).
std::vector<std::string> param_references(std::string_view expr);

// `text` as a PromQL double-quoted string.
std::string quote_promql_string(std::string_view text);

// Rendered rules longer than this are refused: a document of 1 MiB could otherwise make
// gigabytes of text ("$window" repeated, each taking a long window; a long use tag copied
// into every parameter series).
inline constexpr std::size_t kMaxRuleBytes = 4 * 1024 * 1024;

// What the trial rules of one template may come to together: the use tag and forEach tag of a
// template are copied into every one of its rules, so many small alerts could otherwise make
// gigabytes between them.
inline constexpr std::size_t kMaxTemplateRulesBytes = 32 * 1024 * 1024;

// The PromQL text of an alert of a template: its expression (or the series whose absence is
// the alert) joined with the marker series of the template's uses, grouped by host, the use
// tag and the forEach tag. Refused, with nothing built past the limit, when longer than
// `limit` (never more than kMaxRuleBytes).
ql_core::Result<std::string> render_alert_rule(std::string_view template_name, std::string_view template_version,
                                               const TemplateSpec& spec, const Alert& alert,
                                               const std::vector<std::string>& carried_labels,
                                               std::size_t limit = kMaxRuleBytes);

}  // namespace de_dudu
