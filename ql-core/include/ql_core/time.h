#pragma once
#include <chrono>
#include <string>

namespace ql_core {

// UTC in RFC 3339 form with "Z": "2026-12-14T08:00:00Z". A fraction is written only when not
// zero, with 3, 6 or 9 digits (the fewest that are exact): "…:00.120Z", "…:00.000001Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace ql_core
