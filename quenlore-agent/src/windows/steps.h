#pragma once
// Steps install and uninstall share.
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ql_core/error.h"
#include "ql_winapi/services.h"
#include "quenlore_agent/windows/install.h"

namespace quenlore_agent::windows_steps {

// A failed file operation: the system's text and code.
ql_core::Error io_error(int code);
ql_core::Error io_error(const std::error_code& ec);
// A failed service-manager call: "IO error in winapi call" caused by the system's error.
ql_core::Error winapi_error(ql_core::Error cause);

// An elevated process, else the error `message`.
ql_core::Status require_elevation(std::string_view message);

// Unless stopped: asks the service to stop and queries until it is (or a query fails), at
// most waits.stop_queries times. A failing first query is an error; otherwise whether it was
// asked to stop.
ql_core::Result<bool> stop_and_wait(const ql_winapi::ServiceHandle& service, const ServiceWaits& waits,
                              bool announce);

// What install switched on for the desktop user's automatic logon, kept in the data
// directory: uninstall undoes exactly that.
inline constexpr std::string_view kAutologonRecord = "autologon.json";
struct AutologonRecord {
  bool turned_on = false;  // AutoAdminLogon was not on before install set it
  bool password = false;   // install stored the password
};
// The record in `data`; none (or an unreadable one) is all false.
AutologonRecord read_autologon_record(const std::filesystem::path& data);
std::string autologon_record_text(const AutologonRecord& record);
// The record in `data`; without one (an install from before it), what that install must have
// switched on, judged from agent.toml, the Winlogon values and the LSA store.
AutologonRecord autologon_record_of(const std::filesystem::path& data);

// A folder as the system writes it, however agent.toml spells it: its own separators
// ("c:/Users/x" as "c:\Users\x" on Windows), doubled ones and "." left out.
std::filesystem::path as_system_writes(const std::filesystem::path& path);

// The running program's own path.
ql_core::Result<std::filesystem::path> own_program();

}  // namespace quenlore_agent::windows_steps
