#pragma once
// Module loggers. Each module logs under its own target ("quenlore_agent::service"); all
// targets share the process's sinks, which the console or service set-up installs. Until
// then nothing is written, so a command's standard output is never touched by logging.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace ql_core {

// The logger of a target, created on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Replaces the sinks of every logger (existing and future) and sets the default level.
// Per-target levels from a filter directive are applied by the caller afterwards.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

}  // namespace ql_core
