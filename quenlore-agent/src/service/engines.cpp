/*
 * Holds the agent's one browser and one desktop worker, starting each on demand and reusing it
 * while it is usable. Each engine has an awaitable mutex that guards its slot across a slow start,
 * and a separate plain mutex for its status record, so status reads don't wait for a launch.
 * Starting an engine writes its outcome into that record, which the status functions copy out. A
 * one-permit semaphore is offered to callers that must take turns, but the start functions do not
 * take it themselves.
 */
#include "quenlore_agent/service/engines.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ql_core/process.h"
#include "ql_core/utf8.h"
#include "ql_desktop/app_key.h"
#include "ql_desktop/client.h"
#include "ql_winapi/sessions.h"

namespace quenlore_agent {

namespace asio = boost::asio;

// Tries USERNAME, the Windows variable, then USER, the Unix one. A value that is not valid UTF-8
// is skipped like an unset one, and the result is empty when neither serves.
std::string current_user_name() {
  for (const char* name : {"USERNAME", "USER"}) {
    auto v = ql_core::environment_variable(name);
    if (v && ql_core::is_valid_utf8(*v)) return *v;
  }
  return {};
}

// The parameters are moved into members first, so the body must read desktop_mode and
// desktop_apps, not mode and apps. Nothing is started here; only the status records get their
// first contents.
Engines::Engines(asio::any_io_executor executor, ql_journey::LaunchOptions launch_options,
                 std::uint32_t concurrency, DesktopMode mode, std::vector<std::string> apps)
    : launch(std::move(launch_options)),
      desktop_apps(std::move(apps)),
      desktop_mode(std::move(mode)),
      launcher([](const ql_journey::LaunchOptions& options) {
        // start_browser_engine launches through this member rather than calling launch_chromium
        // directly, so replacing the member changes how browsers are started.
        return ql_journey::launch_chromium(options);
      }),
      engine_permit(std::move(executor), 1) {
  browser_info.concurrency = concurrency;
  if (const auto* off = std::get_if<DesktopMode::Disabled>(&desktop_mode.value)) {
    desktop_info.message = off->reason;
  } else {
    desktop_info.enabled = true;
    desktop_info.apps = desktop_apps;
    // In session mode the worker runs as the configured account, so that name is reported instead
    // of the agent's own user. A worker that starts later overwrites it with the user it reports.
    if (const auto* session = std::get_if<DesktopMode::Session>(&desktop_mode.value))
      desktop_info.user = session->account;
    else
      desktop_info.user = current_user_name();
  }
}

std::shared_ptr<Engines> Engines::create(asio::any_io_executor executor,
                                         ql_journey::LaunchOptions launch, std::uint32_t concurrency,
                                         DesktopMode mode, std::vector<std::string> desktop_apps) {
  return std::make_shared<Engines>(std::move(executor), std::move(launch), concurrency,
                                   std::move(mode), std::move(desktop_apps));
}

asio::awaitable<ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>> start_browser_engine(
    std::shared_ptr<Engines> engines) {
  // Held across the launch below, so concurrent callers queue here and then find the browser the
  // first one started instead of launching a second.
  auto guard = co_await engines->browser_mutex.lock();
  if (engines->browser && !engines->browser->connection().is_closed()) co_return engines->browser;
  // A dead browser's last reference here ends its process and removes its profile.
  engines->browser.reset();
  auto launched = co_await engines->launcher(engines->launch);
  if (!launched) {
    // The record is locked only for these writes, with no co_await inside, because a std::mutex
    // must not be held across a suspension. The message is copied before the error is moved out.
    std::lock_guard lock(engines->browser_info_mutex);
    engines->browser_info.available = false;
    engines->browser_info.message = launched.error().message();
    co_return std::unexpected(std::move(launched.error()));
  }
  {
    std::lock_guard lock(engines->browser_info_mutex);
    engines->browser_info.available = true;
    engines->browser_info.version = (*launched)->version();
    engines->browser_info.message.reset();
  }
  engines->browser = *launched;
  co_return std::move(*launched);
}

namespace {

// Starts the worker the mode asks for; the error as the status and the caller see it.
asio::awaitable<ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>> start_worker(
    const DesktopMode& mode, const std::filesystem::path& given_program) {
  using Started = ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>;
  // Desktop calls have their own error type; this flattens it to its display text so that each
  // path here returns the same Result.
  auto client_form = [](ql_desktop::DesktopResult<std::shared_ptr<ql_desktop::DesktopClient>> r) -> Started {
    if (!r) return ql_core::fail(r.error().display());
    return std::move(*r);
  };
  if (const auto* off = std::get_if<DesktopMode::Disabled>(&mode.value)) co_return ql_core::fail(off->reason);
  if (const auto* local = std::get_if<DesktopMode::Local>(&mode.value)) {
    auto program = given_program.empty() ? ql_desktop::current_program() : given_program;
    if (!program) co_return std::unexpected(std::move(program.error()));
    co_return client_form(co_await ql_desktop::DesktopClient::start(*program, local->paired));
  }
  // Disabled and Local have returned by now, so std::get finds the Session alternative. The
  // reference stays valid because the caller awaits this coroutine while holding the Engines.
  const auto& account = std::get<DesktopMode::Session>(mode.value).account;
  auto session = ql_winapi::find_user_session(account);
  if (!session)
    co_return ql_core::failf("{} is not logged on; desktop journeys need its session (autologon)", account);
  // Being logged on is not enough: a disconnected session also exists, yet has no display for the
  // worker to use, so it is refused before any process is spawned.
  if (session->state != ql_winapi::SessionState::Active)
    co_return ql_core::failf("the session of {} is not active ({})", account,
                             ql_winapi::session_state_name(session->state));
  auto program = given_program.empty() ? ql_desktop::current_program() : given_program;
  if (!program) co_return std::unexpected(std::move(program.error()));
  // Adds the session number to failures of the token query and the spawn, for instance "starting
  // the worker in session 2: ..." before the error's own text.
  auto in_session = [&](const ql_core::Error& e) {
    return ql_desktop::DesktopError::worker(
        fmt::format("starting the worker in session {}: {}", session->session_id, e.message()));
  };
  // Declared outside the block so that the spawn result outlives the token.
  ql_core::Result<ql_winapi::SpawnedProcess> spawned = ql_core::fail("");
  {
    auto token = ql_winapi::query_user_token(session->session_id);
    if (!token) co_return ql_core::fail(in_session(token.error()).display());
    // winsta0\default is the interactive desktop of the session; a process on another desktop
    // could not see or drive the user's windows.
    spawned = ql_winapi::spawn_as_user(*token, *program, {"desktop-worker"}, std::string("winsta0\\default"));
  }  // the token is closed here, whatever came of the start
  if (!spawned) co_return ql_core::fail(in_session(spawned.error()).display());
  co_return client_form(co_await ql_desktop::DesktopClient::connect(
      std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe),
      ql_desktop::hold_child(std::move(spawned->process))));
}

}  // namespace

asio::awaitable<ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>> start_desktop_engine(
    std::shared_ptr<Engines> engines, bool keep_busy) {
  auto guard = co_await engines->desktop_mutex.lock();
  // A live worker is reused if it owes no answers, or if the caller accepts a busy one through
  // keep_busy. For example, with 1 unanswered request and keep_busy false, it is dropped from the
  // slot and a new worker is started.
  if (auto& held = engines->desktop; held && held->is_alive() && (keep_busy || held->unanswered() == 0))
    co_return held;
  engines->desktop.reset();
  auto started = co_await start_worker(engines->desktop_mode, engines->desktop_program);
  {
    std::lock_guard lock(engines->desktop_info_mutex);
    auto& info = engines->desktop_info;
    if (!started) {
      info.available = false;
      info.message = started.error().message();
    } else {
      const auto& hello = (*started)->worker_hello();
      // A worker on a locked session still counts as started: it is kept and returned, and only
      // the status says unavailable, with the reason in the message.
      info.available = hello.interactive;
      info.session = hello.session;
      info.user = hello.user;
      if (hello.interactive) info.message.reset();
      else info.message = "the session is locked or shows the secure desktop";
    }
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  engines->desktop = *started;
  co_return std::move(*started);
}

// Ends a worker that still owes an answer, so the next start gets a fresh one. A null client or
// one with nothing outstanding is left running for reuse.
void release_desktop_engine(Engines& engines, const std::shared_ptr<ql_desktop::DesktopClient>& client) {
  if (!client || client->unanswered() == 0) return;
  client->end_worker();
  // This is no coroutine and cannot wait for the mutex, hence try_lock. If the lock is taken, the
  // slot stays as it is, and the next start_desktop_engine checks is_alive before reuse. The
  // comparison keeps a newer worker from being dropped in place of this client.
  if (auto guard = engines.desktop_mutex.try_lock(); guard && engines.desktop == client) engines.desktop.reset();
}

std::string app_key(std::string_view name) { return ql_desktop::app_key(name); }

// Both names go through app_key, so they match by key rather than by exact spelling. An entry "*"
// admits every app, while an empty list admits none.
ql_core::Status check_desktop_app_allowed(const Engines& engines, std::string_view app) {
  const auto key = app_key(app);
  for (const auto& entry : engines.desktop_apps)
    if (entry == "*" || app_key(entry) == key) return {};
  return ql_core::failf("desktop_apps of this runner does not list {}", app);
}

// Waits until the single permit is free; the shared_ptr parameter keeps the semaphore alive
// meanwhile. try_engine_permit is the form that returns at once, with nullopt if the permit is
// taken.
asio::awaitable<ql_core::AsyncSemaphore::Permit> acquire_engine_permit(
    std::shared_ptr<Engines> engines) {
  co_return co_await engines->engine_permit.acquire();
}

std::optional<ql_core::AsyncSemaphore::Permit> try_engine_permit(Engines& engines) {
  return engines.engine_permit.try_acquire();
}

asio::awaitable<void> close_engines(std::shared_ptr<Engines> engines) {
  {
    auto guard = co_await engines->browser_mutex.lock();
    auto browser = std::move(engines->browser);
    engines->browser.reset();
    // The slot was emptied into the local pointer, so a count of 1 means nobody else uses the
    // browser and it can be closed here. If a caller still holds it, the count is at least 2 and
    // the browser is left to its last holder.
    if (browser && browser.use_count() == 1) co_await ql_journey::close_browser(std::move(browser));
  }
  // Taken only after the browser's lock has been released, so the two engine locks are never held
  // together here.
  auto guard = co_await engines->desktop_mutex.lock();
  engines->desktop.reset();
}

BrowserStatus browser_status(const Engines& engines) {
  std::lock_guard lock(engines.browser_info_mutex);
  return engines.browser_info;
}

DesktopStatus desktop_status(const Engines& engines) {
  std::lock_guard lock(engines.desktop_info_mutex);
  return engines.desktop_info;
}

// Brings the status up to date from the session itself, without starting or touching a worker. It
// does nothing in the other modes, which have no configured account to look up.
void refresh_desktop_session(Engines& engines) {
  const auto* mode = std::get_if<DesktopMode::Session>(&engines.desktop_mode.value);
  if (!mode) return;
  std::lock_guard lock(engines.desktop_info_mutex);
  auto& info = engines.desktop_info;
  auto session = ql_winapi::find_user_session(mode->account);
  if (!session) {
    info.available = false;
    info.state = "logged-off";
    info.message = fmt::format("{} is not logged on; desktop journeys need its session (autologon)",
                               mode->account);
    return;
  }
  info.session = session->session_id;
  switch (session->state) {
    case ql_winapi::SessionState::Active:
      // The lock state is optional; when it is unknown the session is treated as unlocked and
      // reported active.
      if (session->locked.value_or(false)) {
        info.state = "locked";
        info.available = false;
        info.message = "the session is locked; input does not reach apps";
      } else {
        info.state = "active";
        info.available = true;
        info.message.reset();
      }
      break;
    case ql_winapi::SessionState::Disconnected:
      info.state = "disconnected";
      info.available = false;
      info.message =
          "the session is disconnected (an RDP client left); nothing renders until it is "
          "connected to the console";
      break;
    case ql_winapi::SessionState::Other:
      info.state = "other";
      info.available = false;
      info.message = "the session is other";
      break;
  }
}

// These prefixes tell a reader which engine an error came from: "timeout" becomes "browser:
// timeout" or "desktop: timeout".
std::string browser_context(std::string_view error) { return fmt::format("browser: {}", error); }
std::string desktop_context(std::string_view error) { return fmt::format("desktop: {}", error); }
std::string desktop_error(std::string_view message) { return desktop_context(message); }

}  // namespace quenlore_agent
