#pragma once
// The engines a runner process shares among its runs, exploration and paired mode: one
// browser, launched on first use and again after it died; the desktop worker; the desktop's
// single engine permit; and the two status records reported at enrollment and check-in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ql_core/error.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/browser.h"
#include "quenlore_agent/service/client.h"

namespace ql_desktop {
class DesktopClient;
}

namespace quenlore_agent {

// How the desktop engine is provided.
struct DesktopMode {
  struct Disabled {
    std::string reason;
  };
  struct Local {
    bool paired = false;
  };
  struct Session {
    std::string account;
  };
  std::variant<Disabled, Local, Session> value;
};

// How a browser is launched; tests put a launcher of their own in place.
using BrowserLauncher = std::function<boost::asio::awaitable<
    ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>>(const ql_journey::LaunchOptions&)>;

class Engines {
 public:
  // Both slots empty, one engine permit, the status records at their initial values.
  static std::shared_ptr<Engines> create(boost::asio::any_io_executor executor,
                                         ql_journey::LaunchOptions launch,
                                         std::uint32_t concurrency, DesktopMode mode,
                                         std::vector<std::string> desktop_apps);

  const ql_journey::LaunchOptions launch;
  const std::vector<std::string> desktop_apps;
  const DesktopMode desktop_mode;
  BrowserLauncher launcher;  // launch_chromium unless replaced before first use
  // The program started as the desktop worker; empty means this very program (tests name
  // the built agent here).
  std::filesystem::path desktop_program;

  // Shared or exclusive uses of the engines, each with its own permit.
  ql_core::AsyncSemaphore engine_permit;

  // The browser slot and its start mutex.
  ql_core::AsyncMutex browser_mutex;
  std::shared_ptr<ql_journey::BrowserProcess> browser;  // only under browser_mutex
  mutable std::mutex browser_info_mutex;
  BrowserStatus browser_info;

  // The desktop slot and its start mutex.
  ql_core::AsyncMutex desktop_mutex;
  std::shared_ptr<ql_desktop::DesktopClient> desktop;  // only under desktop_mutex
  mutable std::mutex desktop_info_mutex;
  DesktopStatus desktop_info;

  Engines(boost::asio::any_io_executor executor, ql_journey::LaunchOptions launch,
          std::uint32_t concurrency, DesktopMode mode, std::vector<std::string> desktop_apps);
};

// The shared browser: the live one, or a new launch under the start mutex. The error is the
// launcher's, without a prefix.
boost::asio::awaitable<ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>>
start_browser_engine(std::shared_ptr<Engines> engines);

// The shared desktop worker's client: the live one, or a new worker under the start mutex
// (in the configured account's session, or as this program's child). A worker that still
// owes an answer is not reused: it may act on that request at any time, so it is let go and
// a new one is started. Every start is recorded in the desktop status. Errors of the worker
// client are in its display form ("desktop worker: {}"). With `keep_busy` (the check-in's
// refresh) a live worker is kept even while it owes an answer: the run or session using it
// decides, and the check and the start are one step under the mutex.
boost::asio::awaitable<ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>>
start_desktop_engine(std::shared_ptr<Engines> engines, bool keep_busy = false);

// Ends a run's use of the shared worker. A worker that still owes the run an answer (an action
// that never returned, a close past its limit) is ended at once rather than at the next start:
// it could act on that request at any moment, and every later request would wait behind it.
// Its slot is emptied when nobody is starting a worker; else the next start finds it stopped.
void release_desktop_engine(Engines& engines, const std::shared_ptr<ql_desktop::DesktopClient>& client);

// Nothing when the runner's desktop_apps allow the app ("*", or an entry with the same
// app_key), else "desktop_apps of this runner does not list {}".
ql_core::Status check_desktop_app_allowed(const Engines& engines, std::string_view app);
// The comparison key of an app name (ql_desktop::app_key).
std::string app_key(std::string_view name);

// The desktop's permit, waiting as long as it is held elsewhere (callers bound the wait).
boost::asio::awaitable<ql_core::AsyncSemaphore::Permit> acquire_engine_permit(
    std::shared_ptr<Engines> engines);
// The permit at once, or nothing while it is held.
std::optional<ql_core::AsyncSemaphore::Permit> try_engine_permit(Engines& engines);

// Empties both slots; a browser nobody else holds is closed with its grace period.
boost::asio::awaitable<void> close_engines(std::shared_ptr<Engines> engines);

// Copies of the status records.
BrowserStatus browser_status(const Engines& engines);
DesktopStatus desktop_status(const Engines& engines);

// In Session mode, brings the desktop status up to date with the account's session.
void refresh_desktop_session(Engines& engines);

// USERNAME, else USER, else the empty text.
std::string current_user_name();

// "browser: {}", "desktop: {}".
std::string browser_context(std::string_view error);
std::string desktop_context(std::string_view error);
std::string desktop_error(std::string_view message);

}  // namespace quenlore_agent
