/*
 * Keeps the runner's identity in state.json and the last applied configuration in config.json,
 * both inside one state directory guarded by a lock file. Reading separates three outcomes: a
 * value, no file, and an error that names the path. Writing builds the whole JSON text first and
 * replaces the file atomically with owner-only access. Two checks try real writes ahead of time,
 * so that a directory or file that cannot be written shows up before there is something to save.
 */
#include "quenlore_agent/service/state.h"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ql_core/file.h"
#include "ql_core/json.h"
#include "ql_core/json_reader.h"
#include "ql_core/log.h"
#include "ql_core/os_error.h"
#include "service/files.h"
#include "service/state_lock.h"
#include "service/strict_json.h"

namespace quenlore_agent {

ql_core::Status write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return ql_core::write_file_atomic(target, bytes, ql_core::FileAccess::owner_only);
}

std::string state_text(const State& state) {
  // The ordered variant keeps the keys in the order they are added here.
  nlohmann::ordered_json doc;
  doc["server_url"] = state.server_url;
  doc["instance_id"] = state.instance_id;
  doc["token"] = state.token;
  return ql_core::json_pretty(doc);
}

namespace detail_state {

// The named string fields of the top-level object of a state file, each present once.
template <std::size_t N>
ql_core::Result<std::array<std::string, N>> read_text_fields(
    const strict_json::Document& doc, std::string_view record,
    const std::array<std::string_view, N>& names) {
  namespace jr = ql_core::json_reader;
  if (!doc.value.is_object())
    return ql_core::fail(strict_json::at(
        jr::invalid_type(jr::found_text(doc.value), fmt::format("struct {}", record)), doc.end));
  std::array<std::string, N> out;
  // Fields are read in the order of `names` and the first fault ends the reading. A missing field
  // is placed at the end of the document, a wrong type at the end of that member, as those are the
  // positions the parser recorded.
  for (std::size_t i = 0; i < N; ++i) {
    const std::string key(names[i]);
    auto it = doc.value.find(key);
    if (it == doc.value.end()) return ql_core::fail(strict_json::at(jr::missing_field(key), doc.end));
    auto text = jr::read_string(*it);
    if (!text) return ql_core::fail(strict_json::at(text.error().message(), doc.member_ends.at(key)));
    out[i] = std::move(*text);
  }
  return out;
}

}  // namespace detail_state

namespace {

// The parsed file, or none when it (or a folder on its path) does not exist.
ql_core::Result<std::optional<strict_json::Document>> read_document(const std::filesystem::path& path) {
  bool missing = false;
  auto bytes = service_files::read_whole_file(path, &missing);
  if (!bytes) {
    // A missing file is a success holding an empty optional, which lets callers tell a first start
    // from a file that cannot be read or parsed.
    if (missing) return std::optional<strict_json::Document>();
    return ql_core::failf("{}: {}", ql_core::log_path(path), bytes.error().message());
  }
  auto doc = strict_json::parse(*bytes);
  if (!doc) return ql_core::failf("{}: {}", ql_core::log_path(path), doc.error().message());
  return std::optional<strict_json::Document>(std::move(*doc));
}

}  // namespace

ql_core::Result<std::optional<State>> read_state(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "state.json";
  auto doc = read_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The outer result has already succeeded; this tests the optional inside it, which is empty when
  // there is no file.
  if (!*doc) return std::optional<State>();
  auto fields = detail_state::read_text_fields<3>(**doc, "State",
                                                  {"server_url", "instance_id", "token"});
  if (!fields) return ql_core::failf("{}: {}", ql_core::log_path(path), fields.error().message());
  auto& [server_url, instance_id, token] = *fields;
  return std::optional<State>(State{std::move(server_url), std::move(instance_id), std::move(token)});
}

ql_core::Result<std::optional<Applied>> read_applied(const std::filesystem::path& state_dir) {
  namespace jr = ql_core::json_reader;
  const auto path = state_dir / "config.json";
  auto doc = read_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return std::optional<Applied>();
  auto fields = detail_state::read_text_fields<1>(**doc, "Applied", {"artifact"});
  if (!fields) return ql_core::failf("{}: {}", ql_core::log_path(path), fields.error().message());
  const auto& value = (*doc)->value;
  auto config_it = value.find("config");
  if (config_it == value.end())
    return ql_core::failf("{}: {}", ql_core::log_path(path),
                          strict_json::at(jr::missing_field("config"), (*doc)->end));
  auto config = agent_config_from_value(*config_it);
  if (!config)
    return ql_core::failf("{}: {}", ql_core::log_path(path),
                          strict_json::at(config.error().message(), (*doc)->member_ends.at("config")));
  // Secrets found in the stored configuration are not carried into the result.
  config->secrets.clear();
  Applied applied{std::move((*fields)[0]), std::move(*config), std::nullopt};
  // This field is optional: left out, it stays unset, but present with a wrong type it fails the
  // whole read.
  if (auto url_it = value.find("server_url"); url_it != value.end()) {
    auto url = jr::read_string(*url_it);
    if (!url)
      return ql_core::failf("{}: {}", ql_core::log_path(path),
                            strict_json::at(url.error().message(), (*doc)->member_ends.at("server_url")));
    applied.server_url = std::move(*url);
  }
  return std::optional<Applied>(std::move(applied));
}

std::string applied_text(const Applied& applied) {
  nlohmann::ordered_json doc;
  doc["artifact"] = applied.artifact;
  serialize_agent_config(doc, "config", applied.config);
  // Written only when set, so that read_applied finds the key absent and returns it unset again.
  if (applied.server_url) doc["server_url"] = *applied.server_url;
  return ql_core::json_pretty(doc);
}

ql_core::Status write_applied(const std::filesystem::path& state_dir,
                              const std::optional<Applied>& applied) {
  // Having no applied configuration is stored as the absence of config.json, which read_applied
  // reads back as none.
  if (!applied) {
    std::error_code ignored;
    std::filesystem::remove(state_dir / "config.json", ignored);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return ql_core::fail(ql_core::error_code_text(ec));
  return write_atomically(state_dir / "config.json", applied_text(*applied));
}

// The returned descriptor is the lock: flock is released when it closes, so the caller has to keep
// it for as long as it uses the directory. `held` may be null; it becomes true only when another
// holder has the lock, not on other failures.
ql_core::Result<ql_core::UniqueFd> lock_state_dir(const std::filesystem::path& state_dir, bool* held) {
  if (held) *held = false;
  std::error_code ec;
  // The absolute path serves the messages alone; file operations use the path as given. If it
  // cannot be worked out, the messages show the given path too.
  auto shown = std::filesystem::absolute(state_dir, ec);
  if (ec) shown = state_dir;
  // The directory has to exist before the lock file can be created in it.
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return ql_core::failf("{}: {}", ql_core::log_path(shown), ql_core::error_code_text(ec));
  const auto file = state_dir / kStateLockFile;
  bool taken_elsewhere = false;
  auto lock = state_lock::lock_file(file, taken_elsewhere);
  if (lock) return lock;
  if (held) *held = taken_elsewhere;
  if (taken_elsewhere)
    return ql_core::failf(
        "another runner holds the state directory {} (one runner per state directory: stop the other one, or give "
        "this one a state_dir of its own)",
        ql_core::log_path(shown));
  return ql_core::failf("{}: {}", ql_core::log_path(shown / kStateLockFile), lock.error().message());
}

ql_core::Status check_state_dir_writable(const std::filesystem::path& state_dir) {
  // The server URL, the instance id and the token of a state.json take a few KiB at most.
  constexpr std::size_t kProbeBytes = 4096;
  const auto probe = state_dir / kStateProbeFile;
  // Writes a full 4096 bytes, as a nearly full disk may still accept an empty file yet have no
  // room for the real one. The probe has its own name, so state.json is not touched.
  if (auto written = write_atomically(probe, std::string(kProbeBytes, ' ')); !written) {
    std::error_code ec;
    auto shown = std::filesystem::absolute(state_dir, ec);
    if (ec) shown = state_dir;
    return ql_core::failf("the state directory {} cannot be written: {}", ql_core::log_path(shown),
                          written.error().message());
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return {};
}

// Tests whether a later write_state could succeed, without changing what is stored. It depends on
// whether state.json is readable, unreadable or absent: a readable one is rewritten, an unreadable
// one is an error, and for an absent one the temporary name beside it is tried.
ql_core::Status check_state_replaceable(const std::filesystem::path& state_dir) {
  std::error_code ec;
  auto shown = std::filesystem::absolute(state_dir, ec);
  if (ec) shown = state_dir;
  const auto path = state_dir / "state.json";
  bool missing = false;
  auto bytes = service_files::read_whole_file(path, &missing);
  if (bytes) {
    // Writing the same bytes back goes through the real replacement, which a check of permissions
    // alone would not prove.
    if (auto rewritten = write_atomically(path, *bytes); !rewritten)
      return ql_core::failf("{} cannot be replaced, so no enrollment could be saved: {}",
                            ql_core::log_path(shown / "state.json"), rewritten.error().message());
    return {};
  }
  if (!missing)
    return ql_core::failf("{}: {}", ql_core::log_path(shown / "state.json"), bytes.error().message());
  // With no state.json to rewrite, creating one would look like an enrollment to read_state, and
  // an empty one would fail to parse. So only the neighbouring name is written, and then removed.
  const auto copy = state_dir / "state.json.tmp";
  if (auto taken = write_atomically(copy, ""); !taken)
    return ql_core::failf("{} is in the way of saving state.json: {}", ql_core::log_path(shown / "state.json.tmp"),
                          taken.error().message());
  std::filesystem::remove(copy, ec);
  return {};
}

ql_core::Status write_state(const std::filesystem::path& state_dir, const State& state) {
  std::error_code ec;
  // Creates the directory with its parents if needed; one that already exists is no error.
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return ql_core::fail(ql_core::error_code_text(ec));
  return write_atomically(state_dir / "state.json", state_text(state));
}

}  // namespace quenlore_agent
