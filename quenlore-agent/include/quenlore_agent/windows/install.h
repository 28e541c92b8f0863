#pragma once
// `install` and `uninstall`: the program as a Windows service. Install copies the program to
// the install folder, protects the data directory, writes the enrollment token and
// agent.toml, can set up the automatic logon of the desktop user, then registers and starts
// the service; running it again upgrades in place. Uninstall undoes it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"
#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

// The waits of install and uninstall.
struct ServiceWaits {
  // Status queries while an old service stops, with a sleep after each.
  int stop_queries = 60;
  std::chrono::milliseconds stop_interval{500};
  // Attempts at copying the program, with a sleep between them.
  int copy_attempts = 40;
  std::chrono::milliseconds copy_interval{250};
  // How long install watches the service it started: one that stops within it (a certificate
  // file it cannot read, another runner on its state directory) fails the install. What makes
  // a service give up is all checked in its first moments.
  std::chrono::milliseconds start_watch{3000};
  std::chrono::milliseconds start_watch_interval{100};
};

ql_core::Status install_service(InstallArgs args, const ServiceWaits& waits = {});
ql_core::Status uninstall_service(bool purge, const ServiceWaits& waits = {});

// %ProgramFiles%\Quenlore: where the program is installed as quenlore-agent.exe.
std::filesystem::path install_dir();
// Whether both paths reach the same file or folder, links followed: by its identity, not its
// name, which Windows takes in any letter case.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The service's command line: the program's path, always quoted, and `service`.
std::string service_command_line(const std::filesystem::path& program);

// The app names of --desktop-apps: split at commas, trimmed, empty pieces dropped.
std::vector<std::string> split_app_list(std::string_view text);

// The message of the last error line of a service log text ("{time} error {target}: {message}"),
// or none.
std::optional<std::string> last_error_line(std::string_view log_text);

// agent.toml as install writes it.
std::string agent_toml_text(const InstallArgs& args, const std::filesystem::path& token_file,
                            const std::vector<std::string>& apps);

}  // namespace quenlore_agent
