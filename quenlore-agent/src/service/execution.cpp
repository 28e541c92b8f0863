/*
 * Takes one journey run from waiting for its turn to handing over its record, both for the
 * schedule (run_scheduled) and for a request that waits for an answer (run_journey_now). Both
 * paths wait for a run slot, then a desktop journey waits for the engine permit, and
 * RunUnderWay::begin comes only after the last wait. The run itself goes through the functions in
 * RunSeams, and a refused app or a failed engine start becomes an error record rather than an
 * exception. Slot, permit and running flag are let go before the record is delivered. Scheduled
 * records are queued, while manual ones are posted directly and queued only if the post fails.
 */
#include "quenlore_agent/service/execution.h"

#include <fmt/format.h>

#include "ql_core/log.h"
#include "ql_core/record_json.h"
#include "ql_core/text.h"
#include "ql_journey/desktop/worker.h"
#include "ql_journey/run/browser_opener.h"

namespace quenlore_agent {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

auto log() { return ql_core::logger("quenlore_agent::service"); }

// Clears a running flag however its holder ends, cancellation included.
class FlagGuard {
 public:
  // The guard only clears: the flag must already be set and owned by the caller, as
  // run_journey_now ensures with exchange(true).
  explicit FlagGuard(RunningFlag flag) : flag_(std::move(flag)) {}
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  ~FlagGuard() { clear(); }
  void clear() {
    // Emptying the pointer makes a second clear do nothing. Without that, the destructor could
    // reset a flag that another run has taken since the early clear().
    if (flag_) std::exchange(flag_, nullptr)->store(false);
  }

 private:
  RunningFlag flag_;
};

// Holds a taken skipped count and gives it back unless the run that took it reports it, so
// a run cancelled before it made its record loses no count.
class TakenCount {
 public:
  TakenCount(ServiceShared& shared, std::string_view name)
      : shared_(shared), name_(name), count_(take_skipped_count(shared, name)) {}
  TakenCount(const TakenCount&) = delete;
  TakenCount& operator=(const TakenCount&) = delete;
  ~TakenCount() { give_back(); }
  std::uint64_t count() const { return count_; }
  void give_back() {
    // held_ lets the count go back at most once, so an explicit give_back() followed by the
    // destructor does not return it twice.
    if (held_) return_skipped_count(shared_, name_, count_);
    held_ = false;
  }
  void reported() { held_ = false; }

 private:
  ServiceShared& shared_;
  std::string name_;
  std::uint64_t count_;
  bool held_ = true;
};

// Where a deadline on the service clock falls on the system's monotonic clock.
steady_clock::time_point timer_deadline(ServiceClock& clock, steady_clock::time_point deadline) {
  // Only the time left is carried over: a deadline 30 s ahead on the service clock becomes 30 s
  // from now on the system's clock, and one already passed stays in the past.
  return steady_clock::now() + (deadline - clock.steady_now());
}

// A permit of `semaphore` by `deadline`, tried first so that a free one is taken even when no
// time is left.
asio::awaitable<std::optional<ql_core::AsyncSemaphore::Permit>> permit_by(
    ql_core::AsyncSemaphore& semaphore, ServiceClock& clock, steady_clock::time_point deadline) {
  if (auto now = semaphore.try_acquire()) co_return std::move(now);
  // An empty result means the deadline came first; callers treat it as a skipped or refused run.
  co_return co_await ql_core::race_deadline(semaphore.acquire(), timer_deadline(clock, deadline));
}

}  // namespace

std::string_view result_word(ql_core::RunResult r) {
  switch (r) {
    case ql_core::RunResult::Passed:
      return "Passed";
    case ql_core::RunResult::Failed:
      return "Failed";
    // Error shares the return after the switch, which also covers a value outside the enumeration.
    case ql_core::RunResult::Error:
      break;
  }
  return "Error";
}

namespace {

// Gets the engine with `start`, runs the journey on it and hands it to `release` (kept by
// value: callers return this coroutine without awaiting it); a failed start becomes an error
// record with `context` in front of its text.
template <class Start, class Release>
asio::awaitable<ql_core::RunRecord> run_on(const RunSeams& seams, const Start& start, Release release,
                                           ServiceShared& shared, const ql_journey::JourneyEntry& entry,
                                           ql_journey::RunLimits limits,
                                           std::string (*context)(std::string_view)) {
  // `start` is a reference into `seams`, and `shared` and `entry` are references too, so the
  // caller must keep all of them alive until the record is back.
  auto engine = co_await start(shared.engines);
  if (!engine) co_return ql_journey::error_run(entry, context(engine.error().message()));
  auto record = co_await seams.run_journey(RunEngine(*engine), entry, std::move(limits));
  // Reached only when the journey returns a record; an exception or a cancellation leaves this
  // coroutine without calling `release`.
  release(*shared.engines, *engine);
  co_return record;
}

asio::awaitable<ql_core::RunRecord> run_on_browser(const RunSeams& seams, ServiceShared& shared,
                                                   const ql_journey::JourneyEntry& entry,
                                                   ql_journey::RunLimits limits) {
  // The browser engine is shared by later runs, so nothing is released after a journey.
  const auto keep = [](Engines&, const auto&) {};
  return run_on(seams, seams.start_browser, keep, shared, entry, std::move(limits), &browser_context);
}

// Both callers hold the engine permit until this has been awaited, so desktop runs do not overlap
// each other on the one worker.
asio::awaitable<ql_core::RunRecord> run_on_desktop(const RunSeams& seams, ServiceShared& shared,
                                                   const ql_journey::JourneyEntry& entry,
                                                   ql_journey::RunLimits limits) {
  // A worker the run left owing an answer is ended with the run, not handed to the next one.
  return run_on(seams, seams.start_desktop, &release_desktop_engine, shared, entry, std::move(limits),
                &desktop_context);
}

// Log lines are written outside the coroutines: g++ 12 cannot keep a format string's literal in
// a coroutine frame.
void log_run_finished(const std::string& journey, const ql_core::RunRecord& record) {
  log()->info("run finished journey={} result={} duration_ms={} message={}", ql_core::log_quoted(journey),
              result_word(record.result), record.duration_ms,
              ql_core::log_quoted(record.message.value_or("")));
}

void log_manual_run_finished(const std::string& journey, const ql_core::RunRecord& record) {
  log()->info("manual run finished journey={} result={} duration_ms={}", ql_core::log_quoted(journey),
              result_word(record.result), record.duration_ms);
}

void log_manual_post_failed(const std::string& error) {
  log()->warn("posting the manual run: {}; queued", error);
}

void log_manual_rejected(const nlohmann::json& reasons) {
  log()->warn("manual run result rejected items={}", reasons.dump());
}

// A refusal carries the key "error", which summary_of never sets, so the two kinds of answer can
// be told apart even when the run itself failed.
nlohmann::json refusal(std::string text) {
  nlohmann::json answer = nlohmann::json::object();
  answer["error"] = std::move(text);
  return answer;
}

// The journey a manual run names: the body's "journey" text, else the empty text.
std::string requested_journey(const nlohmann::json& body) {
  // A body such as {"journey": 5} also yields the empty text, which is then looked up like any
  // other name and normally ends in not_configured.
  if (!body.is_object()) return {};
  auto it = body.find("journey");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json summary_of(const ql_core::RunRecord& record) {
  nlohmann::json summary = nlohmann::json::object();
  summary["duration_ms"] = record.duration_ms;
  // The key is present even without a message, as null.
  summary["message"] = record.message ? nlohmann::json(*record.message) : nlohmann::json(nullptr);
  summary["result"] = ql_core::run_result_value(record.result);
  summary["run_id"] = record.run_id;
  return summary;
}

nlohmann::json not_configured(const std::string& name) {
  return refusal(name + " is not in this runner's applied config");
}
nlohmann::json still_running(const std::string& name) {
  return refusal("a run of " + name + " is still in progress");
}
nlohmann::json no_slot() { return refusal("no free run slot (concurrency) within the journey's interval"); }
nlohmann::json stopping() { return refusal("the runner is stopping"); }
nlohmann::json cut_short() { return refusal("the run was cut short by the runner's stop"); }
nlohmann::json desktop_busy() {
  return refusal(
      "the desktop of this runner stayed busy (an exploration session or another desktop journey)");
}

// Logs a rejection among the answer's items.
void note_manual_answer(const std::vector<PostedItem>& items) {
  // One entry per item, null where there is no reason, so a position in the logged array matches
  // the item's position in the answer.
  nlohmann::json reasons = nlohmann::json::array();
  bool rejected = false;
  for (const auto& item : items) {
    rejected = rejected || item.status == "rejected";
    reasons.push_back(item.reason ? nlohmann::json(*item.reason) : nlohmann::json(nullptr));
  }
  if (rejected) log_manual_rejected(reasons);
}

}  // namespace

std::shared_ptr<const RunSeams> default_run_seams() {
  // Built once on first use and shared as const from then on.
  static const auto seams = [] {
    auto s = std::make_shared<RunSeams>();
    s->start_browser = [](std::shared_ptr<Engines> e) { return start_browser_engine(std::move(e)); };
    s->start_desktop = [](std::shared_ptr<Engines> e) { return start_desktop_engine(std::move(e)); };
    // The sense is inverted here: no value means the app is allowed, a value is the text of the
    // refusal.
    s->check_desktop_app = [](const Engines& engines, std::string_view app) -> std::optional<std::string> {
      auto allowed = check_desktop_app_allowed(engines, app);
      if (allowed) return std::nullopt;
      return allowed.error().message();
    };
    // The lambda captures nothing and takes its arguments by value, so the coroutine's own frame
    // keeps the engine, entry and limits alive while the journey is suspended.
    s->run_journey = [](RunEngine engine, ql_journey::JourneyEntry entry,
                        ql_journey::RunLimits limits) -> asio::awaitable<ql_core::RunRecord> {
      if (auto* browser = std::get_if<std::shared_ptr<ql_journey::BrowserProcess>>(&engine))
        co_return co_await ql_journey::run_journey(ql_journey::browser_engine(*browser), entry, limits);
      auto& client = std::get<std::shared_ptr<ql_desktop::DesktopClient>>(engine);
      ql_journey::EngineRef desktop{ql_journey::EngineRef::Desktop{ql_journey::worker_desktop(client)}};
      co_return co_await ql_journey::run_journey(std::move(desktop), entry, limits);
    };
    return std::shared_ptr<const RunSeams>(std::move(s));
  }();
  return seams;
}

ql_journey::RunLimits service_run_limits(std::uint64_t skipped_since_last) {
  ql_journey::RunLimits limits;
  limits.stop_after.reset();
  limits.max_timeout = ql_core::Duration{60, 0};
  limits.max_waits = ql_core::Duration{10, 0};
  limits.max_output = 65536;
  limits.max_evidence = 2097152;
  limits.max_actions = 512;
  // The one limit that differs between callers: run_scheduled passes the count it took,
  // run_journey_now passes 0.
  limits.skipped_since_last = skipped_since_last;
  limits.full_evidence = false;
  return limits;
}

asio::awaitable<void> run_scheduled(std::chrono::nanoseconds period,
                                    std::shared_ptr<ServiceShared> shared,
                                    ql_journey::JourneyEntry entry, RunningFlag flag) {
  FlagGuard running(std::move(flag));
  auto& clock = *shared->clock;
  const auto seams = shared->seams;
  const auto start = clock.steady_now();
  // One deadline covers both waits: with a period of 60 s, a slot obtained after 45 s leaves 15 s
  // for the desktop permit.
  const auto deadline = start + period;
  ql_core::RunRecord record;
  // Declared outside the block because it must outlive the slot and the permit, which are freed at
  // the block's end, before delivery.
  std::optional<RunUnderWay> under_way;
  {
    auto slot = co_await permit_by(shared->run_slots, clock, deadline);
    if (!slot) {
      // No count has been taken yet at this point, so there is nothing to give back.
      note_skipped_run(*shared, entry.name);
      co_return;
    }
    // A stopping service starts no journey; the count taken goes back.
    TakenCount skipped(*shared, entry.name);
    auto limits = service_run_limits(skipped.count());
    if (entry.target.is_browser()) {
      if (!(under_way = RunUnderWay::begin(*shared, entry.name))) co_return;
      record = co_await run_on_browser(*seams, *shared, entry, std::move(limits));
    } else if (auto refused = seams->check_desktop_app(*shared->engines, entry.target.desktop()->app)) {
      // A refused app needs no desktop, so its error record is made without waiting for the engine
      // permit.
      if (!(under_way = RunUnderWay::begin(*shared, entry.name))) co_return;
      record = ql_journey::error_run(entry, desktop_context(*refused));
    } else {
      // The slot may arrive just after the deadline; the maximum then makes the present moment the
      // limit instead of one in the past.
      auto permit = co_await permit_by(shared->engines->engine_permit, clock,
                                       std::max(deadline, clock.steady_now()));
      if (!permit) {
        // The earlier skips go back before this one is noted, so the next run that takes the count
        // finds them all. The destructor then has nothing left to return.
        skipped.give_back();
        note_skipped_run(*shared, entry.name);
        co_return;
      }
      if (!(under_way = RunUnderWay::begin(*shared, entry.name))) co_return;
      record = co_await run_on_desktop(*seams, *shared, entry, std::move(limits));
    }
    // Set again here because an error record is made without the limits and would otherwise lack
    // the count.
    record.skipped_since_last = skipped.count();
    // Only now does the record hold the count; any earlier exit lets the destructor return it.
    skipped.reported();
  }
  running.clear();
  // Every path to this point has filled under_way. The log line must come first, as queueing moves
  // the record away.
  under_way->deliver([&] {
    log_run_finished(entry.name, record);
    queue_result(*shared, std::move(record));
  });
}

asio::awaitable<nlohmann::json> run_journey_now(std::shared_ptr<ServiceShared> shared,
                                                ResultPoster post, nlohmann::json body,
                                                std::string request_id) {
  const std::string name = requested_journey(body);
  std::optional<ScheduledJourney> journey;
  {
    // The journey is copied out under the lock, since applying a new configuration clears the map
    // while this run may still be waiting.
    std::lock_guard lock(shared->journeys_mutex);
    if (auto it = shared->journeys.find(name); it != shared->journeys.end()) journey = it->second;
  }
  if (!journey) co_return not_configured(name);
  const auto& entry = journey->entry;
  auto& clock = *shared->clock;
  const auto seams = shared->seams;

  // Unlike a scheduled run, each wait here gets a full period of its own: with 60 s, the flag, the
  // slot and the desktop may each take about that long.
  const auto flag_deadline = clock.steady_now() + journey->period;
  auto flag = running_flag(*shared, name);
  // exchange returns the old value, so false means this run now owns the flag. On giving up, the
  // flag stays set because it belongs to the other run.
  while (flag->exchange(true)) {
    if (clock.steady_now() > flag_deadline)
      co_return still_running(name);
    co_await clock.sleep_for(std::chrono::milliseconds(250));
  }
  // Nothing suspends between winning the flag and this guard, so a cancellation cannot leave the
  // flag set.
  FlagGuard running(std::move(flag));

  ql_core::RunRecord record;
  std::optional<RunUnderWay> under_way;
  {
    auto slot = co_await permit_by(shared->run_slots, clock, clock.steady_now() + journey->period);
    if (!slot) co_return no_slot();
    // A manual run takes no skipped count; it stays for the next scheduled run to report.
    auto limits = service_run_limits(0);
    if (entry.target.is_browser()) {
      if (!(under_way = RunUnderWay::begin(*shared, entry.name))) co_return stopping();
      record = co_await run_on_browser(*seams, *shared, entry, std::move(limits));
    } else if (auto refused = seams->check_desktop_app(*shared->engines, entry.target.desktop()->app)) {
      if (!(under_way = RunUnderWay::begin(*shared, entry.name))) co_return stopping();
      record = ql_journey::error_run(entry, desktop_context(*refused));
    } else {
      auto permit = co_await permit_by(shared->engines->engine_permit, clock,
                                       clock.steady_now() + journey->period);
      if (!permit) co_return desktop_busy();
      if (!(under_way = RunUnderWay::begin(*shared, entry.name))) co_return stopping();
      record = co_await run_on_desktop(*seams, *shared, entry, std::move(limits));
    }
  }
  // Cleared before the post, so a slow server does not hold back the journey's next run.
  running.clear();
  record.request = std::move(request_id);
  // When delivery is refused, the record is neither posted nor queued.
  if (!under_way->deliver([&] { log_manual_run_finished(name, record); })) co_return cut_short();

  auto summary = summary_of(record);
  std::vector<ql_core::RunRecord> batch;
  // A copy goes into the batch because the original is still needed for the queue if the post
  // fails.
  batch.push_back(record);
  auto posted = co_await post(std::move(batch));
  if (!posted) {
    log_manual_post_failed(posted.error().text);
    // The caller still gets the summary: a failed post delays the upload but does not change the
    // run's outcome.
    queue_result(*shared, std::move(record));
  } else {
    // Rejected items are only logged, not queued for another try.
    note_manual_answer(*posted);
  }
  co_return summary;
}

RunHook make_run_hook(ResultPoster post, std::shared_ptr<ServiceShared> shared) {
  return [post = std::move(post), shared = std::move(shared)](ExploreRequest request) {
    // `shared` and `post` are copied on each call, so the hook can be used again and the coroutine
    // does not depend on the hook's lifetime.
    return run_journey_now(shared, post, std::move(request.body), request.id.text());
  };
}

}  // namespace quenlore_agent
