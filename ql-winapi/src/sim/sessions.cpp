// The simulated computer's accounts: LocalService is the current user here, and its
// folders lie under the simulation's root. The interactive sessions are listed in the root's
// sessions.json:
//   {"sessions": [{"id": 1, "user": "alice", "domain": "CORP", "state": "active",
//                  "locked": false}]}
// "state" is one of the system's connect states: active, connected, connect_query, shadow,
// disconnected, idle, listen, reset, down, init. "domain" and "locked" may be left out.
// "fail" lists the queries that fail for the session ("user", "domain", "info"),
// "token_error" the code its user token is refused with, "environment" the user's own
// variables; "enumerate_error" at the top makes the enumeration fail.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ql_winapi/os_error.h"
#include "ql_winapi/process.h"
#include "ql_winapi/sessions.h"
#include "ql_winapi/sim_testing.h"
#include "sim/root.h"
#include "sim/sim.h"
#include "spawned.h"

namespace ql_winapi {

namespace {

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::uint32_t current_session_id() {
  auto lock = sim::lock_and_advance();
  return sim::state().session;
}

std::optional<std::string> input_desktop_name() {
  auto lock = sim::lock_and_advance();
  return sim::state().input_desktop;
}

namespace {

nlohmann::json read_sessions_file() {
  std::ifstream in(sim::root() / "sessions.json", std::ios::binary);
  if (!in) return nlohmann::json();
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

bool query_fails(const nlohmann::json& entry, std::string_view what) {
  auto it = entry.find("fail");
  if (it == entry.end() || !it->is_array()) return false;
  for (const auto& f : *it)
    if (f.is_string() && f.get<std::string>() == what) return true;
  return false;
}

bool valid_id(const nlohmann::json& entry) {
  return entry.contains("id") && entry["id"].is_number_unsigned() && entry["id"].get<std::uint64_t>() <= 0xFFFFFFFFu;
}

// The enumerated sessions; none when the enumeration fails.
std::vector<nlohmann::json> enumerate_sessions() {
  auto doc = read_sessions_file();
  if (!doc.is_object() || doc.contains("enumerate_error") || !doc.contains("sessions") || !doc["sessions"].is_array())
    return {};
  std::vector<nlohmann::json> out;
  for (const auto& entry : doc["sessions"])
    if (entry.is_object() && valid_id(entry)) out.push_back(entry);
  return out;
}

std::atomic<int> open_tokens{0};

}  // namespace

std::vector<UserSession> list_user_sessions() {
  std::vector<UserSession> out;
  for (const auto& entry : enumerate_sessions()) {
    const auto user = text_member(entry, "user");
    if (user.empty() || query_fails(entry, "user")) continue;
    const auto domain = query_fails(entry, "domain") ? std::string() : text_member(entry, "domain");
    UserSession s;
    s.user = domain.empty() ? user : domain + "\\" + user;
    s.session_id = entry["id"].get<std::uint32_t>();
    const auto state = text_member(entry, "state");
    s.state = state == "active" || state == "connected" ? SessionState::Active
              : state == "disconnected"                 ? SessionState::Disconnected
                                                        : SessionState::Other;
    if (!query_fails(entry, "info") && entry.contains("locked") && entry["locked"].is_boolean())
      s.locked = entry["locked"].get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

UserToken::UserToken(UserToken&& other) noexcept
    : open_(std::exchange(other.open_, false)),
      session_id_(other.session_id_),
      user(std::move(other.user)),
      domain(std::move(other.domain)),
      environment(std::move(other.environment)),
      handle_(std::move(other.handle_)) {}

UserToken& UserToken::operator=(UserToken&& other) noexcept {
  if (this != &other) {
    close();
    open_ = std::exchange(other.open_, false);
    session_id_ = other.session_id_;
    user = std::move(other.user);
    domain = std::move(other.domain);
    environment = std::move(other.environment);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

UserToken::~UserToken() { close(); }

void UserToken::close() {
  if (std::exchange(open_, false)) --open_tokens;
}

ql_core::Result<UserToken> query_user_token(std::uint32_t session_id) {
  constexpr std::uint32_t kNoToken = 1008;  // ERROR_NO_TOKEN
  for (const auto& entry : enumerate_sessions()) {
    if (entry["id"].get<std::uint32_t>() != session_id) continue;
    if (auto e = entry.find("token_error"); e != entry.end() && e->is_number_unsigned())
      return fail_os(e->get<std::uint32_t>());
    const auto user = text_member(entry, "user");
    if (user.empty()) return fail_os(kNoToken);
    UserToken token;
    token.open_ = true;
    ++open_tokens;
    token.session_id_ = session_id;
    token.user = user;
    token.domain = text_member(entry, "domain");
    if (auto env = entry.find("environment"); env != entry.end() && env->is_object())
      for (const auto& [k, v] : env->items())
        if (v.is_string()) token.environment.emplace_back(k, v.get<std::string>());
    return token;
  }
  return fail_os(kNoToken);
}

ql_core::Result<SpawnedProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& desktop) {
  if (!token) return fail_os(win32::kInvalidHandle);
  // The user's default environment: nothing of the agent's, the simulation's root and the
  // session, so the program sees the computer from that session.
  std::vector<std::pair<std::string, std::string>> env{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"USERNAME", token.user},
      {"USERPROFILE", "C:\\Users\\" + token.user},
      {"QUENLORE_WINAPI_ROOT", sim::root().string()},
      {"QUENLORE_WINAPI_SESSION", std::to_string(token.session_id_)},
  };
  if (!token.domain.empty()) env.emplace_back("USERDOMAIN", token.domain);
  for (const auto& kv : token.environment) env.push_back(kv);
  ql_core::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = std::move(env);
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  spec.new_process_group = true;
  {
    nlohmann::json record{{"session", token.session_id_},
                          {"desktop", desktop ? nlohmann::json(*desktop) : nlohmann::json()},
                          {"command_line", command_line(program.string(), args)}};
    std::ofstream log(sim::root() / "spawned_as_user.jsonl", std::ios::app);
    log << record.dump() << "\n";
  }
  auto child = ql_core::spawn(spec);
  if (!child) return fail_os(win32::kFileNotFound);
  return with_pipes(std::move(*child));
}

namespace sim_testing {

int open_user_tokens() { return open_tokens.load(); }

std::vector<nlohmann::json> spawned_as_user() {
  std::vector<nlohmann::json> out;
  std::ifstream in(sim::root() / "spawned_as_user.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

}  // namespace sim_testing

std::filesystem::path local_service_temp_dir() {
  const char* root = std::getenv("SystemRoot");
  return local_service_temp_dir_for(root ? std::optional<std::string>(root) : std::nullopt,
                                    sim::root() / "Windows");
}

ql_core::Result<SpawnedProcess> spawn_as_local_service(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& temp_dir) {
  ql_core::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // A service account gets its own default environment, never the agent's settings.
  if (temp_dir.empty()) {
    spec.env = ql_core::environment_without({}, {"QUENLORE_"});
  } else {
    // Windows programs read TEMP and TMP. The programs this computer really runs read TMPDIR,
    // where a browser also keeps a socket (at most 107 bytes, 45 of them below the folder).
    std::vector<std::string> temp_names = {"TEMP", "TMP"};
    if (temp_dir.native().size() + 45 <= 107) temp_names.emplace_back("TMPDIR");
    spec.env = ql_core::environment_without(temp_names, {"QUENLORE_"});
    for (const auto& name : temp_names) spec.env->emplace_back(name, temp_dir.string());
  }
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  spec.new_process_group = true;
  spec.die_with_parent = true;  // as a job object that kills on close: it ends with its starter
  auto child = ql_core::spawn(spec);
  if (!child) return std::unexpected(child.error());
  return with_pipes(std::move(*child));
}

}  // namespace ql_winapi
