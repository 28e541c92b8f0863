#pragma once
// The state directory: the runner's identity (state.json) and the configuration it last
// applied (config.json). Every write goes through write_atomically, so a crash leaves each
// file whole, old or new; the files are readable by their owner only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ql_core/error.h"
#include "ql_core/process.h"
#include "quenlore_agent/service/client.h"

namespace quenlore_agent {

struct State {
  std::string server_url;  // the server the identity belongs to
  std::string instance_id;
  std::string token;  // the runner token: a credential
  bool operator==(const State&) const = default;
};

// Stores `bytes` at `target` durably and owner-only (ql_core::write_file_atomic: a leftover
// "{target}.tmp" is removed, never followed). On failure the target keeps its content and no
// temporary file stays; the error is the system's message.
ql_core::Status write_atomically(const std::filesystem::path& target, std::string_view bytes);

// No state when state.json (or its folder) does not exist; errors are "{path}: {reason}" with
// the line and column of a fault.
ql_core::Result<std::optional<State>> read_state(const std::filesystem::path& state_dir);
// Creates the folder chain and writes state.json; the error is the system's message alone.
ql_core::Status write_state(const std::filesystem::path& state_dir, const State& state);

// The configuration last applied. `server_url` names the server that served it; a file
// written before the member existed has none.
struct Applied {
  std::string artifact;
  QuenloreAgentConfig config;  // without secret values
  std::optional<std::string> server_url;
};

// Nothing applied when config.json (or its folder) does not exist; errors as read_state's.
// The configuration read back has no secrets.
ql_core::Result<std::optional<Applied>> read_applied(const std::filesystem::path& state_dir);
// Writes config.json (never a secret value); without an Applied removes it, ignoring failures.
ql_core::Status write_applied(const std::filesystem::path& state_dir,
                              const std::optional<Applied>& applied);

// The text config.json holds for `applied`.
std::string applied_text(const Applied& applied);

// The file whose lock says which process runs on a state directory.
inline constexpr std::string_view kStateLockFile = "runner.lock";

// Takes the state directory for this process as long as the handle lives: an exclusive lock on
// its runner.lock (the folder chain is created first), which the system drops when the process
// ends however it ends, and which no child process inherits. When another process holds it the
// error names the directory and says so, and `held` is set; any other error is "{path}:
// {reason}".
ql_core::Result<ql_core::UniqueFd> lock_state_dir(const std::filesystem::path& state_dir, bool* held = nullptr);

// The file a start that is to enroll writes and removes again, to learn that the state
// directory takes writes before anything is sent.
inline constexpr std::string_view kStateProbeFile = "write-check";
// Whether the state directory takes a file as large as any state.json, written as state.json is
// (flushed to the disk and put in place) and removed again: a folder that can be locked but not
// written (read-only, a full disk) would have the runner enroll anew at every start. The error
// names the directory and says why.
ql_core::Status check_state_dir_writable(const std::filesystem::path& state_dir);

// Whether an enrollment could be saved: state.json, when there is one (of another server), is
// written again with its own bytes as a save writes it, and else a file takes the name of the
// save's temporary copy and goes again. A state.json that cannot be replaced (immutable, a
// read-only mount or attribute, locked) or a folder where the copy goes would have the runner
// enroll anew at every start. The error names the file and says why.
ql_core::Status check_state_replaceable(const std::filesystem::path& state_dir);

// The text state.json holds for `state`: two-space indent, no final line feed.
std::string state_text(const State& state);

}  // namespace quenlore_agent
