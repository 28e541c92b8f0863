#pragma once
// The desktop element query of the worker's find request: seven optional texts. Its wire
// form is written and read with the request line (protocol.h).
#include <expected>
#include <optional>
#include <string>

#include "ql_core/selector.h"

namespace ql_desktop {

// The same seven fields as a journey selector's desktop form.
using Query = ql_core::Selector::Query;

// A journey selector as the desktop finds elements: { role, name } keeps role and name,
// { text } keeps text, the desktop form keeps its fields; the browser forms are refused with
// "{} is a browser selector; desktop journeys select by ...".
std::expected<Query, std::string> query_from_selector(const ql_core::Selector& s);

}  // namespace ql_desktop
