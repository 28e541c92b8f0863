#include "quenlore_agent/windows/install.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "de_dudu/canonical.h"
#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_core/os_error.h"
#include "ql_core/process.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "ql_desktop/app_key.h"
#include "ql_winapi/console.h"
#include "ql_winapi/files.h"
#include "ql_winapi/folders.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/sessions.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/config.h"
#include "quenlore_agent/service/runner_token.h"
#include "quenlore_agent/service/state.h"
#include "quenlore_agent/windows/autologon.h"
#include "quenlore_agent/windows/winsvc.h"
#include "service/files.h"
#include "windows/program_files.h"
#include "windows/steps.h"

namespace quenlore_agent {

using namespace windows_steps;

namespace windows_steps {

ql_core::Error io_error(int code) {
  return ql_core::Error(fmt::format("{} (os error {})", std::generic_category().message(code), code));
}

ql_core::Error io_error(const std::error_code& ec) { return ql_core::Error(ql_core::error_code_text(ec)); }

ql_core::Error winapi_error(ql_core::Error cause) { return std::move(cause).context("IO error in winapi call"); }

ql_core::Status require_elevation(std::string_view message) {
  auto elevated = ql_winapi::token_elevated();
  if (!elevated || !*elevated) return ql_core::fail(std::string(message));
  return {};
}

ql_core::Result<bool> stop_and_wait(const ql_winapi::ServiceHandle& service, const ServiceWaits& waits, bool announce) {
  auto status = ql_winapi::query_service_status(service);
  if (!status) return std::unexpected(winapi_error(status.error()));
  if (status->current_state == ql_winapi::kServiceStopped) return false;
  if (announce) std::fprintf(stderr, "stopping %s\u2026\n", std::string(kServiceName).c_str());
  bool taken = ql_winapi::control_service(service, ql_winapi::kServiceControlStop).has_value();
  for (int i = 0; i < waits.stop_queries; ++i) {
    auto now = ql_winapi::query_service_status(service);
    if (!now || now->current_state == ql_winapi::kServiceStopped) break;
    // A service still starting refuses the stop control: ask again until it takes it.
    if (!taken) taken = ql_winapi::control_service(service, ql_winapi::kServiceControlStop).has_value();
    std::this_thread::sleep_for(waits.stop_interval);
  }
  return true;
}

AutologonRecord read_autologon_record(const std::filesystem::path& data) {
  AutologonRecord record;
  auto text = service_files::read_whole_file(data / kAutologonRecord);
  if (!text) return record;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return record;
  record.turned_on = doc.value("auto_admin_logon", false);
  record.password = doc.value("password", false);
  return record;
}

AutologonRecord autologon_record_of(const std::filesystem::path& data) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(data / kAutologonRecord, ec)))
    return read_autologon_record(data);
  // An install from before the record: it set the configured desktop user's automatic logon
  // with the password in the LSA store and none in the registry. Anything else is not its own.
  auto config = read_config_file(data / "agent.toml");
  if (!config || !config->desktop_user) return {};
  auto value = [](std::string_view name) {
    auto read = ql_winapi::string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, name);
    return read ? *read : std::nullopt;
  };
  const auto on = value("AutoAdminLogon");
  const auto user = value("DefaultUserName");
  if (on != "1" || !user || value("DefaultPassword")) return {};
  if (!ql_winapi::account_matches(*config->desktop_user, value("DefaultDomainName").value_or("") + "\\" + *user))
    return {};
  auto policy = ql_winapi::open_lsa_policy(ql_winapi::kPolicyGetPrivateInformation);
  if (!policy) return {};
  auto stored = ql_winapi::retrieve_private_data(*policy, "DefaultPassword");
  if (!stored || !*stored) return {};
  return {.turned_on = true, .password = true};
}

std::string autologon_record_text(const AutologonRecord& record) {
  return nlohmann::json{{"auto_admin_logon", record.turned_on}, {"password", record.password}}.dump() + "\n";
}

ql_core::Result<std::filesystem::path> own_program() { return ql_core::own_program_path(); }

std::filesystem::path as_system_writes(const std::filesystem::path& path) {
  return path.lexically_normal().make_preferred();
}

}  // namespace windows_steps

namespace {

constexpr std::string_view kDisplayName = "Quenlore Agent";
constexpr std::string_view kDescription =
    "Runs Quenlore journeys: browser journeys in headless Chromium, desktop journeys in the runner account's session.";
constexpr std::uint32_t kServiceAccess = ql_winapi::kServiceQueryStatus | ql_winapi::kServiceStop |
                                         ql_winapi::kServiceStart | ql_winapi::kServiceChangeConfig;

// One attempt at putting the program in place: a temporary file "{to}.tmp" beside the
// destination, moved over it. The installed program is a plain file whatever the source's
// attributes (a read-only copy on a mounted image, say): a read-only mark neither goes along nor
// keeps the next install or uninstall from replacing or removing it, and a temporary file an
// earlier attempt left, read-only or not, goes first. A destination still in use (a running
// program) counts as a failure; only the attempt's own temporary file is removed when it fails.
ql_core::Status copy_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
    if (auto plain = ql_winapi::make_plain_file(to); !plain) return plain;
    if (auto free = ql_winapi::write_through(to); !free) return free;
  }
  auto tmp = to;
  tmp += ".tmp";
  if (auto removed = ql_winapi::remove_one(tmp); !removed) return removed;
  if (auto copied = ql_winapi::copy_file(from, tmp); !copied) return copied;
  const auto failed = [&](ql_core::Status status) {
    (void)ql_winapi::remove_one(tmp);
    return status;
  };
  if (auto plain = ql_winapi::make_plain_file(tmp); !plain) return failed(std::move(plain));
  if (auto written = ql_winapi::write_through(tmp); !written) return failed(std::move(written));
  if (auto replaced = ql_winapi::replace_file(tmp, to); !replaced) return failed(std::move(replaced));
  return {};
}

ql_core::Status copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                             const ServiceWaits& waits) {
  ql_core::Error last;
  for (int attempt = 0; attempt < waits.copy_attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(waits.copy_interval);
    auto copied = copy_once(from, to);
    if (copied) return {};
    last = copied.error();
  }
  return ql_core::failf("copying to {}: {}", ql_core::log_path(to), last.message());
}

// Writes a file of the data directory whole or not at all; a failed write leaves no
// temporary file behind.
ql_core::Status write_data_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomically(path, bytes);
}

// A secret from the environment as UTF-8 (on Windows read as UTF-16, not through the code page);
// none when unset or not valid Unicode.
std::optional<SecretText> secret_from_environment(std::string_view name) {
  auto value = ql_core::environment_variable(name);
  if (!value) return std::nullopt;
  SecretText secret;
  secret.buffer() = std::move(*value);
  if (!ql_core::is_valid_utf8(secret.view())) return std::nullopt;
  return secret;
}

// A token file's whole text, as UTF-8.
ql_core::Result<SecretText> read_token_file(const std::filesystem::path& path) {
  auto whole = read_secret_file(path);
  if (!whole) return ql_core::failf("{}: {}", ql_core::log_path(path), whole.error().message());
  if (auto text = service_files::as_utf8_text(whole->buffer()); !text)
    return ql_core::failf("{}: {}", ql_core::log_path(path), text.error().message());
  return whole;
}

// The token as given. With `earlier` (a token an earlier install wrote, which the runner has not
// enrolled with yet) no console prompt asks for another, and standard input that gives none
// leaves that one: none then.
ql_core::Result<std::optional<SecretText>> given_enrollment_token(const InstallArgs& args, bool earlier) {
  if (args.enrollment_token_file) return read_token_file(*args.enrollment_token_file);
  if (auto env = secret_from_environment("QUENLORE_ENROLLMENT_TOKEN")) return std::move(*env);
  if (!earlier) return read_secret_line("Enrollment token (qln_\u2026): ");
  if (ql_winapi::console_input_mode()) return std::nullopt;
  auto line = read_secret_line("");
  if (!line) return std::unexpected(line.error());
  if (clean_pasted_token(line->view()).empty()) return std::nullopt;
  return std::move(*line);
}

// The token given, cleaned of what a paste or an editor adds around it, as `run` cleans it.
ql_core::Result<std::optional<SecretText>> enrollment_token(const InstallArgs& args, bool earlier) {
  auto given = given_enrollment_token(args, earlier);
  if (!given || !*given) return given;
  SecretText token{clean_pasted_token((*given)->view())};
  if (auto usable = check_enrollment_token(token.view()); !usable) return std::unexpected(usable.error());
  return token;
}

// Whether the service finds the runner enrolled with `server_url` in `state_dir`. A state.json of
// another server (the runner moved with --force) it leaves aside and enrolls anew, with a token;
// one it cannot read stops it, saying why, which no token would mend.
bool enrolled_with(const std::filesystem::path& state_dir, std::string_view server_url) {
  auto state = read_state(state_dir);
  return !state || (*state && same_server_url((*state)->server_url, server_url));
}

// Whether the token file install writes holds a token the service can enroll with.
bool holds_usable_token(const std::filesystem::path& token_file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(token_file, ec))) return false;
  auto whole = read_token_file(token_file);
  return whole && check_enrollment_token(clean_pasted_token(whole->view())).has_value();
}

}  // namespace

std::filesystem::path install_dir() { return ql_winapi::program_files_dir() / "Quenlore"; }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) { return ql_winapi::same_file(a, b); }

std::string service_command_line(const std::filesystem::path& program) {
  return "\"" + ql_core::path_to_utf8(program) + "\" service";
}

std::vector<std::string> split_app_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = ql_core::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::string agent_toml_text(const InstallArgs& args, const std::filesystem::path& token_file,
                            const std::vector<std::string>& apps) {
  using de_dudu::quote_basic;
  std::string out = "# Quenlore Agent (docs/operations.md \u00a711); written by quenlore-agent install.\n";
  auto line = [&](std::string_view key, const std::string& value) { out += fmt::format("{} = {}\n", key, value); };
  line("server_url", quote_basic(args.server_url));
  line("enrollment_token_file", quote_basic(ql_core::path_to_utf8(token_file)));
  if (args.ca_cert) line("ca_cert", quote_basic(ql_core::path_to_utf8(*args.ca_cert)));
  if (args.client_cert) line("client_cert", quote_basic(ql_core::path_to_utf8(*args.client_cert)));
  if (args.client_key) line("client_key", quote_basic(ql_core::path_to_utf8(*args.client_key)));
  if (args.explore) line("explore", "true");
  if (args.desktop_user) {
    line("desktop_user", quote_basic(*args.desktop_user));
    std::string list;
    for (const auto& app : apps) list += (list.empty() ? "" : ", ") + quote_basic(app);
    line("desktop_apps", "[" + list + "]");
  }
  return out;
}

namespace {

// Whether agent.toml's enrollment_token_file is `token_file`, however it is spelt (in other
// capitals, with "/" on Windows).
bool names_file(const FileConfig& file, const std::filesystem::path& token_file) {
  return file.enrollment_token_file && ql_winapi::same_path(*file.enrollment_token_file, token_file);
}

// The configuration install leaves in place, checked as the service will check it: read,
// validated, and its certificate files usable. A token this run is about to write stands in
// for the file agent.toml names.
ql_core::Result<ServiceConfig> check_config(ql_core::Result<FileConfig> file, const std::filesystem::path& token_file,
                                            const std::optional<SecretText>& token) {
  if (!file) return std::unexpected(file.error());
  if (token && names_file(*file, token_file) && !file->enrollment_token) {
    file->enrollment_token = std::string(token->view());
    file->enrollment_token_file.reset();
  }
  auto config = validate_config(std::move(*file), RunArgs{});
  if (!config) return std::unexpected(config.error());
  TlsFiles tls;
  if (config->client_cert) tls.client_cert = ql_core::path_to_utf8(*config->client_cert);
  if (config->client_key) tls.client_key = ql_core::path_to_utf8(*config->client_key);
  if (config->ca_cert) tls.ca_cert = ql_core::path_to_utf8(*config->ca_cert);
  if (auto client = build_http_client(config->server_url, tls); !client) return std::unexpected(client.error());
  return config;
}

// The enrollment token a kept agent.toml gives the service itself, by its enrollment_token or a
// token file of its own (not install's, which install writes): the key that names it, and the
// token or why it cannot be used. None when it names neither.
struct OwnToken {
  std::string key;
  ql_core::Result<std::string> token;
};

std::optional<OwnToken> own_token(const FileConfig& file, const std::filesystem::path& token_file) {
  FileConfig own = file;
  if (names_file(own, token_file)) own.enrollment_token_file.reset();
  if (!own.enrollment_token && !own.enrollment_token_file) return std::nullopt;
  OwnToken out{own.enrollment_token ? "enrollment_token" : "enrollment_token_file", std::string()};
  auto config = validate_config(std::move(own), RunArgs{});
  if (!config) out.token = std::unexpected(config.error());
  else if (config->enrollment_token_problem) out.token = ql_core::fail(config->enrollment_token_problem->reason);
  else if (!config->enrollment_token) out.token = ql_core::fail(out.key + " in the config file is empty");
  else out.token = std::move(*config->enrollment_token);
  return out;
}

// What install's options make of the agent.toml it keeps: the lines of the keys it lacks, what
// install says of each, and the keys it sets otherwise, which install refuses to go on with
// since the service would run with the file's values and never the ones given.
struct KeptOptions {
  std::vector<std::string> lines;
  std::vector<std::string> said;
  std::vector<std::string> differences;
  bool adds_desktop_user = false;
};

bool sets(const FileConfig& file, std::string_view key) {
  return std::find(file.keys.begin(), file.keys.end(), key) != file.keys.end();
}

// The apps as the runner tells them apart.
std::vector<std::string> app_keys(const std::vector<std::string>& apps) {
  std::vector<std::string> keys;
  for (const auto& app : apps) keys.push_back(app == "*" ? app : ql_desktop::app_key(app));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + ql_core::log_text(item);
  return out;
}

KeptOptions against_kept(const FileConfig& kept, const InstallArgs& args) {
  using de_dudu::quote_basic;
  KeptOptions out;
  const auto option = [&](std::string_view key, std::string_view flag, bool same, const std::string& kept_text,
                          const std::string& given_text, const std::string& value) {
    if (!sets(kept, key)) {
      out.lines.push_back(fmt::format("{} = {}", key, value));
      out.said.push_back(fmt::format("it now sets {} to {} ({})", key, given_text, flag));
    } else if (!same) {
      out.differences.push_back(
          fmt::format("{} to {}, where install was given {} ({})", key, kept_text, given_text, flag));
    }
  };
  // URLs as the runner tells servers apart, passwords covered.
  const auto url = [](const std::string& text) { return ql_core::log_text(shown_url(text)); };
  option("server_url", "--server-url", kept.server_url && same_server_url(*kept.server_url, args.server_url),
         url(kept.server_url.value_or("")), url(args.server_url), quote_basic(args.server_url));
  // Paths as the system tells files apart; a relative one in the file is the service's working
  // folder's, never the one given.
  const auto path = [&](std::string_view key, std::string_view flag, const std::optional<std::filesystem::path>& in_file,
                        const std::optional<std::filesystem::path>& given) {
    if (!given) return;
    const bool same = in_file && in_file->is_absolute() && ql_winapi::same_path(*in_file, *given);
    option(key, flag, same, in_file ? ql_core::log_path(*in_file) : std::string(), ql_core::log_path(*given),
           quote_basic(ql_core::path_to_utf8(*given)));
  };
  path("ca_cert", "--ca-cert", kept.ca_cert, args.ca_cert);
  path("client_cert", "--client-cert", kept.client_cert, args.client_cert);
  path("client_key", "--client-key", kept.client_key, args.client_key);
  if (args.explore) option("explore", "--explore", kept.explore.value_or(false), "false", "true", "true");
  if (args.desktop_user) {
    const auto& given = *args.desktop_user;
    const auto& in_file = kept.desktop_user;
    // An account as the runner finds its session: the domain may be left out on either side.
    const bool same = in_file && ql_winapi::account_matches(*in_file, given) && ql_winapi::account_matches(given, *in_file);
    out.adds_desktop_user = !sets(kept, "desktop_user");
    option("desktop_user", "--desktop-user", same, in_file && !in_file->empty() ? ql_core::log_text(*in_file) : "\"\"",
           ql_core::log_text(given), quote_basic(given));
  }
  // The apps belong to a desktop user, given or kept.
  const auto apps = split_app_list(args.desktop_apps.value_or(""));
  const bool user = args.desktop_user || (kept.desktop_user && !ql_core::trim_white_space(*kept.desktop_user).empty());
  if (user && !apps.empty()) {
    std::string list;
    for (const auto& app : apps) list += (list.empty() ? "" : ", ") + quote_basic(app);
    option("desktop_apps", "--desktop-apps", app_keys(kept.desktop_apps) == app_keys(apps),
           kept.desktop_apps.empty() ? "[]" : joined(kept.desktop_apps), joined(apps), "[" + list + "]");
  }
  return out;
}

// agent.toml as it is, with `lines` added at its end in its own line ends.
std::string with_lines(std::string text, const std::vector<std::string>& lines) {
  if (lines.empty()) return text;
  const std::string end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (!text.empty() && text.back() != '\n') text += end;
  for (const auto& line : lines) text += line + end;
  return text;
}

}  // namespace

std::optional<std::string> last_error_line(std::string_view log_text) {
  std::optional<std::string> found;
  while (!log_text.empty()) {
    const auto end = std::min(log_text.find('\n'), log_text.size());
    const auto line = log_text.substr(0, end);
    log_text.remove_prefix(std::min(end + 1, log_text.size()));
    const auto level = line.find(' ');
    if (level == std::string_view::npos || !line.substr(level + 1).starts_with("error ")) continue;
    const auto message = line.find(": ", level);
    if (message != std::string_view::npos) found = std::string(line.substr(message + 2));
  }
  return found;
}

namespace {

// Certificate paths as the service will read them: it starts in another folder.
ql_core::Status make_absolute(std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*path, ec);
  if (ec) return ql_core::failf("{}: {}", ql_core::log_path(*path), ql_core::error_code_text(ec));
  path = std::move(absolute);
  return {};
}

// The service's agent.log and its size before this start: what is appended after it is this
// start's. A service that cannot write its state directory's log writes the data folder's.
struct LogMark {
  std::filesystem::path file;
  std::uintmax_t size = 0;
};

std::vector<LogMark> mark_logs(const std::filesystem::path& config_path, const std::filesystem::path& data) {
  auto file = read_config_file(config_path);
  std::vector<LogMark> marks;
  if (file && file->state_dir) marks.push_back({*file->state_dir / "logs" / "agent.log"});
  marks.push_back({data / "logs" / "agent.log"});
  for (auto& mark : marks) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(mark.file, ec);
    if (!ec) mark.size = size;
  }
  return marks;
}

// What this start of the service logged as its last error.
std::optional<std::string> error_since(const std::vector<LogMark>& marks) {
  for (const auto& mark : marks) {
    auto text = service_files::read_whole_file(mark.file);
    if (!text) continue;
    // A log moved aside since is read whole.
    std::string_view appended(*text);
    if (appended.size() >= mark.size) appended.remove_prefix(mark.size);
    if (auto line = last_error_line(appended)) return line;
  }
  return std::nullopt;
}

// A service that gives up does so in its first moments: one that has stopped again within the
// watch fails the install, with the reason it logged. It stays installed, as after any failed
// step, and its recovery settings restart it.
ql_core::Status watch_start(const ql_winapi::ServiceHandle& service, const std::vector<LogMark>& marks,
                            const ServiceWaits& waits) {
  const auto until = std::chrono::steady_clock::now() + waits.start_watch;
  for (;;) {
    auto status = ql_winapi::query_service_status(service);
    if (status && status->current_state == ql_winapi::kServiceStopped) {
      if (auto reason = error_since(marks))
        return ql_core::failf("the service {} stopped right after its start: {}", kServiceName, *reason);
      return ql_core::failf("the service {} stopped right after its start (its log: {})", kServiceName,
                            ql_core::log_path(marks.front().file));
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(waits.start_watch_interval);
  }
}

// Starts the service install stopped again after a step failed, and says which program it runs
// (the one it had, unless this install put its own in place). One still running, which would
// not stop, runs the program it had: nothing to do.
void start_again(const ql_winapi::ServiceHandle& service, bool replaced) {
  auto status = ql_winapi::query_service_status(service);
  if (!status || status->current_state != ql_winapi::kServiceStopped) return;
  if (auto started = ql_winapi::start_service(service, {}); !started) {
    std::fprintf(stderr, "could not start the service %s again: %s\n", std::string(kServiceName).c_str(),
                 winapi_error(started.error()).chained().c_str());
    return;
  }
  std::fprintf(stderr, "started the service %s again: it runs the program %s\n", std::string(kServiceName).c_str(),
               replaced ? "this install put in place" : "it had");
}

}  // namespace

ql_core::Status install_service(InstallArgs args, const ServiceWaits& waits) {
  // 1-4: what can be checked before anything changes.
  if (auto ok = require_elevation("run install from an elevated prompt (Run as administrator)"); !ok) return ok;
  if (!is_http_url(args.server_url))
    return ql_core::fail("--server-url must be an http(s) URL");
  if (args.autologon && !args.desktop_user) return ql_core::fail("--autologon logs on the --desktop-user");
  for (auto* path : {&args.ca_cert, &args.client_cert, &args.client_key})
    if (auto ok = make_absolute(*path); !ok) return ok;
  std::optional<std::string> domain;
  if (args.desktop_user) {
    auto found = ql_winapi::lookup_account_domain(*args.desktop_user);
    if (!found) return ql_core::failf("account {}: {}", *args.desktop_user, found.error().message());
    domain = std::move(*found);
  }

  // Everything else that can fail is checked before a running service is stopped, so a
  // refused re-install leaves the old one running.
  const auto data = default_data_dir();
  // The service reads its files by this path whatever its working folder.
  if (!data.is_absolute())
    return ql_core::failf("the data directory {} is not an absolute path (ProgramData)", ql_core::log_path(data));
  std::error_code ec;

  // 11, read: the enrollment token, unless the runner is enrolled. A kept agent.toml that names
  // a token of its own gives the service that one: install takes it when given none, and
  // refuses another, which the service would never use.
  const auto token_file = data / "enrollment-token";
  const auto config_path = data / "agent.toml";
  const bool keep_config = !args.force && std::filesystem::exists(std::filesystem::symlink_status(config_path, ec));
  std::optional<std::string> kept_text;
  std::optional<FileConfig> kept;
  SavedAs kept_saved = SavedAs::utf8;
  KeptOptions options;
  if (keep_config) {
    auto text = read_config_text(config_path, &kept_saved);
    if (!text) return std::unexpected(text.error());
    auto file = parse_config_text(*text, config_path);
    if (!file) return std::unexpected(file.error());
    kept_text = std::move(*text);
    kept = std::move(*file);
    // 12, checked first: the kept agent.toml takes the options it lacks, and one it sets otherwise
    // stops install before anything is asked for or changed.
    options = against_kept(*kept, args);
    if (!options.differences.empty()) {
      std::string all;
      for (std::size_t i = 0; i < options.differences.size(); ++i)
        all += (i == 0 ? "" : ", and ") + options.differences[i];
      return ql_core::failf(
          "{} sets {}: change {} there, or install with --force, which writes agent.toml anew from install's "
          "options alone",
          ql_core::log_path(config_path), all, options.differences.size() == 1 ? "it" : "them");
    }
    if (options.adds_desktop_user && kept->desktop_apps.empty() &&
        split_app_list(args.desktop_apps.value_or("")).empty())
      return ql_core::fail(
          "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quenlore-agent desktop "
          "apps`), or \"*\"");
  }
  // The kept agent.toml as the service will read it, with the lines of the options install adds.
  std::optional<FileConfig> kept_options;
  if (kept) {
    auto file = options.lines.empty() ? ql_core::Result<FileConfig>(*kept)
                                      : parse_config_text(with_lines(*kept_text, options.lines), config_path);
    if (!file) return std::unexpected(file.error());
    kept_options = std::move(*file);
  }
  // One the service would refuse (a state folder named by an environment variable, say) is
  // refused before a token is asked for: its own fault is the one to name.
  if (kept_options) {
    if (auto valid = validate_config(*kept_options, RunArgs{}); !valid) return std::unexpected(valid.error());
  }
  // The runner is enrolled when state.json is where the service keeps it: in the state folder
  // agent.toml names, else in the data folder.
  const auto state_dir = kept && kept->state_dir ? *kept->state_dir : data;
  std::optional<SecretText> token;
  bool name_token_file = false;  // the kept agent.toml gets a line naming install's token file
  if (!enrolled_with(state_dir, args.server_url)) {
    const auto own = kept_options ? own_token(*kept_options, token_file) : std::nullopt;
    const bool given = args.enrollment_token_file || ql_core::environment_variable("QUENLORE_ENROLLMENT_TOKEN");
    if (own && !given) {
      if (!own->token) return std::unexpected(own->token.error());
    } else {
      // Installed again before the runner enrolled (to add a forgotten option, say): the token an
      // earlier install wrote, which agent.toml names, stays unless another is given.
      const bool earlier = !own && (!kept || names_file(*kept, token_file)) && holds_usable_token(token_file);
      auto read = enrollment_token(args, earlier);
      if (!read) return std::unexpected(read.error());
      if (*read) {
        if (own && (!own->token || *own->token != (*read)->view()))
          return ql_core::failf(
              "{} names an enrollment token of its own ({}), which the service would enroll with instead of the one "
              "given to install: remove that line from it, or install without a token",
              ql_core::log_path(config_path), own->key);
        // The same token as agent.toml's own: nothing to write.
        if (!own) token = std::move(**read);
        name_token_file = kept && !own && !names_file(*kept, token_file);
      }
    }
  }

  // 12, checked: agent.toml as it will be, written or kept.
  std::string config_text, config_bytes;
  std::optional<ServiceConfig> config;
  const bool add_lines = keep_config && (name_token_file || !options.lines.empty());
  if (keep_config) {
    if (name_token_file)
      options.lines.push_back("enrollment_token_file = " + de_dudu::quote_basic(ql_core::path_to_utf8(token_file)));
    if (add_lines) {
      config_text = with_lines(*kept_text, options.lines);
      // Written back as it was saved: Windows PowerShell 5.1 appends UTF-16 with >>, which a file
      // made UTF-8 here would then hold as a part the reader refuses. The service reads it with
      // limits of its own (its size; in UTF-16 no unit that looks like a line in another
      // encoding, as some Malayalam letters do): a file it would refuse is not written.
      config_bytes = service_files::utf8_text_as(config_text, kept_saved);
      std::string back = config_bytes;
      if (config_bytes.size() > kMaxConfigFileBytes)
        return ql_core::failf(
            "{} would be {} bytes with the lines install adds, more than the service reads ({} bytes): make it "
            "shorter, or install with --force, which writes agent.toml anew from install's options alone",
            ql_core::log_path(config_path), config_bytes.size(), kMaxConfigFileBytes);
      if (!service_files::as_utf8_text(back) || back != config_text)
        return ql_core::failf(
            "{} would not be read back as written with the lines install adds, in the encoding it is saved in ({}): "
            "save it as UTF-8, or install with --force, which writes agent.toml anew from install's options alone",
            ql_core::log_path(config_path), kept_saved == SavedAs::utf8 ? "UTF-8" : "UTF-16");
    }
    auto checked =
        check_config(add_lines ? parse_config_text(config_text, config_path) : std::move(*kept), token_file, token);
    if (!checked) return std::unexpected(checked.error());
    config = std::move(*checked);
  } else {
    std::vector<std::string> apps;
    if (args.desktop_user) {
      apps = split_app_list(args.desktop_apps.value_or(""));
      if (apps.empty())
        return ql_core::fail(
            "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quenlore-agent desktop "
            "apps`), or \"*\"");
    }
    config_text = agent_toml_text(args, token_file, apps);
    auto checked = check_config(parse_config_text(config_text, config_path), token_file, token);
    if (!checked) return std::unexpected(checked.error());
    config = std::move(*checked);
  }

  // What earlier installs switched on for the automatic logon, before this one changes anything.
  const bool recorded = std::filesystem::exists(std::filesystem::symlink_status(data / kAutologonRecord, ec));
  AutologonRecord record = autologon_record_of(data);

  // 13, checked: the desktop user's password.
  std::string user;
  SecretText password;
  const bool autologon = args.autologon && args.desktop_user && domain;
  if (autologon) {
    const std::string& account = *args.desktop_user;
    user = account.substr(account.rfind('\\') == std::string::npos ? 0 : account.rfind('\\') + 1);
    if (auto env = secret_from_environment("QUENLORE_DESKTOP_PASSWORD")) {
      password = std::move(*env);
    } else {
      auto typed = read_secret_line(fmt::format("Password of {}\\{} (for its autologon): ", *domain, user));
      if (!typed) return std::unexpected(typed.error());
      password = std::move(*typed);
    }
    if (auto ok = verify_logon(user, *domain, password.view()); !ok) return ok;
  }

  // 5-7: the manager, and the old service stopped.
  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect | ql_winapi::kScManagerCreateService);
  if (!manager) return std::unexpected(winapi_error(manager.error()));
  auto existing = ql_winapi::open_service(*manager, kServiceName, kServiceAccess);
  bool stopped_here = false;
  if (existing) {
    auto stopped = stop_and_wait(*existing, waits, true);
    if (!stopped) return std::unexpected(stopped.error());
    stopped_here = *stopped;
  }
  // An upgrade that fails once it has stopped the service starts it again before it reports: no
  // monitoring would run until someone noticed, and the service's recovery does not start a
  // service stopped on request. Nothing is rolled back.
  bool replaced = false;
  std::filesystem::path destination;
  ql_winapi::ServiceHandle service;
  const auto upgraded = [&]() -> ql_core::Status {
    // 8-9: the program.
    const auto dir = install_dir();
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    destination = dir / "quenlore-agent.exe";
    auto self = own_program();
    if (!self) return std::unexpected(self.error());
    if (!same_file(*self, destination)) {
      if (auto copied = copy_program(*self, destination, waits); !copied) return copied;
      replaced = true;
    }

    // 10: the data directory is protected before any secret goes into it.
    std::filesystem::create_directories(data, ec);
    if (ec) return std::unexpected(io_error(ec));
    if (auto ok = restrict_data_dir(data); !ok) return ok;

    // 11-12, written.
    if (token) {
      if (auto written = write_data_file(token_file, token->view()); !written) return written;
      token.reset();
    }
    if (keep_config) {
      std::fprintf(stderr, "keeping %s (--force replaces it)\n", ql_core::log_path(config_path).c_str());
      if (add_lines) {
        if (auto written = write_data_file(config_path, config_bytes); !written) return written;
      }
      for (const auto& line : options.said) std::fprintf(stderr, "%s\n", line.c_str());
      if (name_token_file)
        std::fprintf(stderr, "it now names %s, which holds the enrollment token given to install\n",
                     ql_core::log_path(token_file).c_str());
    } else {
      if (auto written = write_data_file(config_path, config_text); !written) return written;
      if (auto loaded = load_config_file(config_path); !loaded) return std::unexpected(loaded.error());
    }

    // 13: automatic logon, switched on by its last write. What it turned on is recorded as soon
    // as it is on, and no sooner, so that uninstall undoes that, and neither what a failed step
    // never did nor what an administrator set up apart. Every install leaves a record, so only an
    // install from before the record goes without one.
    const auto note = [&] { return write_data_file(data / kAutologonRecord, autologon_record_text(record)); };
    if (!recorded) {
      if (auto ok = note(); !ok) return ok;
    }
    if (autologon) {
      auto was_on = ql_winapi::string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "AutoAdminLogon");
      if (auto ok = store_autologon_password(password.view()); !ok) return ok;
      password.wipe();
      record.password = true;
      if (auto ok = note(); !ok) return ok;
      (void)delete_winlogon_value();
      if (auto ok = set_winlogon_value("DefaultUserName", user); !ok) return ok;
      if (auto ok = set_winlogon_value("DefaultDomainName", *domain); !ok) return ok;
      if (auto ok = set_winlogon_value("AutoAdminLogon", "1"); !ok) return ok;
      if (!record.turned_on && !(was_on && *was_on == std::optional<std::string>("1"))) {
        record.turned_on = true;
        if (auto ok = note(); !ok) return ok;
      }
      std::fprintf(stderr, "autologon: %s\\%s is logged on at boot (the password is an LSA secret)\n", domain->c_str(),
                   user.c_str());
    }

    // 14-15: the service registered, configured and started.
    ql_winapi::ServiceSettings settings;
    settings.service_type = ql_winapi::kServiceWin32OwnProcess;
    settings.start_type = ql_winapi::kServiceAutoStart;
    settings.error_control = ql_winapi::kServiceErrorNormal;
    settings.binary_path = service_command_line(destination);
    settings.display_name = std::string(kDisplayName);
    if (existing) {
      if (auto changed = ql_winapi::change_service_config(*existing, settings); !changed)
        return std::unexpected(winapi_error(changed.error()));
      service = *existing;
    } else {
      auto created = ql_winapi::create_service(*manager, kServiceName, kServiceAccess, settings);
      if (!created) return std::unexpected(winapi_error(created.error()));
      service = *created;
    }
    ql_winapi::FailureActions actions;
    actions.reset_period_s = 86'400;
    for (std::uint32_t delay : {10'000u, 30'000u, 60'000u})
      actions.actions.push_back({ql_winapi::FailureAction::Restart, delay});
    if (auto ok = ql_winapi::set_service_description(service, kDescription); !ok)
      return std::unexpected(winapi_error(ok.error()));
    if (auto ok = ql_winapi::set_failure_actions(service, actions); !ok) return std::unexpected(winapi_error(ok.error()));
    if (auto ok = ql_winapi::set_failure_actions_flag(service, true); !ok)
      return std::unexpected(winapi_error(ok.error()));
    return {};
  }();
  if (!upgraded) {
    if (stopped_here) start_again(*existing, replaced);
    return upgraded;
  }
  const auto log_marks = mark_logs(config_path, data);
  if (auto started = ql_winapi::start_service(service, {}); !started)
    return std::unexpected(winapi_error(started.error()));
  if (auto running = watch_start(service, log_marks, waits); !running) return running;

  // 16: the summary.
  std::printf("installed %s as the service %s\n", ql_core::path_to_utf8(destination).c_str(), std::string(kServiceName).c_str());
  // The service keeps its state and its log in the state folder agent.toml names.
  const auto state = as_system_writes(config->state_dir);
  if (same_file(state, data)) {
    std::printf("config and state: %s (SYSTEM and Administrators only)\n", ql_core::path_to_utf8(data).c_str());
  } else {
    std::printf("config: %s (SYSTEM and Administrators only)\n", ql_core::path_to_utf8(data).c_str());
    std::printf("state: %s\n", ql_core::log_path(state).c_str());
  }
  std::printf("logs: %s\n", ql_core::log_path(state / "logs" / "agent.log").c_str());
  if (args.desktop_user && !args.autologon)
    std::printf("desktop journeys run while %s is logged on at the console (or use --autologon)\n",
                args.desktop_user->c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace quenlore_agent
