#pragma once
// Whole-file reads with the system's own message on failure.
#include <filesystem>
#include <string>

#include "ql_core/error.h"

namespace quenlore_agent::service_files {

// The file's bytes; the error is the system's message alone (the caller names the path). A
// missing file or folder on the path sets `missing` when given.
ql_core::Result<std::string> read_whole_file(const std::filesystem::path& path,
                                             bool* missing = nullptr);

}  // namespace quenlore_agent::service_files
