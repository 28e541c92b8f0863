#pragma once
// The desktop element query of the worker's find request: seven optional texts, absent
// fields left out on the wire.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ql_core/selector.h"

namespace ql_desktop {

// The same seven fields as a journey selector's desktop form.
using Query = ql_core::Selector::Query;

nlohmann::json query_json(const Query& q);
// Reads the wire form: an object whose known members are texts or null; the error names the
// offending member.
std::expected<Query, std::string> query_from_json(const nlohmann::json& v);

// A journey selector as the desktop finds elements: { role, name } keeps role and name,
// { text } keeps text, the desktop form keeps its fields; the browser forms are refused with
// "{} is a browser selector; desktop journeys select by ...".
std::expected<Query, std::string> query_from_selector(const ql_core::Selector& s);

}  // namespace ql_desktop
