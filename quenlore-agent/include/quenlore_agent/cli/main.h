#pragma once
// The process entry: builds the runtime, parses the command line, sets up console logging
// for the chosen command and runs it; every path ends the process with its exit status.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/common.h>

#include "ql_core/error.h"
#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

// Called by main(); never returns normally.
int process_entry(int argc, char** argv);

// The argument strings as main() got them (empty before process_entry), for a command to
// blank a secret the process table would otherwise show.
std::span<char* const> process_arguments();

// The asynchronous main body: parses `args` (without the program name), dispatches and ends
// the process; never completes.
boost::asio::awaitable<void> run_main(std::vector<std::string> args);

// A log level filter: a level for every target, with exceptions for named targets.
struct LogFilter {
  spdlog::level::level_enum level = spdlog::level::info;
  std::unordered_map<std::string, spdlog::level::level_enum> targets;
  bool operator==(const LogFilter&) const = default;
};

// Reads a filter in the SPDLOG_LEVEL form: comma-separated items, each a level ("debug") or
// a target and its level ("quenlore_agent::service=debug"). Without a bare level the
// targets not named get `fallback`. Nullopt when any item is not of that form.
std::optional<LogFilter> parse_log_filter(std::string_view text, spdlog::level::level_enum fallback);

// The filter console logging uses: SPDLOG_LEVEL (given here as read from the environment,
// nullopt when unset) when it is valid UTF-8 and parses, else `default_directive` alone.
LogFilter console_log_filter(std::string_view default_directive, const std::optional<std::string>& env_value);

// Makes `sinks` the process's log output, filtered by `filter`.
void install_log_filter(std::vector<spdlog::sink_ptr> sinks, const LogFilter& filter);

// Installs the process's console logging: every event as one line on standard error, with
// colour when standard error is a terminal (or console) and NO_COLOR is not set non-empty. At
// most once per process.
void init_console_logging(std::string_view default_directive);

// The directive a command's console logging starts from ("info" or "warn"); nullopt for the
// commands that do not log to the console.
std::optional<std::string_view> log_default_for(const Commands& command);

// The command's name as typed ("journey run", "desktop-worker").
std::string command_name(const Commands& command);

// The two console error lines: "error: " and the message alone, or the message with its causes.
void print_error_short(const ql_core::Error& error);
void print_error_chained(const ql_core::Error& error);

}  // namespace quenlore_agent
