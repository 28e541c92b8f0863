#pragma once
// Access rules of the files the agent keeps secrets in.
#include <filesystem>

#include "ql_core/error.h"
#include "ql_core/process.h"

namespace ql_winapi {

// Creates a new file for writing that only the local system account, the Administrators group
// and the account the agent runs as may open. Fails when anything already exists at the path,
// a symbolic link included, so nothing that was prepared there beforehand is ever written
// through. The error is the system's message.
ql_core::Result<ql_core::UniqueFd> create_owner_only_file(const std::filesystem::path& path);

}  // namespace ql_winapi
