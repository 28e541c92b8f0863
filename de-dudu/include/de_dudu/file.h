#pragma once
// Instance keys and the key paths of merge directives.
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"
#include "ql_core/spec_types.h"

namespace de_dudu {

// A dotted key path: one or more segments; a segment is empty only when written quoted.
using KeyPath = std::vector<std::string>;

// Splits "a.\"b.c\".d" into its segments. A quoted segment runs to the next unescaped double
// quote, a backslash taking the next character as it is.
ql_core::Result<KeyPath> split_key_path(std::string_view text);

// A key path as documents write it: plain segments as they are, others quoted.
std::string key_path_text(const KeyPath& path);

// Whether `key` names an instance of a section the agent kind has, in that section's form
// ("inputs.cpu", "outputs.influxdb.main", "settings.agent", ...).
ql_core::Status check_instance_key(ql_core::AgentKind kind, std::string_view key);

}  // namespace de_dudu
