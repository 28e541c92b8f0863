#pragma once
// Processes as tests look for them: those a program left behind, or a child to signal.
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace ql_test {

// The live processes whose parent is `parent` and whose command line holds `part`.
std::vector<pid_t> children_running(pid_t parent, std::string_view part);
// The same among every process below `root` (its children, theirs, and so on).
std::vector<pid_t> descendants_running(pid_t root, std::string_view part);

}  // namespace ql_test
