#pragma once
// Commands that act on this computer alone: `journey run`, `desktop apps`, `desktop inspect`.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "de_dudu/check.h"
#include "ql_core/error.h"
#include "ql_core/types.h"
#include "ql_journey/run/control.h"
#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

// Each yields the command's exit status.
boost::asio::awaitable<int> journey_run_command(JourneyRunArgs args);
boost::asio::awaitable<int> desktop_apps_command(DesktopAppsArgs args);
boost::asio::awaitable<int> desktop_inspect_command(DesktopInspectArgs args);

// An environment variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process's own environment.
std::optional<std::string> process_env(const std::string& name);

// Reads and checks a journey file as the platform would (under "journeys/<file name>"),
// checks its script and resolves its secrets; the runnable journey, or every problem found
// at the first stage that found any, unprefixed. Secret values never appear in problems.
std::expected<ql_journey::JourneyEntry, std::vector<std::string>> prepare_local_journey(
    const std::filesystem::path& file, const std::optional<std::filesystem::path>& secrets,
    const EnvLookup& env = process_env);

// One console line per diagnostic, in the checker's order.
std::vector<std::string> render_diagnostic_lines(const std::vector<de_dudu::Diagnostic>& diagnostics);

// Writes each evidence item as a file named by its part, then "result.json" (the record,
// pretty, and one line feed) into `dir`, creating it and its parents. The first failure ends
// it; a part that is not a plain file name is one.
ql_core::Status write_local_result(const std::filesystem::path& dir, const ql_core::RunRecord& record);

// The summary printed after a run: head line, one line per step, message, output. Texts
// from outside have their control characters escaped.
std::string run_summary(const ql_core::RunRecord& record, const ql_journey::JourneyEntry& journey);

}  // namespace quenlore_agent
