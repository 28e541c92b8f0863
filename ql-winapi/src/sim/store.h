#pragma once
// The simulated computer's state files: JSON under the root, each changed under an exclusive
// lock held from read to write (installer, service and uninstaller are separate processes) and
// replaced atomically, so a reader never sees half a file.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"

namespace ql_winapi::sim {

// Reads `name` under the root (an object; missing or unreadable gives an empty object), lets
// `change` work on it under the file's lock and, when it answers true, writes it back. The
// lock is an flock on "{name}.lock" beside it. `mode` is the file's permission bits.
ql_core::Status update_file(const std::string& name, const std::function<bool(nlohmann::json&)>& change,
                            unsigned mode = 0644);
// The file's content under its lock (an empty object when missing).
nlohmann::json read_file(const std::string& name);

// computer.json: how the simulated computer is set up.
//   "elevated": the process token is elevated (false when absent)
//   "system_environment": {NAME: value} that services get besides their own variables
//   "restart_delay_ms": when set, replaces the delay of every restart failure action
nlohmann::json computer_settings();

// The text with ASCII letters lower-cased: how Windows compares names (keys, services, accounts).
std::string ascii_folded(std::string_view text);

}  // namespace ql_winapi::sim
