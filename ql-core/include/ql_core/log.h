#pragma once
// Module loggers. Each module logs under its own target ("quenlore_agent::service"); all
// targets share the process's sinks, which the console or service set-up installs. Until
// then nothing is written, so a command's standard output is never touched by logging.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace ql_core {

// The logger of a target, created on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Replaces the sinks of every logger (existing and future) and sets the default level.
// Per-target levels from a filter directive are applied by the caller afterwards.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// The most of an outside text (a server's words) that one log line shows.
inline constexpr std::size_t kLogTextLimit = 1024;

// An outside text as log lines show it, in one form wherever it appears: at most `limit` of
// its bytes, cut at a character boundary and followed by "... ({n} bytes in all)"; NUL, tab,
// carriage return and line feed written \0 \t \r \n, the other control characters
// (U+0000..U+001F, U+007F..U+009F) \u{hex} in lower case, and bytes that are not UTF-8 \xNN.
// Nothing else is changed, so a line can neither be split nor coloured by what it quotes.
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);

// An outside name or word (a journey's name, a run's message) in double quotes as log lines
// quote them (ql_core::quoted), cut as log_text cuts: `"{at most limit bytes}"... ({n} bytes in all)`.
std::string log_quoted(std::string_view text, std::size_t limit = kLogTextLimit);

// A path named by a user or a configuration, as log lines and error messages show it: its
// UTF-8 form escaped as log_text escapes, whole (the system bounds a path's length).
std::string log_path(const std::filesystem::path& path);
// The same for a path already in UTF-8.
std::string log_path(const std::string& utf8_path);

}  // namespace ql_core
