// The simulated computer's accounts: LocalService is the current user here, and its
// folders lie under the simulation's root. The interactive sessions are listed in the root's
// sessions.json:
//   {"sessions": [{"id": 1, "user": "alice", "domain": "CORP", "state": "active",
//                  "locked": false}]}
// "state" is one of the system's connect states: active, connected, connect_query, shadow,
// disconnected, idle, listen, reset, down, init. "domain" and "locked" may be left out.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ql_winapi/sessions.h"
#include "sim/root.h"
#include "sim/sim.h"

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

std::vector<UserSession> list_user_sessions() {
  std::ifstream in(sim::root() / "sessions.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_array()) return {};
  std::vector<UserSession> out;
  for (const auto& entry : doc["sessions"]) {
    if (!entry.is_object()) continue;
    const auto user = text_member(entry, "user");
    if (user.empty() || !entry.contains("id") || !entry["id"].is_number_unsigned() ||
        entry["id"].get<std::uint64_t>() > 0xFFFFFFFFu)
      continue;
    const auto domain = text_member(entry, "domain");
    UserSession s;
    s.user = domain.empty() ? user : domain + "\\" + user;
    s.session_id = entry["id"].get<std::uint32_t>();
    const auto state = text_member(entry, "state");
    s.state = state == "active" || state == "connected" ? SessionState::Active
              : state == "disconnected"                 ? SessionState::Disconnected
                                                        : SessionState::Other;
    if (entry.contains("locked") && entry["locked"].is_boolean()) s.locked = entry["locked"].get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

std::filesystem::path local_service_temp_dir() {
  const char* root = std::getenv("SystemRoot");
  return local_service_temp_dir_for(root ? std::optional<std::string>(root) : std::nullopt,
                                    sim::root() / "Windows");
}

ql_core::Result<SpawnedProcess> spawn_as_local_service(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  ql_core::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // A service account gets its own default environment, never the agent's settings.
  spec.env = ql_core::environment_without({}, {"QUENLORE_"});
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  spec.new_process_group = true;
  auto child = ql_core::spawn(spec);
  if (!child) return std::unexpected(child.error());
  SpawnedProcess out;
  out.stdin_pipe = child->take_stdin();
  out.stdout_pipe = child->take_stdout();
  out.stderr_pipe = child->take_stderr();
  out.process = std::move(*child);
  return out;
}

}  // namespace ql_winapi
