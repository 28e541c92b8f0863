// The simulated computer's accounts: LocalService is the current user here, and its
// folders lie under the simulation's root.
#include <cstdlib>

#include "ql_winapi/sessions.h"

namespace ql_winapi {

namespace {

// The simulated computer's folder: QUENLORE_WINAPI_ROOT, else a folder in the user's data
// directory.
std::filesystem::path sim_root() {
  if (const char* root = std::getenv("QUENLORE_WINAPI_ROOT"); root && *root) return root;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return std::filesystem::path(data) / "quenlore-winapi";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "quenlore-winapi";
  return std::filesystem::temp_directory_path() / "quenlore-winapi";
}

}  // namespace

std::filesystem::path local_service_temp_dir() {
  const char* root = std::getenv("SystemRoot");
  return local_service_temp_dir_for(root ? std::optional<std::string>(root) : std::nullopt,
                                    sim_root() / "Windows");
}

ql_core::Result<SpawnedProcess> spawn_as_local_service(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  ql_core::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // A service account gets its own default environment, never the agent's settings.
  spec.env = ql_core::environment_without({}, {"QUENLORE_"});
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  spec.new_process_group = true;
  auto child = ql_core::spawn(spec);
  if (!child) return std::unexpected(child.error());
  SpawnedProcess out;
  out.stdin_pipe = child->take_stdin();
  out.stdout_pipe = child->take_stdout();
  out.stderr_pipe = child->take_stderr();
  out.process = std::move(*child);
  return out;
}

}  // namespace ql_winapi
