#pragma once
// The system's side of removing files (files.h): what a path is, and removing one entry.
#include <filesystem>

#include "ql_core/error.h"

namespace ql_winapi::files_platform {

// A folder is one to look into; a link or junction to a folder is `other`, never followed.
enum class EntryKind { missing, folder, other };
EntryKind entry_kind(const std::filesystem::path& path);

// Removes a file, a link or an empty folder as the system does: one marked read-only is refused
// (access denied), whatever the caller's rights.
ql_core::Status remove_entry(const std::filesystem::path& path);

// Whether two names in their lexically normal form are one to the system: on Windows in any
// letter case.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ql_winapi::files_platform
