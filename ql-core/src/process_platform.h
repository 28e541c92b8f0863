#pragma once
// What the shared process code asks of the platform.
#include <string>
#include <string_view>
#include <vector>

namespace ql_core::detail {

// The process's environment as "NAME=value" entries, UTF-8.
std::vector<std::string> environment_entries();
// Variable names compare exactly on Linux and caselessly on Windows.
bool same_variable(std::string_view a, std::string_view b);
bool variable_starts_with(std::string_view name, std::string_view prefix);

// Ends the process with `status` at once: nothing of it runs on, no destructor, no library's
// farewell, whatever its other threads are doing.
[[noreturn]] void end_process_now(int status);

}  // namespace ql_core::detail
