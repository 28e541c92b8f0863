#pragma once
// The simulated manager's database, services.json under the root:
//   {"services": {"<name>": {"settings": {...}, "account", "dependencies", "description",
//     "failure_actions", "failure_flag", "status": {...}, "pid", "pid_start", "connected",
//     "controls": [queued codes], "reports": [every status the service reported, in order],
//     "events": ["start", "stop", "restart after 10000 ms", ...], "failures", "last_failure_ms",
//     "restart_at_ms", "marked_for_delete", "start_args"}}}
// Every change goes through update_services, which first brings the records up to date:
// a service whose process has ended reads as stopped (a crash when it had not said so), and
// restarts that are due are carried out.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_winapi/services.h"

namespace ql_winapi::sim {

inline constexpr const char* kServicesFile = "services.json";

// The name's record in doc["services"] (names compare with ASCII letters folded), or null.
nlohmann::json* find_service(nlohmann::json& doc, std::string_view name);

// Runs `change` on the brought-up-to-date database under its lock and writes it back.
ql_core::Status update_services(const std::function<void(nlohmann::json&)>& change);

nlohmann::json status_json(const ServiceStatus& status);
ServiceStatus status_from(const nlohmann::json& record);

// Whether the process with this id is the one that was started (its start time matches) and
// has not ended.
bool process_alive(std::int64_t pid, const std::string& start_time);
// The process's start time as the system counts it; empty when it does not exist.
std::string process_start_time(std::int64_t pid);

// Records a failure of the service and schedules its restart when the failure actions say so.
void note_failure(nlohmann::json& record, std::int64_t now_ms);
std::int64_t now_ms();

}  // namespace ql_winapi::sim
