#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ql_core/file.h"
#include "ql_core/log.h"

#include "ql_core/process.h"
#include "ql_winapi/files.h"
#include "ql_winapi/sessions.h"
#include "quenlore_agent/service/config.h"
#include "quenlore_agent/windows/autologon.h"
#include "quenlore_agent/windows/install.h"
#include "quenlore_agent/windows/winsvc.h"
#include "windows/program_files.h"
#include "windows/steps.h"

namespace quenlore_agent {

using namespace windows_steps;

ql_core::Status uninstall_service(bool purge, const ServiceWaits& waits) {
  if (auto ok = require_elevation("run uninstall from an elevated prompt (Run as administrator)"); !ok) return ok;
  const auto data = default_data_dir();
  // Deleting a relative path would delete whatever the current folder holds there.
  if (purge && !data.is_absolute())
    return ql_core::failf("--purge deletes only an absolute data directory, not {}", ql_core::log_path(data));
  const std::string name(kServiceName);

  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  if (!manager) return std::unexpected(winapi_error(manager.error()));
  auto service = ql_winapi::open_service(
      *manager, kServiceName, ql_winapi::kDelete | ql_winapi::kServiceStop | ql_winapi::kServiceQueryStatus);
  if (!service) {
    std::printf("the service %s is not installed\n", name.c_str());
  } else {
    if (auto stopped = stop_and_wait(*service, waits, false); !stopped) return stopped;
    if (auto deleted = ql_winapi::delete_service(*service); !deleted)
      return std::unexpected(winapi_error(deleted.error()));
    std::printf("removed the service %s\n", name.c_str());
  }
  std::fflush(stdout);

  const auto program = install_dir() / "quenlore-agent.exe";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(program, ec))) {
    auto self = own_program();
    if (!self) return std::unexpected(self.error());
    if (!same_file(*self, program)) {
      if (!std::filesystem::remove(program, ec)) return std::unexpected(io_error(ec));
      std::filesystem::remove(program.parent_path(), ec);  // only when empty
    }
  }

  // Only what install recorded it switched on is undone: an automatic logon set up apart stays.
  if (!ql_core::environment_variable("QUENLORE_KEEP_AUTOLOGON")) {
    const auto record = autologon_record_of(data);
    if (record.turned_on) {
      if (auto ok = set_winlogon_value("AutoAdminLogon", "0"); !ok) return ok;
    }
    if (record.password) (void)store_autologon_password(std::nullopt);
    std::filesystem::remove(data / kAutologonRecord, ec);
    if (record.turned_on) {
      std::printf("autologon is off\n");
      std::fflush(stdout);
    }
  }

  if (purge) {
    const auto temp = ql_winapi::local_service_temp_dir();
    if (auto removed = remove_service_profiles(temp))
      std::printf("removed %zu browser profiles from %s\n", removed, ql_core::path_to_utf8(temp).c_str());
    if (!std::filesystem::exists(std::filesystem::symlink_status(data, ec))) return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    // The runner's credentials go first, whatever else may stay; the whole folder's removal
    // then names what stayed, of them too.
    for (const char* secret : {"state.json", "enrollment-token"}) (void)ql_winapi::remove_tree(data / secret);
    const auto left = ql_winapi::remove_tree(data);
    if (!left.empty()) {
      for (const auto& l : left)
        std::fprintf(stderr, "cannot remove %s: %s\n", ql_core::log_path(l.path).c_str(), l.reason.c_str());
      return ql_core::failf("{} was removed only in part (what stayed is named above)", ql_core::log_path(data));
    }
    std::printf("removed %s\n", ql_core::path_to_utf8(data).c_str());
  } else {
    std::printf("kept %s (--purge removes the enrollment, config and logs)\n", ql_core::path_to_utf8(data).c_str());
  }
  std::fflush(stdout);
  return {};
}

}  // namespace quenlore_agent
