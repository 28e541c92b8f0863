#pragma once
// The one record through which the service's tasks share state: engines, run slots, the
// result queue, running flags and skipped counts, the runs under way, the journey table, the
// secret values and the kinds of journeys configured. With retry_delay (the service's back-off
// rule), the health rule and the stop of the runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ql_core/sync.h"
#include "ql_journey/run/control.h"
#include "quenlore_agent/service/clock.h"
#include "quenlore_agent/service/engines.h"
#include "quenlore_agent/service/result_queue.h"

namespace quenlore_agent {

struct RunSeams;

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// A journey of the applied configuration and its period (its interval, at least 1 s).
struct ScheduledJourney {
  ql_journey::JourneyEntry entry;
  std::chrono::nanoseconds period{};
};

struct JourneyKinds {
  bool any_browser = false;
  bool any_desktop = false;
};

// The runs whose journeys are under way, scheduled and manual, so that a stop can wait for
// them and cut what outlasts its grace. Once `stopping` is set no run starts its journey; once
// `cut` is set no run that was under way delivers its record.
struct RunsUnderWay {
  std::mutex mutex;
  bool stopping = false;
  bool cut = false;
  std::map<std::uint64_t, std::string> runs;  // journey names by a number of the run's own
  std::uint64_t next = 0;
  ql_core::Notify ended;  // given as each run ends
};

class ServiceShared {
 public:
  ServiceShared(std::string instance_id, std::shared_ptr<Engines> engines,
                std::uint32_t concurrency, std::shared_ptr<ServiceClock> clock = real_clock());

  const std::string instance_id;
  const std::shared_ptr<Engines> engines;
  ql_core::AsyncSemaphore run_slots;
  ResultQueue result_queue;
  RunsUnderWay under_way;

  std::mutex running_mutex;
  std::map<std::string, RunningFlag, std::less<>> running;
  std::mutex skipped_mutex;
  std::map<std::string, std::uint64_t, std::less<>> skipped;
  std::mutex journeys_mutex;
  std::map<std::string, ScheduledJourney, std::less<>> journeys;
  std::mutex secrets_mutex;
  std::map<std::string, std::string> secrets;
  std::mutex journey_kinds_mutex;
  JourneyKinds journey_kinds;

  const std::shared_ptr<ServiceClock> clock;
  // How runs get their engines and run their journeys (replaced in tests).
  std::shared_ptr<const RunSeams> seams;
};

// The journey's running flag, created (false) on first use and never removed.
RunningFlag running_flag(ServiceShared& shared, std::string_view name);
void note_skipped_run(ServiceShared& shared, std::string_view name);
std::uint64_t take_skipped_count(ServiceShared& shared, std::string_view name);
void return_skipped_count(ServiceShared& shared, std::string_view name, std::uint64_t count);

// min(cap, 2^min(n, 10)) seconds plus the wall clock's current milliseconds (0 to 999).
std::chrono::milliseconds retry_delay(std::uint32_t failures, std::uint64_t cap_seconds,
                                      ql_core::UtcTime now);
std::chrono::milliseconds retry_delay(std::uint32_t failures, std::uint64_t cap_seconds);

struct Health {
  std::string status;  // "healthy", "degraded" or "failed"
  std::optional<std::string> message;
  bool operator==(const Health&) const = default;
};

// The browser first, then the desktop when desktop journeys are configured, then drops.
Health compute_health(ServiceShared& shared, std::uint64_t dropped);

// Queues a finished record under the queue's bounds and wakes the uploader.
void queue_result(ServiceShared& shared, ql_core::RunRecord record);

// A run's place among the runs under way, from the start of its journey to the delivery of its
// record; leaving it undelivered (a cancelled run) frees the place all the same.
class RunUnderWay {
 public:
  // Nothing once the service is stopping: the run then makes no record.
  static std::optional<RunUnderWay> begin(ServiceShared& shared, std::string_view journey);
  RunUnderWay(RunUnderWay&& other) noexcept;
  RunUnderWay& operator=(RunUnderWay&& other) noexcept;
  ~RunUnderWay();

  // Calls `deliver` (which logs the run and queues or posts its record) and answers true,
  // unless the stop has cut the run: its result, already counted as dropped, then goes nowhere.
  bool deliver(const std::function<void()>& deliver);

 private:
  RunUnderWay(ServiceShared& shared, std::uint64_t id) : shared_(&shared), id_(id) {}
  void leave();
  ServiceShared* shared_;
  std::uint64_t id_;
};

// How long a stop lets runs under way end on their own and the uploader post what they left.
inline constexpr std::chrono::seconds kStopGrace{5};

// The stop of the runs, the same for `run` and the Windows service: no run starts its journey
// any more; runs under way get `grace` to end, and their records are queued as usual; the
// uploader gets what is left of it to post the queue. Then what is still under way is cut and
// what is still queued is left: each counts as dropped, like the queue's own drops, and the
// log names the cut runs and the count. A cut run's record never reaches the server, so a stop
// is never reported as the monitored site's failure (or its success).
boost::asio::awaitable<void> stop_runs(ServiceShared& shared, std::chrono::steady_clock::duration grace);

}  // namespace quenlore_agent
