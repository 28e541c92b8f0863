#pragma once
// Access rules of the files the agent keeps secrets in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ql_core/error.h"
#include "ql_core/process.h"

namespace ql_winapi {

// Creates a new file for writing that only the local system account, the Administrators group
// and the account the agent runs as may open. Fails when anything already exists at the path,
// a symbolic link included, so nothing that was prepared there beforehand is ever written
// through. The error is the system's message.
ql_core::Result<ql_core::UniqueFd> create_owner_only_file(const std::filesystem::path& path);

// A security descriptor read from its SDDL text (ConvertStringSecurityDescriptorToSecurityDescriptorW,
// revision 1); a malformed text fails with 1338.
struct SecurityDescriptor {
  std::string sddl;
};
ql_core::Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl);

// Puts the descriptor's DACL on a file or folder, protected from inheritance
// (SetNamedSecurityInfoW, SE_FILE_OBJECT, DACL | PROTECTED_DACL); owner, group and SACL stay.
ql_core::Status protect_file_dacl(const std::filesystem::path& path, const SecurityDescriptor& descriptor);
// The DACL last put on the path, as SDDL; absent when none was.
std::optional<std::string> file_dacl(const std::filesystem::path& path);

}  // namespace ql_winapi
