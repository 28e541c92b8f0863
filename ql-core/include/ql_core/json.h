#pragma once
// JSON text output that never throws: invalid UTF-8 in strings is written as U+FFFD.
// nlohmann::json keeps object members in byte order of their names; ordered_json keeps the
// order they were inserted in. Floating-point numbers are written in their shortest form that
// reads back to the same value.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ql_core {

// Compact: no spaces at all ({"a":1,"b":[true,null]}).
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// Pretty: two-space indent, "key": value, empty containers as [] and {}.
std::string json_pretty(const nlohmann::json& value);
std::string json_pretty(const nlohmann::ordered_json& value);

// The compact text of a value, or of one string, added to the end of `out`: for lines built
// piece by piece in one buffer.
void append_json_text(std::string& out, const nlohmann::json& value);
void append_json_string(std::string& out, std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (valid input comes back as is).
std::string valid_utf8(std::string_view text);

}  // namespace ql_core
