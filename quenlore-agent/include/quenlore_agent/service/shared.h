#pragma once
// The one record through which the service's tasks share state: engines, run slots, the
// result queue, running flags and skipped counts, the journey table, the secret values and
// the kinds of journeys configured. With retry_delay (the service's back-off rule) and the
// health rule.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

class ServiceShared {
 public:
  ServiceShared(std::string instance_id, std::shared_ptr<Engines> engines,
                std::uint32_t concurrency, std::shared_ptr<ServiceClock> clock = real_clock());

  const std::string instance_id;
  const std::shared_ptr<Engines> engines;
  ql_core::AsyncSemaphore run_slots;
  ResultQueue result_queue;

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

}  // namespace quenlore_agent
