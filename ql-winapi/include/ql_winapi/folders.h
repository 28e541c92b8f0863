#pragma once
// Well-known folders of the computer.
#include <filesystem>

namespace ql_winapi {

// The ProgramData folder: the ProgramData environment variable when set and not empty, else
// C:\ProgramData (on the simulated computer, the folder ProgramData under its root).
std::filesystem::path program_data_dir();
// The same for ProgramFiles and C:\Program Files (the folder "Program Files" under the root).
std::filesystem::path program_files_dir();

}  // namespace ql_winapi
