#pragma once
// The runner's exploration state and its poll loop. The loop asks the server for the
// assistant's requests with the capacity left, retires sessions that ran out or died, and
// serves each request in a task of its own: open a page or a desktop app as a session, run a
// script on it ("do") or just look ("observe"), close it, try a whole journey, or run a
// configured one through the service's hook. Every request is answered once, with retries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_core/sync.h"
#include "ql_core/uuid.h"
#include "ql_journey/explore/session.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/clock.h"
#include "quenlore_agent/service/engines.h"

namespace quenlore_agent {

// A "run" request handed to the service: its answer, a summary or a refusal.
using RunHook = std::function<boost::asio::awaitable<nlohmann::json>(ExploreRequest)>;

// How the explorer reaches the server, its clock and its engines; tests put their own in.
struct ExploreSeams {
  std::shared_ptr<ServiceClock> clock;
  // The long poll with the free capacity and the held session ids.
  std::function<boost::asio::awaitable<ApiResult<ExplorePoll>>(std::uint32_t capacity,
                                                              std::vector<std::string> sessions)>
      poll;
  std::function<boost::asio::awaitable<ApiResult<void>>(std::string id, nlohmann::json answer)> post_answer;
  // The engines as sessions and trials drive them; errors without their "browser: " or
  // "desktop: " context.
  std::function<boost::asio::awaitable<ql_core::Result<ql_journey::EngineRef>>(std::shared_ptr<Engines>)>
      browser_engine;
  std::function<boost::asio::awaitable<ql_core::Result<ql_journey::EngineRef>>(std::shared_ptr<Engines>)>
      desktop_engine;
  // Lets go of the desktop worker in the engines' slot, so that it ends with its apps.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Engines>)> drop_desktop_worker;
  // Nothing when the app may be opened, else the refusal.
  std::function<std::optional<std::string>(const Engines&, std::string_view app)> check_desktop_app;
  ql_journey::ExploreTuning tuning;
  std::chrono::milliseconds desktop_busy_wait{60'000};  // a desktop trial's wait for the desktop
};

// The seams of this build over `client` and `token`: the real server calls, clock and engines.
ExploreSeams default_explore_seams(ApiClient client, std::string token);

struct UuidHash {
  std::size_t operator()(const ql_core::Uuid& id) const noexcept;
};

// A session as the table keeps it: used by one holder of its lock at a time.
struct HeldSession {
  ql_core::AsyncMutex lock;
  std::shared_ptr<ql_journey::ExploreSession> session;
};

struct SessionEntry {
  std::shared_ptr<HeldSession> held;
  std::optional<ql_core::AsyncSemaphore::Permit> engine_permit;  // desktop sessions
  ql_core::AsyncSemaphore::Permit slot;                          // one of the session limit
};

class Explorer {
 public:
  Explorer(ApiClient client, std::string token, std::shared_ptr<Engines> engines, std::uint32_t session_limit,
           std::optional<RunHook> run_hook, ExploreSeams seams);

  const ApiClient client;
  const std::string token;  // never logged
  const std::shared_ptr<Engines> engines;
  const std::optional<RunHook> run_hook;
  const std::uint32_t session_limit;
  const ExploreSeams seams;

  std::mutex table_mutex;
  std::unordered_map<ql_core::Uuid, SessionEntry, UuidHash> session_table;
  std::mutex in_flight_mutex;
  std::unordered_set<ql_core::Uuid, UuidHash> in_flight;
  // Sessions held or being opened and trials running never outnumber the limit, whatever the
  // server asks for.
  ql_core::AsyncSemaphore slots;
  // Commands ("do", "observe") of each session running or waiting for it: a session serves
  // them one after another, so a flood on one session is refused beyond a few rather than
  // taking every request task from the others.
  std::mutex commands_mutex;
  std::unordered_map<ql_core::Uuid, std::uint32_t, UuidHash> commands;
  // Request tasks still running, and a wake-up whenever one ends.
  std::atomic<std::uint32_t> tasks{0};
  ql_core::Notify task_ended;
};

// `seams` left empty take this build's own over `client` and `token`.
std::shared_ptr<Explorer> create_explorer(ApiClient client, std::string token, std::shared_ptr<Engines> engines,
                                          std::uint32_t session_limit, std::optional<RunHook> run_hook,
                                          std::optional<ExploreSeams> seams = std::nullopt);

// The table's ids, then the in-flight ones (an id may be in both for a moment).
std::vector<ql_core::Uuid> held_session_ids(Explorer& explorer);

// The poll loop; runs until cancelled.
boost::asio::awaitable<void> poll_explore(std::shared_ptr<Explorer> explorer);

// Serves one request and posts its answer; never fails.
boost::asio::awaitable<void> handle_explore_request(std::shared_ptr<Explorer> explorer, ExploreRequest request);

// Retires sessions past their deadline or dead whose lock is free (all of them with
// `everything`), closing each once.
boost::asio::awaitable<void> reap_sessions(std::shared_ptr<Explorer> explorer, bool everything = false);

// At a stop: every session leaves the table and is logged as stopped. One a request is working
// on has its run ended, so that the request soon lets go, and is closed then; it is given up
// at `deadline` (its browser goes with the engines).
boost::asio::awaitable<void> stop_sessions(std::shared_ptr<Explorer> explorer,
                                           std::chrono::steady_clock::time_point deadline);

// Waits until no request task runs, at most `limit`; true when none does.
boost::asio::awaitable<bool> wait_requests_done(std::shared_ptr<Explorer> explorer,
                                                std::chrono::steady_clock::duration limit);

// Error texts of the capacity bound and of the bound on one session's waiting commands.
std::string capacity_refusal(std::uint32_t limit);
std::string session_busy_refusal(std::uint32_t waiting);
inline constexpr std::uint32_t kCommandsPerSession = 4;

}  // namespace quenlore_agent
