/*
 * Serves the exploration requests that poll_explore fetches. Each request gets its own task, which
 * runs one op and posts the op's JSON answer, a refusal being an ordinary answer with an "error"
 * text. An opened session stays in session_table between requests, together with its slot and, for
 * a desktop app, the engine permit; trials hold theirs only while they run. The table, the
 * in-flight set and the command counts each have a mutex that is released before a coroutine
 * waits, while a session's own lock is held across waits. Closing goes through retire, which
 * expects an entry already taken out of the table.
 */
#include "quenlore_agent/explore/explorer.h"

#include <algorithm>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ql_core/log.h"
#include "ql_core/text.h"
#include "ql_journey/desktop/worker.h"
#include "ql_journey/run/browser_opener.h"
#include "quenlore_agent/service/execution.h"
#include "quenlore_agent/service/loop.h"

namespace quenlore_agent {

namespace asio = boost::asio;
using nlohmann::json;
using ql_core::Uuid;
using std::chrono::steady_clock;

namespace {

// The name is what a log filter's target matches: an item such as quenlore_agent::explore=debug
// sets the level of this logger by itself.
auto log() { return ql_core::logger("quenlore_agent::explore"); }

constexpr std::uint32_t kAnswerAttempts = 5;
// Counts tasks, not sessions: a command or a close takes a place too, and keeps it until its
// answer is posted or given up.
constexpr std::uint32_t kMaxRequestTasks = 64;
// A Retry-After beyond this is waited as this: a longer one would silence polling for good.
constexpr std::chrono::seconds kLongestPause = kRetryAfterCap;

// Log lines are written outside the coroutines: g++ 12 cannot keep a format string's literal in
// a coroutine frame.
void log_poll_failed(const std::string& error) { log()->warn("exploration poll: {}", error); }
void log_session_ended(const Uuid& id) {
  log()->info("exploration session ended (idle, expired or crashed) session={}", id.text());
}
// A page's address as the browser reads it: a user name and password end at the host, which
// ends at the first "/", "?", "#" or backslash; they are left out. An "@" past the host is the
// path's (a profile's "/@ada") and stays.
std::string page_url_for_log(std::string_view url) {
  // With u:p@h as the part after the scheme and /@ada following it, the host part ends at the
  // slash, rfind gives 3, and the scheme plus h/@ada is returned. Text without "://" comes back
  // unchanged.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto host_start = scheme + 3;
  // find_first_of gives npos when nothing follows the host; the min turns that into the end of the
  // text.
  const auto host_end = std::min(url.find_first_of("/?#\\", host_start), url.size());
  // The last "@" before the host's end is the one that counts, so a password that itself holds an
  // "@" is left out whole.
  const auto at = url.substr(host_start, host_end - host_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}
void log_session_opened(const Uuid& id, const std::string& start_url, const std::string& app) {
  log()->info("exploration session opened session={} start_url={} app={}", id.text(),
              ql_core::log_quoted(page_url_for_log(start_url)), ql_core::log_quoted(app));
}
void log_session_stopped(const Uuid& id) { log()->info("exploration session stopped session={}", id.text()); }
void log_trial_finished(const std::string& journey, ql_core::RunResult result) {
  log()->info("trial run finished journey={} result={}", ql_core::log_quoted(journey), result_word(result));
}
void log_answer_rejected(const Uuid& request, const std::string& error) {
  log()->warn("exploration answer rejected: {} request={}", error, request.text());
}
void log_answer_failed(const Uuid& request, const std::string& error) {
  log()->warn("exploration answer: {} request={}", error, request.text());
}

// Ops report failure by returning this object instead of throwing, so a refusal travels through
// post_answer like a result.
json refusal(std::string text) {
  json answer = json::object();
  answer["error"] = std::move(text);
  return answer;
}

// The seconds of a Retry-After, without overflowing a time point.
steady_clock::duration seconds_saturated(std::uint64_t seconds) {
  // Compared while still unsigned: a value too large for a signed 64-bit count is capped here and
  // never reaches the cast below, where it could turn negative.
  if (seconds >= static_cast<std::uint64_t>(kLongestPause.count())) return kLongestPause;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// These two ops start something new: they need a nonzero session limit, take a slot, and have
// their session marked in flight from the poll until they are served.
bool is_open_or_try(const std::string& op) { return op == "open" || op == "try"; }

// Keeps a request task counted while it runs.
class TaskCount {
 public:
  // Adds nothing to the count: poll_explore already did so before it spawned the task. Creating
  // one of these without that earlier increment would make the unsigned count wrap.
  explicit TaskCount(std::shared_ptr<Explorer> e) : explorer_(std::move(e)) {}
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  ~TaskCount() {
    // Lowered before the notify, so that a waiter that wakes and reads the count again sees the
    // free place.
    explorer_->tasks.fetch_sub(1);
    explorer_->task_ended.notify();
  }

 private:
  // Shared ownership, because the destructor still needs the explorer when the task is the last
  // one using it.
  std::shared_ptr<Explorer> explorer_;
};

// Takes the request's session out of the in-flight set however its handling ends.
class InFlight {
 public:
  InFlight(Explorer& e, Uuid id, bool active) : explorer_(e), id_(id), active_(active) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { done(); }
  // Runs at most once in effect. After an explicit call the destructor does nothing; otherwise it
  // could erase an id that a later poll has marked again in the meantime.
  void done() {
    if (!active_) return;
    active_ = false;
    std::lock_guard lock(explorer_.in_flight_mutex);
    explorer_.in_flight.erase(id_);
  }

 private:
  Explorer& explorer_;
  Uuid id_;
  bool active_;
};

// Lets go of the desktop worker a session or trial used when a request to it was abandoned:
// it may still act on that request, so nobody gets it again. Called while the engine permit
// is still held, so no other desktop user is working with it.
asio::awaitable<void> drop_owing_worker(Explorer& e, const std::shared_ptr<std::atomic<bool>>& owes) {
  // A null flag means that nothing was tracked and counts as owing nothing.
  if (!owes || !owes->load()) co_return;
  co_await e.seams.drop_desktop_worker(e.engines);
}

// Closes a session that has left the table (once), lets go of an owing worker, then drops the
// entry, which returns its permits.
asio::awaitable<void> retire(Explorer& e, SessionEntry entry) {
  auto& session = *entry.held->session;
  {
    // A command that found the session before it left the table may still be running, or waiting
    // for its turn; closing waits for the lock rather than pulling the session from under it.
    auto guard = co_await entry.held->lock.lock();
    co_await ql_journey::close_session(session);
  }
  co_await drop_owing_worker(e, session.worker_owes_answer);
}

// Counts a command of its session while it runs or waits; empty when the session has as many
// as it may.
class SessionCommand {
 public:
  // Commands that wait for the session's lock count as well, which bounds the queue and not just
  // the running one. The check and the increment share one lock, so two tasks cannot both take the
  // last place.
  static std::optional<SessionCommand> enter(Explorer& e, const Uuid& id) {
    std::lock_guard lock(e.commands_mutex);
    auto& count = e.commands[id];
    if (count >= kCommandsPerSession) return std::nullopt;
    ++count;
    return SessionCommand(e, id);
  }
  // The moved-from object loses its explorer pointer, so its destructor skips the decrement and
  // the command is counted down once.
  SessionCommand(SessionCommand&& other) noexcept : explorer_(std::exchange(other.explorer_, nullptr)), id_(other.id_) {}
  SessionCommand(const SessionCommand&) = delete;
  SessionCommand& operator=(const SessionCommand&) = delete;
  SessionCommand& operator=(SessionCommand&&) = delete;
  ~SessionCommand() {
    if (!explorer_) return;
    std::lock_guard lock(explorer_->commands_mutex);
    auto it = explorer_->commands.find(id_);
    // Erasing at zero keeps the map to ids with commands at hand; ids that a server names once
    // would otherwise pile up.
    if (it != explorer_->commands.end() && --it->second == 0) explorer_->commands.erase(it);
  }

 private:
  SessionCommand(Explorer& e, Uuid id) : explorer_(&e), id_(id) {}
  Explorer* explorer_;
  Uuid id_;
};

// Removes the entry of `id` if it still holds `held`.
std::optional<SessionEntry> take_entry(Explorer& e, const Uuid& id, const std::shared_ptr<HeldSession>& held) {
  // Lookup and removal happen under one lock, so when a close, the reaper and a failed command
  // compete for a session, one of them gets the entry and closes it. A null `held` accepts
  // whatever session has the id; a non-null one protects a newer session that was opened under the
  // same id.
  std::lock_guard lock(e.table_mutex);
  auto it = e.session_table.find(id);
  if (it == e.session_table.end() || (held && it->second.held != held)) return std::nullopt;
  SessionEntry entry = std::move(it->second);
  e.session_table.erase(it);
  return entry;
}

// Only a boolean true asks for a screenshot. A missing member or another type counts as no and
// does not refuse the command.
bool wants_screenshot(const json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("screenshot");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// A missing script, or one that is not a string, becomes the empty script, which is also what
// "observe" passes on.
std::string script_of(const json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("script");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------------------------
// The ops

asio::awaitable<json> open_op(std::shared_ptr<Explorer> e, const ExploreRequest& request) {
  auto options = ql_journey::open_options_from_value(request.body);
  if (!options) co_return refusal("invalid open request: " + options.error().message());
  // Taken before an engine starts, and without waiting. The slot stays in this coroutine until it
  // moves into the table entry, so every refusal on the way gives it back.
  auto slot = e->slots.try_acquire();
  if (!slot) co_return refusal(capacity_refusal(e->session_limit));

  std::optional<ql_core::AsyncSemaphore::Permit> permit;
  ql_journey::EngineRef engine;
  if (!options->app) {
    auto started = co_await e->seams.browser_engine(e->engines);
    if (!started) co_return refusal(browser_context(started.error().message()));
    engine = std::move(*started);
  } else {
    if (auto refused = e->seams.check_desktop_app(*e->engines, *options->app)) co_return refusal(*refused);
    // Does not wait for the desktop, unlike a trial: another session may hold it for as long as
    // that session lives. The permit goes into the table entry and is held until the session is
    // retired.
    permit = try_engine_permit(*e->engines);
    if (!permit) {
      co_return refusal("the desktop of this runner is busy (another session or a desktop journey); try again shortly");
    }
    auto started = co_await e->seams.desktop_engine(e->engines);
    if (!started) co_return refusal(desktop_context(started.error().message()));
    engine = std::move(*started);
  }

  // Copied for the log line, since the options are moved into open_session.
  const std::string start_url = options->start_url;
  const std::string app = options->app.value_or("");
  auto opened = co_await ql_journey::open_session(std::move(engine), std::move(*options), e->seams.tuning);
  if (!opened) {
    // No session exists here to carry the flag, so one already set to true is made for
    // drop_owing_worker. The permit is still held by this coroutine, as that function requires.
    if (opened.error().worker_owes_answer) {
      auto owes = std::make_shared<std::atomic<bool>>(true);
      co_await drop_owing_worker(*e, owes);
    }
    co_return refusal(opened.error().message);
  }
  log_session_opened(request.session, start_url, app);

  auto held = std::make_shared<HeldSession>();
  held->session = opened->session;
  std::optional<SessionEntry> replaced;
  {
    // The old entry leaves and the new one enters under a single lock, so a command for this id
    // finds one of the two sessions and never a gap. Retiring the old one has to wait, so it
    // happens after the mutex is released.
    std::lock_guard lock(e->table_mutex);
    auto it = e->session_table.find(request.session);
    if (it != e->session_table.end()) {
      replaced = std::move(it->second);
      e->session_table.erase(it);
    }
    e->session_table.emplace(request.session, SessionEntry{held, std::move(permit), std::move(*slot)});
  }
  // The session that held the id is closed as the reaper would close it.
  if (replaced) co_await retire(*e, std::move(*replaced));
  co_return ql_journey::serialize_explore_answer(opened->answer);
}

asio::awaitable<json> command_op(std::shared_ptr<Explorer> e, const ExploreRequest& request, bool with_script) {
  // Lives until the coroutine ends, so the time spent waiting for the session's lock is counted
  // too.
  auto counted = SessionCommand::enter(*e, request.session);
  if (!counted) co_return refusal(session_busy_refusal(kCommandsPerSession));
  const bool screenshot = wants_screenshot(request.body);
  std::string script;
  if (with_script) script = script_of(request.body);
  std::shared_ptr<HeldSession> held;
  {
    std::lock_guard lock(e->table_mutex);
    auto it = e->session_table.find(request.session);
    // The shared pointer is copied out, so the session object stays alive even if a close or the
    // reaper takes the entry while this command waits.
    if (it != e->session_table.end()) held = it->second.held;
  }
  if (!held) co_return refusal("this runner does not hold the session (it restarted, or the session expired)");

  // Commands of one session run one at a time. Holding this lock also keeps the reaper away,
  // because it skips sessions that it cannot lock.
  auto guard = co_await held->lock.lock();
  auto answer = co_await ql_journey::run_session_command(*held->session, std::move(script), screenshot);
  if (!ql_journey::session_is_dead(*held->session)) co_return ql_journey::serialize_explore_answer(answer);

  // What is left of a dead session (a crashed page's context, a browser's leftovers) is
  // closed at once rather than when the reaper would find it.
  co_await ql_journey::close_session(*held->session);
  // retire takes this same lock; without the unlock it would wait for this coroutine, which would
  // be waiting for retire.
  guard.unlock();
  // Passing `held` matters here: if the id was reopened after the unlock, the new session stays
  // and nothing is retired.
  if (auto entry = take_entry(*e, request.session, held)) co_await retire(*e, std::move(*entry));
  co_return refusal("the page crashed, the browser stopped or the app's worker ended; open a new session");
}

asio::awaitable<json> close_op(std::shared_ptr<Explorer> e, const ExploreRequest& request) {
  auto entry = take_entry(*e, request.session, nullptr);
  // An unknown id is answered like a successful close, so closing twice does no harm.
  if (!entry) co_return json::object();
  co_await retire(*e, std::move(*entry));
  log_session_stopped(request.session);
  co_return json::object();
}

asio::awaitable<json> trial_op(std::shared_ptr<Explorer> e, const ExploreRequest& request) {
  if (!request.body.is_object() || !request.body.contains("journey")) co_return refusal("the request has no journey");
  auto served = journey_from_value(request.body.at("journey"));
  if (!served) co_return refusal("invalid journey: " + served.error().message());
  auto configured = journey_from_config(*served, 0, nullptr);
  if (!configured) co_return refusal("invalid journey: " + configured.error().message());
  const auto& entry = configured->entry;
  // Trials draw on the same slots as sessions. With a limit of 3 and two open sessions, one trial
  // can run and a second is refused.
  auto slot = e->slots.try_acquire();
  if (!slot) co_return refusal(capacity_refusal(e->session_limit));

  ql_core::RunRecord record;
  if (entry.target.is_browser()) {
    auto started = co_await e->seams.browser_engine(e->engines);
    if (!started) co_return refusal(browser_context(started.error().message()));
    record = co_await ql_journey::run_trial(std::move(*started), entry, e->seams.tuning.run);
  } else {
    const std::string& app = entry.target.desktop()->app;
    if (auto refused = e->seams.check_desktop_app(*e->engines, app)) co_return refusal(*refused);
    // A trial waits for the desktop, but only for desktop_busy_wait. The permit then lasts to the
    // end of this block, past drop_owing_worker, so no other permit holder uses the worker while
    // it is let go.
    auto permit = co_await ql_core::race_deadline(acquire_engine_permit(e->engines),
                                                  steady_clock::now() + e->seams.desktop_busy_wait);
    if (!permit) co_return refusal("the desktop of this runner stayed busy");
    auto started = co_await e->seams.desktop_engine(e->engines);
    if (!started) co_return refusal(desktop_context(started.error().message()));
    // Shared with the wrapped client below, which can set it during the run; it is read once the
    // trial has ended. For an engine of another kind nothing is wrapped and it stays false.
    auto owes = std::make_shared<std::atomic<bool>>(false);
    auto* desktop = std::get_if<ql_journey::EngineRef::Desktop>(&started->value);
    if (desktop) desktop->client = ql_journey::track_worker_answers(desktop->client, owes);
    record = co_await ql_journey::run_trial(std::move(*started), entry, e->seams.tuning.run);
    co_await drop_owing_worker(*e, owes);
  }
  log_trial_finished(entry.name, record.result);
  co_return ql_journey::inline_evidence(record);
}

asio::awaitable<json> run_op(std::shared_ptr<Explorer> e, ExploreRequest request) {
  if (!e->run_hook) co_return refusal("this runner runs no journeys");
  co_return co_await (*e->run_hook)(std::move(request));
}

json unknown_op(const std::string& op) { return refusal("unknown request " + op + "; update Quenlore Agent"); }

asio::awaitable<json> serve(std::shared_ptr<Explorer> e, const ExploreRequest& request) {
  const std::string& op = request.op;
  // A limit of 0 turns off only "open" and "try"; "run" is still served when a hook is present.
  if (is_open_or_try(op) && e->session_limit == 0) co_return refusal("exploration is not enabled on this runner");
  // A body with a text past the poll's bound was not kept; "close" reads none.
  if (request.body_error && (op == "open" || op == "do" || op == "observe" || op == "try" || op == "run"))
    co_return refusal("invalid " + op + " request: " + *request.body_error);
  if (op == "open") co_return co_await open_op(e, request);
  if (op == "do") co_return co_await command_op(e, request, true);
  if (op == "observe") co_return co_await command_op(e, request, false);
  if (op == "close") co_return co_await close_op(e, request);
  if (op == "try") co_return co_await trial_op(e, request);
  if (op == "run") co_return co_await run_op(e, request);
  co_return unknown_op(op);
}

// Up to five attempts; a 4xx other than 429 is final.
asio::awaitable<void> post_answer(std::shared_ptr<Explorer> e, const Uuid& request, json answer) {
  for (std::uint32_t k = 0; k < kAnswerAttempts; ++k) {
    auto posted = co_await e->seams.post_answer(request.text(), answer);
    if (posted) co_return;
    const auto& error = posted.error();
    // A 404 ends the attempts, as the same answer would be rejected again; a 429, a 503 or an
    // error without a status is tried again.
    if (error.kind == ApiError::Kind::Status && error.status >= 400 && error.status <= 499 && error.status != 429) {
      log_answer_rejected(request, error.text());
      co_return;
    }
    log_answer_failed(request, error.text());
    // The wait doubles with each failure: 1 second after the first, 2 after the second, 4 after
    // the third.
    co_await e->seams.clock->sleep_for(std::chrono::seconds(1u << k));
  }
}

asio::awaitable<void> request_task(std::shared_ptr<Explorer> e, ExploreRequest request) {
  // Covers posting the answer as well as serving it, so a count of zero means that no answer is
  // still on its way.
  TaskCount counted(e);
  co_await handle_explore_request(e, std::move(request));
}

}  // namespace

std::string capacity_refusal(std::uint32_t limit) {
  return fmt::format("this runner holds as many sessions and trials as it offers ({}); close one first", limit);
}

std::string session_busy_refusal(std::uint32_t waiting) {
  return fmt::format("this session already has {} requests running or waiting; send the next once they are answered",
                     waiting);
}

// The seed is drawn once per process and mixed with each byte of the id, so the same id hashes
// differently in another run. The hash suits in-memory tables only and must not be stored or
// compared between processes.
std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  static const std::uint64_t seed = [] {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random();
  }();
  std::uint64_t h = seed ^ 0xcbf29ce484222325ull;
  for (auto b : id.bytes) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

// The lambdas copy the client and the token, since they are called long after this function has
// returned.
ExploreSeams default_explore_seams(ApiClient client, std::string token) {
  ExploreSeams s;
  s.clock = real_clock();
  s.poll = [client, token](std::uint32_t capacity, std::vector<std::string> sessions) {
    return explore_poll(client, token, capacity, std::move(sessions));
  };
  s.post_answer = [client, token](std::string id, json answer) {
    return explore_answer(client, token, std::move(id), std::move(answer));
  };
  s.browser_engine = [](std::shared_ptr<Engines> engines) -> asio::awaitable<ql_core::Result<ql_journey::EngineRef>> {
    auto browser = co_await start_browser_engine(std::move(engines));
    if (!browser) co_return std::unexpected(std::move(browser.error()));
    co_return ql_journey::browser_engine(std::move(*browser));
  };
  s.desktop_engine = [](std::shared_ptr<Engines> engines) -> asio::awaitable<ql_core::Result<ql_journey::EngineRef>> {
    auto worker = co_await start_desktop_engine(std::move(engines));
    if (!worker) co_return std::unexpected(std::move(worker.error()));
    co_return ql_journey::EngineRef{ql_journey::EngineRef::Desktop{ql_journey::worker_desktop(std::move(*worker))}};
  };
  s.drop_desktop_worker = [](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    auto guard = co_await engines->desktop_mutex.lock();
    engines->desktop.reset();
  };
  // The sense is reversed here: an empty result means the app is allowed, and a text is the reason
  // for the refusal.
  s.check_desktop_app = [](const Engines& engines, std::string_view app) -> std::optional<std::string> {
    auto allowed = check_desktop_app_allowed(engines, app);
    if (allowed) return std::nullopt;
    return allowed.error().message();
  };
  return s;
}

// `slots` reads the member `engines`, as the parameter `e` has been moved from by then. Members
// are initialised in the order the class declares them, so `engines` must be declared before
// `slots`.
Explorer::Explorer(ApiClient c, std::string t, std::shared_ptr<Engines> e, std::uint32_t limit,
                   std::optional<RunHook> hook, ExploreSeams s)
    : client(std::move(c)),
      token(std::move(t)),
      engines(std::move(e)),
      run_hook(std::move(hook)),
      session_limit(limit),
      seams(std::move(s)),
      slots(engines->engine_permit.get_executor(), limit) {}

std::shared_ptr<Explorer> create_explorer(ApiClient client, std::string token, std::shared_ptr<Engines> engines,
                                          std::uint32_t session_limit, std::optional<RunHook> run_hook,
                                          std::optional<ExploreSeams> seams) {
  // Must come before the next statement, which moves the client and the token away.
  ExploreSeams s = seams ? std::move(*seams) : default_explore_seams(client, token);
  return std::make_shared<Explorer>(std::move(client), std::move(token), std::move(engines), session_limit,
                                    std::move(run_hook), std::move(s));
}

// An id can appear twice, because an open enters the table before it leaves the in-flight set. The
// duplicate makes the poll offer less capacity, never more.
std::vector<Uuid> held_session_ids(Explorer& e) {
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(e.table_mutex);
    for (const auto& [id, entry] : e.session_table) ids.push_back(id);
  }
  std::lock_guard lock(e.in_flight_mutex);
  for (const auto& id : e.in_flight) ids.push_back(id);
  return ids;
}

// Works in two steps: due entries are moved out of the table under its mutex, then closed one
// after another without it, because closing has to wait. With `everything`, sessions that are not
// due go too, but one whose lock is taken is left alone in either case.
asio::awaitable<void> reap_sessions(std::shared_ptr<Explorer> e, bool everything) {
  const auto now = e->seams.clock->steady_now();
  struct Reaped {
    Uuid id;
    SessionEntry entry;
    bool due;  // idle, expired or dead; else stopped with everything
  };
  std::vector<Reaped> reaped;
  {
    std::lock_guard lock(e->table_mutex);
    for (auto it = e->session_table.begin(); it != e->session_table.end();) {
      // Empty means the session is busy with a command, false that it is free and still good, true
      // that it is idle, expired or dead.
      std::optional<bool> due;
      if (auto free = it->second.held->lock.try_lock()) {
        const auto& session = *it->second.held->session;
        due = now >= ql_journey::session_deadline(session) || ql_journey::session_is_dead(session);
      }
      if (due && (*due || everything)) {
        reaped.push_back(Reaped{it->first, std::move(it->second), *due});
        it = e->session_table.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : reaped) {
    if (r.due) {
      log_session_ended(r.id);
      co_await retire(*e, std::move(r.entry));
    } else {
      co_await retire(*e, std::move(r.entry));
      log_session_stopped(r.id);
    }
  }
}

// Ends the free sessions first, then takes the busy ones out of the table so that no further
// command can find them.
asio::awaitable<void> stop_sessions(std::shared_ptr<Explorer> e, steady_clock::time_point deadline) {
  co_await reap_sessions(e, true);
  std::vector<std::pair<Uuid, SessionEntry>> busy;
  {
    std::lock_guard lock(e->table_mutex);
    for (auto& [id, entry] : e->session_table) busy.emplace_back(id, std::move(entry));
    e->session_table.clear();
  }
  // Every busy session is told to end before the first one is waited for. Their commands can then
  // wind down side by side, and retire gets each session's lock sooner.
  for (auto& b : busy)
    b.second.held->session->control->end(
        ql_journey::EndReason{"the runner stopped", std::nullopt, false, ql_core::RunResult::Error});
  for (auto& b : busy) {
    // The deadline is one point in time for all sessions, so what one close uses up is gone for
    // those after it.
    co_await ql_core::race_deadline(retire(*e, std::move(b.second)), deadline);
    log_session_stopped(b.first);
  }
}

asio::awaitable<void> poll_explore(std::shared_ptr<Explorer> e) {
  auto& clock = *e->seams.clock;
  const auto executor = co_await asio::this_coro::executor;
  std::uint32_t failures = 0;
  for (;;) {
    // Reaping comes first, so that sessions which have just expired are neither reported as held
    // nor subtracted from the capacity.
    co_await reap_sessions(e);
    auto held = held_session_ids(*e);
    // Guards an unsigned subtraction. With a limit of 4 and 3 ids held the poll offers 1; with 5
    // ids, possible when one is listed twice, it offers 0 instead of a huge number.
    const std::uint32_t capacity =
        held.size() >= e->session_limit ? 0 : e->session_limit - static_cast<std::uint32_t>(held.size());
    std::vector<std::string> ids;
    ids.reserve(held.size());
    for (const auto& id : held) ids.push_back(id.text());

    const auto sent = clock.steady_now();
    auto polled = co_await e->seams.poll(capacity, std::move(ids));
    if (!polled) {
      ++failures;
      const auto& error = polled.error();
      log_poll_failed(error.text() + retry_after_note(error.status_retry_after()));
      // The count was raised just above, so the pauses run 2, 4, 8, 16 and then 32 seconds. A
      // Retry-After replaces this value rather than adding to it: after five failures, a
      // Retry-After of 3 waits 3 seconds, not 32.
      steady_clock::duration pause = std::chrono::seconds(1u << std::min<std::uint32_t>(failures, 5));
      // A Retry-After of 0 still waits a second, as the check-in does.
      if (error.kind == ApiError::Kind::Status && error.retry_after)
        pause = std::max<steady_clock::duration>(seconds_saturated(*error.retry_after), std::chrono::seconds(1));
      co_await clock.sleep_for(pause);
      continue;
    }
    failures = 0;
    for (auto& request : polled->requests) {
      // A server may send any number of requests: so many are handled at once, and the rest
      // wait for room (and the next poll with them).
      while (e->tasks.load() >= kMaxRequestTasks) co_await e->task_ended.wait();
      // Marked here and not in the task, so that the next poll counts the session even if its task
      // has not started yet.
      if (is_open_or_try(request.op)) {
        std::lock_guard lock(e->in_flight_mutex);
        e->in_flight.insert(request.session);
      }
      // Raised before the spawn for the same reason: the loop above and wait_requests_done must
      // see a task that is spawned but not yet running.
      e->tasks.fetch_add(1);
      asio::co_spawn(executor, request_task(e, std::move(request)), asio::detached);
    }
    // A server that answers at once with nothing is not polled more than once a second.
    if (polled->requests.empty()) {
      // An empty answer after 0.2 seconds is followed by a wait of 0.8; one that took a second or
      // longer is followed by the next poll directly.
      const auto took = clock.steady_now() - sent;
      if (took < std::chrono::seconds(1)) co_await clock.sleep_for(std::chrono::seconds(1) - took);
    }
  }
}

asio::awaitable<void> handle_explore_request(std::shared_ptr<Explorer> e, ExploreRequest request) {
  // Only an open or a try marked its session in flight; another request naming that id must
  // not unmark it.
  InFlight in_flight(*e, request.session, is_open_or_try(request.op));
  const Uuid id = request.id;
  json answer = co_await serve(e, request);
  // Unmarked before posting, because the retries can take many seconds and a finished trial would
  // lower the offered capacity all that time. A session that was opened is in the table by now and
  // is still reported.
  in_flight.done();
  co_await post_answer(e, id, std::move(answer));
}

// Returns true once no request task is left and false when the limit passes first; tasks still
// running then are not cancelled.
asio::awaitable<bool> wait_requests_done(std::shared_ptr<Explorer> e, steady_clock::duration limit) {
  const auto deadline = steady_clock::now() + limit;
  while (e->tasks.load() > 0) {
    if (steady_clock::now() >= deadline) co_return false;
    // A wake-up tells only that some task ended or that time ran out, so the loop checks both the
    // count and the deadline again.
    co_await ql_core::race_deadline(e->task_ended.wait(), deadline);
  }
  co_return true;
}

}  // namespace quenlore_agent
