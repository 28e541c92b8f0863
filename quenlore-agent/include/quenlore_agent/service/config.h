#pragma once
// The runner's settings: agent.toml, the options of `run` and their environment twins,
// merged and validated into one ServiceConfig before anything starts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ql_core/error.h"
#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

// The content of agent.toml; every key optional.
struct FileConfig {
  std::optional<std::string> server_url;
  std::optional<std::string> enrollment_token;
  std::optional<std::filesystem::path> enrollment_token_file;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> chromium;
  std::vector<std::string> chromium_args;
  std::optional<bool> no_sandbox;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<bool> explore;
  std::optional<std::uint32_t> explore_sessions;
  std::optional<std::string> desktop_user;
  std::vector<std::string> desktop_apps;
  std::vector<std::string> keys;  // the keys the file sets, in its order
  bool operator==(const FileConfig&) const = default;
};

// How agent.toml was saved: UTF-8 (with a byte-order mark or without), or UTF-16 with its mark.
enum class SavedAs { utf8, utf16_le, utf16_be };

// An enrollment token that was given but cannot be used, and why (never the token itself).
struct TokenProblem {
  std::string reason;
  bool file_missing = false;  // the token file is not there
  bool empty = false;         // the token file holds no token: none is configured, and it is named
  bool operator==(const TokenProblem&) const = default;
};

struct ServiceConfig {
  std::string server_url;                       // "http://" or "https://"
  std::optional<std::string> enrollment_token;  // never empty, no surrounding blanks, no control character
  // Only an enrollment uses the token: the start refuses this when there is no identity to
  // resume, and an enrolled runner goes on without it.
  std::optional<TokenProblem> enrollment_token_problem;
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> chromium;
  std::vector<std::string> chromium_args;
  bool no_sandbox = false;
  std::uint32_t concurrency = 2;  // at least 1
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
  std::uint32_t explore_sessions = 0;       // 0: exploration is off
  std::optional<std::string> desktop_user;  // never blank
  std::vector<std::string> desktop_apps;
  bool operator==(const ServiceConfig&) const = default;
};

// %ProgramData%\quenlore-agent.
std::filesystem::path default_data_dir();
// %ProgramData%\quenlore-agent\agent.toml.
std::filesystem::path default_config_path();

// The configuration and the token file are a few lines each: this leaves room for any comment
// and keeps a device or a runaway file from being read whole.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// The file's text, UTF-8 (a file saved as UTF-16 with its byte-order mark is decoded), and how it
// was saved when asked; errors are "{path}: {reason}".
ql_core::Result<std::string> read_config_text(const std::filesystem::path& path, SavedAs* saved = nullptr);
// The file as a FileConfig; errors are "{path}: {reason}", TOML errors with line, column and
// the offending line.
ql_core::Result<FileConfig> read_config_file(const std::filesystem::path& path);
// The same for a text already read; `path` only names it in errors.
ql_core::Result<FileConfig> parse_config_text(const std::string& text,
                                              const std::filesystem::path& path);
// Only the state folder the file names, whatever its other keys hold (a purge must know where
// the runner's files lie, also of a file the service refuses); errors as read_config_file's.
ql_core::Result<std::optional<std::filesystem::path>> read_config_state_dir(const std::filesystem::path& path);

// Merges the file with the options (`args.config` is not looked at) and validates the result.
ql_core::Result<ServiceConfig> validate_config(FileConfig file, RunArgs args);

// `run`: the file named by --config, else the default file when it exists, and the options.
ql_core::Result<ServiceConfig> load_run_config(RunArgs args);
// The Windows service and install: the file alone (the default path when none is given),
// which must exist.
ql_core::Result<ServiceConfig> load_config_file(const std::optional<std::filesystem::path>& path);

}  // namespace quenlore_agent
