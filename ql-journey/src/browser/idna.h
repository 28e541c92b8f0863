#pragma once
// The domain-to-ASCII step of the URL standard's host parsing (UTS #46, non-transitional,
// with the bidi and joiner checks; hyphens and DNS lengths unchecked, as browsers do), from
// the platform: ICU on Linux, the system's IdnToAscii on Windows.
#include <optional>
#include <string>

namespace ql_journey {

// The ASCII form of a UTF-8 domain name, or nothing when the name is not valid.
std::optional<std::string> uts46_to_ascii(const std::string& domain);

}  // namespace ql_journey
