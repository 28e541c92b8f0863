#include "quenlore_agent/service/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ql_core/json.h"
#include "ql_core/json_reader.h"
#include "ql_core/os_error.h"
#include "ql_core/process.h"
#include "ql_winapi/security.h"
#include "service/files.h"
#include "service/strict_json.h"

namespace quenlore_agent {

namespace {

std::unexpected<ql_core::Error> os_error(int err) {
  return ql_core::fail(ql_core::os_error_text(err));
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

ql_core::Status write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const auto tmp = temporary_path(target);
  // A leftover from an interrupted write may carry another owner's rule, or be a link that
  // points elsewhere: it is removed (never followed) and the file made anew.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  auto fd = ql_winapi::create_owner_only_file(tmp);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // A write that fails takes its temporary file with it: no partial copy (of a credential)
  // stays behind.
  auto failed = [&](int err) {
    fd->reset();
    ::unlink(tmp.c_str());
    return os_error(err);
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd->get()) != 0) return failed(errno);
  if (::close(fd->release()) != 0) return failed(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
  // The rename itself lives in the folder: flush it too, so it survives a power loss.
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  ql_core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error(errno);
  if (::fsync(dir.get()) != 0) return os_error(errno);
  return {};
}

std::string state_text(const State& state) {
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
    if (missing) return std::optional<strict_json::Document>();
    return ql_core::failf("{}: {}", path.string(), bytes.error().message());
  }
  auto doc = strict_json::parse(*bytes);
  if (!doc) return ql_core::failf("{}: {}", path.string(), doc.error().message());
  return std::optional<strict_json::Document>(std::move(*doc));
}

}  // namespace

ql_core::Result<std::optional<State>> read_state(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "state.json";
  auto doc = read_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return std::optional<State>();
  auto fields = detail_state::read_text_fields<3>(**doc, "State",
                                                  {"server_url", "instance_id", "token"});
  if (!fields) return ql_core::failf("{}: {}", path.string(), fields.error().message());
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
  if (!fields) return ql_core::failf("{}: {}", path.string(), fields.error().message());
  const auto& value = (*doc)->value;
  auto config_it = value.find("config");
  if (config_it == value.end())
    return ql_core::failf("{}: {}", path.string(),
                          strict_json::at(jr::missing_field("config"), (*doc)->end));
  auto config = agent_config_from_value(*config_it);
  if (!config)
    return ql_core::failf("{}: {}", path.string(),
                          strict_json::at(config.error().message(), (*doc)->member_ends.at("config")));
  config->secrets.clear();
  Applied applied{std::move((*fields)[0]), std::move(*config), std::nullopt};
  if (auto url_it = value.find("server_url"); url_it != value.end()) {
    auto url = jr::read_string(*url_it);
    if (!url)
      return ql_core::failf("{}: {}", path.string(),
                            strict_json::at(url.error().message(), (*doc)->member_ends.at("server_url")));
    applied.server_url = std::move(*url);
  }
  return std::optional<Applied>(std::move(applied));
}

std::string applied_text(const Applied& applied) {
  nlohmann::ordered_json doc;
  doc["artifact"] = applied.artifact;
  serialize_agent_config(doc, "config", applied.config);
  if (applied.server_url) doc["server_url"] = *applied.server_url;
  return ql_core::json_pretty(doc);
}

ql_core::Status write_applied(const std::filesystem::path& state_dir,
                              const std::optional<Applied>& applied) {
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

ql_core::Status write_state(const std::filesystem::path& state_dir, const State& state) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return ql_core::fail(ql_core::error_code_text(ec));
  return write_atomically(state_dir / "state.json", state_text(state));
}

}  // namespace quenlore_agent
