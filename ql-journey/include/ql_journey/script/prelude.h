#pragma once
// The JavaScript that builds the script's API (app, print, console) on top of the single host
// function; evaluated once per run before the journey's script.
#include <string_view>

namespace ql_journey {

// Evaluated as a strict global script; it takes the global __ql, wraps it and deletes it.
extern const std::string_view kPrelude;

}  // namespace ql_journey
