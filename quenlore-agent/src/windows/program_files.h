#pragma once
// The file calls of install and uninstall that differ by platform: reading a secret from a
// file, wiping a secret's bytes, sweeping the service's browser profiles.
#include <cstddef>
#include <filesystem>

#include "ql_core/error.h"
#include "quenlore_agent/windows/autologon.h"

namespace quenlore_agent::windows_steps {

// The whole file into a buffer sized once, so no copy of the secret is left behind in a
// buffer given up while growing. The error is the system's text and code.
ql_core::Result<SecretText> read_secret_file(const std::filesystem::path& path);

// Removes the profile folders the service's browsers left in the service account's Temp
// (versions before the owner lock left one per start). Only the agent's own: its prefix, a real
// folder owned by that account, no link followed, none whose owner lock a live process holds.
// Returns how many went.
std::size_t remove_service_profiles(const std::filesystem::path& temp);

// Zeroes the bytes in a way the optimiser keeps.
void wipe_bytes(char* bytes, std::size_t size);

}  // namespace quenlore_agent::windows_steps
