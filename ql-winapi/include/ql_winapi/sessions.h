#pragma once
// Sessions, accounts and processes started under another account.
//
// Only what the browser launch needs is here so far: telling whether the agent runs as
// LocalSystem, the LocalService account's temporary folder, and starting a program as
// LocalService with its three standard streams on pipes held by the agent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"
#include "ql_core/process.h"

namespace ql_winapi {

// A process started under another account, with the agent's ends of its three pipes. The
// caller owns everything: dropping the process handle kills a process still running.
struct SpawnedProcess {
  ql_core::ChildProcess process;
  ql_core::UniqueFd stdin_pipe;   // write end of the child's standard input
  ql_core::UniqueFd stdout_pipe;  // read end of its standard output
  ql_core::UniqueFd stderr_pipe;  // read end of its standard error
};

// Starts `program` with `args` as the LocalService account (service logon, no desktop). The
// error carries the system's reason.
ql_core::Result<SpawnedProcess> spawn_as_local_service(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);

// The LocalService account's temporary folder: %SystemRoot% (else the Windows folder) joined
// with ServiceProfiles\LocalService\AppData\Local\Temp. Nothing is checked or created.
std::filesystem::path local_service_temp_dir();

// The same rule given the value of SystemRoot and the Windows folder to use without it.
std::filesystem::path local_service_temp_dir_for(const std::optional<std::string>& system_root,
                                                 const std::filesystem::path& default_windows);

// Whether the agent runs as LocalSystem: USERPROFILE (ASCII letters folded) ends with
// "\system32\config\systemprofile".
bool is_system_profile();
bool is_system_profile_value(const std::optional<std::string>& user_profile);

}  // namespace ql_winapi
