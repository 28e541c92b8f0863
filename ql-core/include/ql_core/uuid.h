#pragma once
// Random (version 4) identifiers.
#include <string>
#include <string_view>

namespace ql_core {

// A fresh random identifier, hyphenated lower case ("3f2b...-....-4...-[89ab]...-...").
std::string new_uuid_v4();

// True for the hyphenated 8-4-4-4-12 hex form (either case, any version).
bool is_uuid(std::string_view text);

}  // namespace ql_core
