#pragma once
// The registry: string values (REG_SZ) under keys of HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
#include <optional>
#include <string>
#include <string_view>

#include "ql_core/error.h"

namespace ql_winapi {

enum class RegistryRoot { LocalMachine, CurrentUser };

// Creates or replaces a REG_SZ value, creating the key when missing (RegSetKeyValueW). Writing
// under HKEY_LOCAL_MACHINE needs an elevated process (else 5). A failure changes nothing.
ql_core::Status set_string_value(RegistryRoot root, std::string_view key, std::string_view name,
                                 std::string_view text);
// Removes a value (RegDeleteKeyValueW); 2 when the key or value does not exist.
ql_core::Status delete_value(RegistryRoot root, std::string_view key, std::string_view name);
// A REG_SZ value's text; absent when the key or the value does not exist.
ql_core::Result<std::optional<std::string>> string_value(RegistryRoot root, std::string_view key,
                                                         std::string_view name);

}  // namespace ql_winapi
