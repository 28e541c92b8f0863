#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_core/os_error.h"
#include "ql_core/process.h"
#include "ql_winapi/files.h"
#include "ql_winapi/sessions.h"
#include "quenlore_agent/service/config.h"
#include "quenlore_agent/service/state.h"
#include "quenlore_agent/windows/autologon.h"
#include "quenlore_agent/windows/install.h"
#include "quenlore_agent/windows/winsvc.h"
#include "windows/program_files.h"
#include "windows/steps.h"

namespace quenlore_agent {

using namespace windows_steps;

namespace {

namespace fs = std::filesystem;

// What a purge of the runner's files in a state folder of agent.toml's own left, and why.
struct StatePurge {
  std::vector<ql_winapi::Leftover> left;
  std::optional<fs::path> relative;    // a state folder agent.toml names by a relative path
  std::optional<std::string> unknown;  // the line that says agent.toml could not be read for one
  // agent.toml stays when it may be the only record of where the runner's token lies.
  bool keeps_toml() const { return relative || unknown; }
};

// The state folder agent.toml names, when it is another than the data folder: the service kept
// its identity, its applied configuration, its lock and its logs there.
std::optional<fs::path> own_state_dir(const fs::path& data, StatePurge& purge) {
  const auto toml = data / "agent.toml";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(toml, ec))) return std::nullopt;
  // A wrong value of another key leaves the state folder known.
  auto config = read_config_state_dir(toml);
  if (!config) {
    purge.unknown = "cannot tell whether agent.toml names a state folder of its own: " + config.error().message();
    return std::nullopt;
  }
  if (!*config) return std::nullopt;
  const auto& dir = **config;
  // The service's working folder is not this command's: a relative path would name another.
  if (!dir.is_absolute()) {
    purge.relative = dir;
    return std::nullopt;
  }
  // The data folder, however it is spelt.
  if (same_file(dir, data) || !fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
  // As install's closing lines named it.
  return as_system_writes(dir);
}

// The files a runner writes in its state folder (state.json, the runner's credentials, and its
// temporary copy first), then the folders they lie in.
const std::vector<fs::path> kStateCredentials = {"state.json", "state.json.tmp"};
const std::vector<fs::path> kStateFiles = {
    "config.json", "config.json.tmp", std::string(kStateLockFile), std::string(kStateProbeFile),
    std::string(kStateProbeFile) + ".tmp", fs::path("logs") / "agent.log", fs::path("logs") / "agent.log.1"};

// Removes the runner's own files in its state folder and the folder when nothing else is left in
// it, never anything the runner did not write (a folder where one of its files belongs is not its
// own): whether the folder went.
bool purge_state_dir(const fs::path& dir, StatePurge& purge) {
  const auto remove = [&](const fs::path& path, bool folder) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status) || fs::is_directory(status) != folder) return;
    // A folder goes only when it is empty, which is no failure of the purge when it is not.
    if (folder && !fs::is_empty(path, ec)) return;
    if (auto removed = ql_winapi::remove_one(path); !removed) purge.left.push_back({path, removed.error().message()});
  };
  for (const auto& name : kStateCredentials) remove(dir / name, false);
  for (const auto& name : kStateFiles) remove(dir / name, false);
  remove(dir / "logs", true);
  remove(dir, true);
  std::error_code ec;
  return !fs::exists(fs::symlink_status(dir, ec));
}

// Removes what `dir` holds but `kept` (however it is spelt), as remove_tree does; `dir` stays.
std::vector<ql_winapi::Leftover> remove_all_but(const fs::path& dir, const fs::path& kept) {
  std::vector<ql_winapi::Leftover> left;
  std::vector<fs::path> inside;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!same_file(it->path(), kept)) inside.push_back(it->path());
  if (ec) left.push_back({dir, ql_core::error_code_text(ec)});
  for (const auto& path : inside) {
    auto below = ql_winapi::remove_tree(path);
    left.insert(left.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return left;
}

}  // namespace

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
    if (auto stopped = stop_and_wait(*service, waits, false); !stopped) return std::unexpected(stopped.error());
    if (auto deleted = ql_winapi::delete_service(*service); !deleted)
      return std::unexpected(winapi_error(deleted.error()));
    std::printf("removed the service %s\n", name.c_str());
  }
  std::fflush(stdout);

  const auto program = install_dir() / "quenlore-agent.exe";
  std::error_code ec;
  // A copy an install cut short left beside the program goes with it.
  auto cut_short = program;
  cut_short += ".tmp";
  if (std::filesystem::exists(std::filesystem::symlink_status(cut_short, ec)) && ql_winapi::remove_one(cut_short) &&
      !std::filesystem::exists(std::filesystem::symlink_status(program, ec)))
    std::filesystem::remove(program.parent_path(), ec);  // only when empty
  if (std::filesystem::exists(std::filesystem::symlink_status(program, ec))) {
    auto self = own_program();
    if (!self) return std::unexpected(self.error());
    if (same_file(*self, program)) {
      // Windows lets no one delete a program while it runs.
      std::printf("kept %s: it is the program running this uninstall (delete it once this command has ended)\n",
                  ql_core::path_to_utf8(program).c_str());
      std::fflush(stdout);
    } else {
      // Read-only too (an install from a read-only copy by an earlier version, or by hand).
      if (auto removed = ql_winapi::remove_one(program); !removed)
        return ql_core::failf("{}: {}", ql_core::log_path(program), removed.error().message());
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
    // A state folder agent.toml names is found before agent.toml goes.
    StatePurge state;
    const auto state_dir = own_state_dir(data, state);
    // The runner's credentials go first, whatever else may stay; the removals after name what
    // stayed, of them too.
    for (const char* secret : {"state.json", "state.json.tmp", "enrollment-token"}) (void)ql_winapi::remove_tree(data / secret);
    if (state_dir)
      for (const auto& secret : kStateCredentials) (void)ql_winapi::remove_one(*state_dir / secret);
    if (state_dir) {
      if (purge_state_dir(*state_dir, state))
        std::printf("removed %s\n", ql_core::path_to_utf8(*state_dir).c_str());
      else if (state.left.empty())
        std::printf("removed the runner's files from %s (it holds other files, so it stays)\n",
                    ql_core::path_to_utf8(*state_dir).c_str());
      std::fflush(stdout);
    }
    const auto toml = data / "agent.toml";
    const auto left = state.keeps_toml() ? remove_all_but(data, toml) : ql_winapi::remove_tree(data);
    for (const auto& l : state.left)
      std::fprintf(stderr, "cannot remove %s: %s\n", ql_core::log_path(l.path).c_str(), l.reason.c_str());
    for (const auto& l : left)
      std::fprintf(stderr, "cannot remove %s: %s\n", ql_core::log_path(l.path).c_str(), l.reason.c_str());
    if (state.unknown)
      std::fprintf(stderr, "%s\nkept %s: a state folder it names may still hold the runner's state.json and token\n",
                   state.unknown->c_str(), ql_core::log_path(toml).c_str());
    if (state.relative) {
      const auto dir = ql_core::log_path(*state.relative);
      std::fprintf(stderr,
                   "cannot purge the state folder %s that %s names: not an absolute path (remove the runner's files "
                   "there by hand)\nkept %s: it names the state folder %s, where the runner's state.json and token "
                   "may still lie\n",
                   dir.c_str(), ql_core::log_path(toml).c_str(), ql_core::log_path(toml).c_str(), dir.c_str());
    }
    if (!left.empty())
      return ql_core::failf("{} was removed only in part (what stayed is named above)", ql_core::log_path(data));
    if (!state.keeps_toml()) {
      std::printf("removed %s\n", ql_core::path_to_utf8(data).c_str());
      std::fflush(stdout);
    }
    if (!state.left.empty())
      return ql_core::failf("the runner's files in {} were removed only in part (what stayed is named above)",
                            ql_core::log_path(*state_dir));
    if (state.relative) return ql_core::fail("the runner's state folder was not purged (the reason is above)");
    // A state folder it may name keeps the runner's token: no success while that is unknown.
    if (state.unknown)
      return ql_core::fail("a state folder agent.toml may have named was not purged (the reason is above)");
  } else {
    std::printf("kept %s (--purge removes the enrollment, config and logs)\n", ql_core::path_to_utf8(data).c_str());
    // The runner's identity may lie in a state folder of its own, which stays too.
    StatePurge state;
    if (const auto dir = own_state_dir(data, state))
      std::printf("kept %s, the state folder agent.toml names (--purge removes the runner's files there)\n",
                  ql_core::path_to_utf8(*dir).c_str());
    else if (state.relative)
      std::printf("kept %s, the state folder agent.toml names (relative to the service's working folder)\n",
                  ql_core::path_to_utf8(*state.relative).c_str());
  }
  std::fflush(stdout);
  return {};
}

}  // namespace quenlore_agent
