#pragma once
// The worker's state of the open application, what its operations share, and the dispatch
// of one request.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_desktop/protocol.h"
#include "ql_winapi/clock.h"
#include "ql_winapi/process.h"
#include "ql_winapi/types.h"
#include "ql_winapi/uia.h"
#include "win/apps.h"
#include "win/elements.h"

namespace ql_desktop {

class Tray;

// The UI Automation object and the element table.
struct WorkerUia {
  ql_winapi::Automation automation;
  ElementTable elements;
};

// The open application, owned by the request loop for the whole run.
struct WorkerState {
  std::optional<ql_winapi::WindowHandle> start_window;
  std::optional<ql_winapi::WindowHandle> last_window;
  std::optional<AppEntry> open_app;
  std::optional<std::uint32_t> app_process_id;
  // The started process, held from its start so that ending it can never reach another
  // process that got its id later.
  ql_winapi::ProcessHandle app_process;
  WorkerUia uia;
};

// What the operations use beside the state: the clock every wait goes by, the catalogue
// cache, and where a note for the agent's log goes (standard error).
struct WorkerEnv {
  ql_winapi::Clock& clock;
  AppCache& apps;
  std::function<void(std::string_view)> note;
};

inline constexpr std::string_view kPausedMessage = "journeys are paused on this desktop (its Quenlore tray icon)";

// The Hello record as it is now.
Hello hello_facts(std::string_view version);

// Carries out one request with the state, the tray and the environment.
std::expected<nlohmann::json, Failure> dispatch_request(const Request& request, WorkerState& state, Tray& tray,
                                                        WorkerEnv& env, std::string_view version);

}  // namespace ql_desktop
