#pragma once
// Where the simulated computer keeps its state.
#include <filesystem>

namespace ql_winapi::sim {

// QUENLORE_WINAPI_ROOT, else a folder in the user's data directory.
std::filesystem::path root();

}  // namespace ql_winapi::sim
