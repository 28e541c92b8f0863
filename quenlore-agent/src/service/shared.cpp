/*
 * Holds the state that the scheduler, the runs and the uploader share, and brings it to an orderly
 * stop. A run registers itself as under way, then either leaves or delivers its record; stop_runs
 * refuses new runs, waits out the grace, then cuts what remains and empties the queue. Each map or
 * queue has its own mutex, and where two are needed the under-way mutex is taken before the
 * queue's. Signals are sent after the locks are released.
 */
#include "quenlore_agent/service/shared.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ql_core/log.h"
#include "ql_core/text.h"
#include "quenlore_agent/service/execution.h"

namespace quenlore_agent {

namespace asio = boost::asio;

// The run slots read the member `engines`, as the parameter has been moved from by then. The class
// must therefore declare `engines` before `run_slots`, since members are initialised in
// declaration order.
ServiceShared::ServiceShared(std::string id, std::shared_ptr<Engines> engines_in,
                             std::uint32_t concurrency, std::shared_ptr<ServiceClock> clock_in)
    : instance_id(std::move(id)),
      engines(std::move(engines_in)),
      run_slots(engines->engine_permit.get_executor(), concurrency),
      clock(std::move(clock_in)),
      seams(default_run_seams()) {}

// The flag is created unset on first use and stays in the map, so later calls for the same name
// get the same flag. Callers work on it without the mutex.
RunningFlag running_flag(ServiceShared& shared, std::string_view name) {
  std::lock_guard lock(shared.running_mutex);
  auto it = shared.running.find(name);
  if (it == shared.running.end())
    it = shared.running.emplace(std::string(name), std::make_shared<std::atomic<bool>>(false)).first;
  return it->second;
}

void note_skipped_run(ServiceShared& shared, std::string_view name) {
  {
    std::lock_guard lock(shared.skipped_mutex);
    auto it = shared.skipped.find(name);
    if (it == shared.skipped.end()) it = shared.skipped.emplace(std::string(name), 0).first;
    ++it->second;
  }
  ql_core::logger("quenlore_agent::service")
      ->info("run skipped: the previous run is still running or no slot was free journey={}",
              ql_core::log_quoted(name));
}

std::uint64_t take_skipped_count(ServiceShared& shared, std::string_view name) {
  std::lock_guard lock(shared.skipped_mutex);
  auto it = shared.skipped.find(name);
  if (it == shared.skipped.end()) return 0;
  const auto count = it->second;
  // Taking the count resets it, so a skip is reported once; a caller that could not report it
  // hands it back through return_skipped_count.
  shared.skipped.erase(it);
  return count;
}

void return_skipped_count(ServiceShared& shared, std::string_view name, std::uint64_t count) {
  std::lock_guard lock(shared.skipped_mutex);
  auto it = shared.skipped.find(name);
  if (it == shared.skipped.end()) it = shared.skipped.emplace(std::string(name), 0).first;
  // Adds instead of assigning, as skips may have been noted since the count was taken. Take 3,
  // note one more, return 3, and the count is 4.
  it->second += count;
}

std::chrono::milliseconds retry_delay(std::uint32_t failures, std::uint64_t cap_seconds,
                                      ql_core::UtcTime now) {
  // Doubles from one second: 0 failures give 1, 3 give 8, and from 10 on it stays at 1024 unless
  // the cap is lower. Limiting the exponent also keeps the shift within 64 bits.
  const std::uint64_t seconds = std::min<std::uint64_t>(cap_seconds, 1ull << std::min(failures, 10u));
  const auto since_epoch = now.time_since_epoch();
  std::chrono::milliseconds fraction{0};
  // The part of the current second already gone, 0 to 999 ms, spreads out retries. With 3
  // failures, a cap of 60 and a clock at 12.345 s, the wait is 8.345 s. The fraction comes on top
  // of the cap, and a time before the epoch adds none.
  if (since_epoch.count() >= 0)
    fraction = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch % std::chrono::seconds(1));
  // Saturates rather than wrapping for caps beyond any real wait.
  constexpr std::uint64_t kMaxSeconds = std::chrono::milliseconds::max().count() / 1000 - 1;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds)) + fraction;
}

std::chrono::milliseconds retry_delay(std::uint32_t failures, std::uint64_t cap_seconds) {
  return retry_delay(failures, cap_seconds,
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Health compute_health(ServiceShared& shared, std::uint64_t dropped) {
  JourneyKinds kinds;
  {
    // Copied so that the status calls below run without the mutex.
    std::lock_guard lock(shared.journey_kinds_mutex);
    kinds = shared.journey_kinds;
  }
  const auto browser = browser_status(*shared.engines);
  // The browser counts when some journey needs it, and also when there are no journeys of either
  // kind. With desktop journeys alone, a missing browser is no failure.
  if (!browser.available && (kinds.any_browser || !kinds.any_desktop))
    return {"failed", browser.message.value_or("chromium not available")};
  if (kinds.any_desktop) {
    const auto desktop = desktop_status(*shared.engines);
    if (!desktop.available)
      return {"failed", desktop_context(desktop.message.value_or("not available"))};
  }
  if (dropped == 0) return {"healthy", std::nullopt};
  return {"degraded", fmt::format("{} results dropped while the server was unreachable", dropped)};
}

namespace {

auto stop_log() { return ql_core::logger("quenlore_agent::service"); }

void log_grace(std::size_t runs, std::chrono::steady_clock::duration grace) {
  stop_log()->info("stopping: the runs under way get the stop's grace runs={} grace_ms={}", runs,
              std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
}

void log_cut(const std::string& journey) {
  stop_log()->warn("run cut by the stop; its result is dropped journey={}", ql_core::log_quoted(journey));
}

void log_stopped(std::uint64_t dropped, std::size_t cut, std::uint64_t unposted) {
  stop_log()->info("stopped results_dropped={} runs_cut={} unposted={}", dropped, cut, unposted);
}

std::size_t under_way_count(ServiceShared& shared) {
  std::lock_guard lock(shared.under_way.mutex);
  return shared.under_way.runs.size();
}

std::size_t queued_count(ServiceShared& shared) {
  std::lock_guard lock(shared.result_queue.mutex);
  return shared.result_queue.contents.records.size();
}

}  // namespace

std::optional<RunUnderWay> RunUnderWay::begin(ServiceShared& shared, std::string_view journey) {
  auto& w = shared.under_way;
  std::lock_guard lock(w.mutex);
  // Checked under the mutex that stop_runs holds while setting the flag, so once a stop has begun
  // the number of runs can only fall.
  if (w.stopping) return std::nullopt;
  const auto id = w.next++;
  w.runs.emplace(id, std::string(journey));
  return RunUnderWay(shared, id);
}

// The source loses its pointer, so its destructor does nothing and the run is struck off once.
RunUnderWay::RunUnderWay(RunUnderWay&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), id_(other.id_) {}

RunUnderWay& RunUnderWay::operator=(RunUnderWay&& other) noexcept {
  if (this != &other) {
    leave();
    shared_ = std::exchange(other.shared_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

RunUnderWay::~RunUnderWay() { leave(); }

void RunUnderWay::leave() {
  auto* shared = std::exchange(shared_, nullptr);
  if (!shared) return;
  {
    std::lock_guard lock(shared->under_way.mutex);
    shared->under_way.runs.erase(id_);
  }
  shared->under_way.ended.notify();
}

// Returns true only if the callback ran; a run that already left, or that the stop has cut, gets
// false and its record is not queued. The callback runs under the under-way mutex, so it must not
// take that mutex again, for instance by destroying another registered run.
bool RunUnderWay::deliver(const std::function<void()>& deliver) {
  auto* shared = std::exchange(shared_, nullptr);
  if (!shared) return false;
  bool delivered = false;
  {
    // Held while the record goes, so that a stop counts it either as queued or as cut.
    std::lock_guard lock(shared->under_way.mutex);
    shared->under_way.runs.erase(id_);
    if (!shared->under_way.cut) {
      deliver();
      delivered = true;
    }
  }
  shared->under_way.ended.notify();
  return delivered;
}

// Both waits share one deadline: time spent on the runs is taken from what the uploader gets. With
// a grace of 10 s and runs that end after 7 s, 3 s are left for posting.
asio::awaitable<void> stop_runs(ServiceShared& shared, std::chrono::steady_clock::duration grace) {
  using namespace std::chrono_literals;
  auto& clock = *shared.clock;
  const auto deadline = clock.steady_now() + grace;
  const auto left = [&] { return deadline - clock.steady_now(); };
  std::size_t runs = 0;
  {
    std::lock_guard lock(shared.under_way.mutex);
    shared.under_way.stopping = true;
    runs = shared.under_way.runs.size();
  }
  if (runs > 0) log_grace(runs, grace);
  // The runs end on their own, their records queued as usual...
  while (under_way_count(shared) > 0 && left() > 0ns) co_await clock.wait_signal(shared.under_way.ended, left());
  // ...and the uploader posts what is queued.
  shared.result_queue.wake_up.notify();
  // Polls at most every 50 ms, and less when the deadline is nearer.
  while (queued_count(shared) > 0 && left() > 0ns)
    co_await clock.sleep_for(std::min<std::chrono::steady_clock::duration>(left(), 50ms));

  std::vector<std::string> cut;
  std::uint64_t unposted = 0, dropped = 0;
  {
    std::lock_guard lock(shared.under_way.mutex);
    // Set while both the list of runs and the queue are settled, so a run finishing now is either
    // already in the queue or finds the flag and drops its record. The cut runs stay in the list
    // until they leave by themselves.
    shared.under_way.cut = true;
    for (const auto& [id, journey] : shared.under_way.runs) cut.push_back(journey);
    std::lock_guard queue_lock(shared.result_queue.mutex);
    auto& queue = shared.result_queue.contents;
    unposted = queue.records.size();
    queue.records.clear();
    // Both losses join the earlier drops: with 1 dropped before, 2 runs cut and 3 records
    // unposted, the total is 6.
    queue.dropped += cut.size() + unposted;
    dropped = queue.dropped;
  }
  for (const auto& journey : cut) log_cut(journey);
  log_stopped(dropped, cut.size(), unposted);
}

void queue_result(ServiceShared& shared, ql_core::RunRecord record) {
  const auto now = shared.clock->utc_now();
  {
    std::lock_guard lock(shared.result_queue.mutex);
    shared.result_queue.contents.push_bounded(now, std::move(record));
  }
  // Wakes the uploader only once the record is in and the mutex is free.
  shared.result_queue.wake_up.notify();
}

}  // namespace quenlore_agent
