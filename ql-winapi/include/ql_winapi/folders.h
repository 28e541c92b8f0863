#pragma once
// Well-known folders of the computer.
#include <filesystem>

namespace ql_winapi {

// The ProgramData folder: the ProgramData environment variable, else C:\ProgramData (on the
// simulated computer, the folder ProgramData under its root).
std::filesystem::path program_data_dir();

}  // namespace ql_winapi
