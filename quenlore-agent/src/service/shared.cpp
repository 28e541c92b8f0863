#include "quenlore_agent/service/shared.h"

#include <algorithm>

#include <fmt/format.h>

#include "ql_core/log.h"
#include "ql_core/text.h"
#include "quenlore_agent/service/execution.h"

namespace quenlore_agent {

ServiceShared::ServiceShared(std::string id, std::shared_ptr<Engines> engines_in,
                             std::uint32_t concurrency, std::shared_ptr<ServiceClock> clock_in)
    : instance_id(std::move(id)),
      engines(std::move(engines_in)),
      run_slots(engines->engine_permit.get_executor(), concurrency),
      clock(std::move(clock_in)),
      seams(default_run_seams()) {}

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
              ql_core::quoted(name));
}

std::uint64_t take_skipped_count(ServiceShared& shared, std::string_view name) {
  std::lock_guard lock(shared.skipped_mutex);
  auto it = shared.skipped.find(name);
  if (it == shared.skipped.end()) return 0;
  const auto count = it->second;
  shared.skipped.erase(it);
  return count;
}

void return_skipped_count(ServiceShared& shared, std::string_view name, std::uint64_t count) {
  std::lock_guard lock(shared.skipped_mutex);
  auto it = shared.skipped.find(name);
  if (it == shared.skipped.end()) it = shared.skipped.emplace(std::string(name), 0).first;
  it->second += count;
}

std::chrono::milliseconds retry_delay(std::uint32_t failures, std::uint64_t cap_seconds,
                                      ql_core::UtcTime now) {
  const std::uint64_t seconds = std::min<std::uint64_t>(cap_seconds, 1ull << std::min(failures, 10u));
  const auto since_epoch = now.time_since_epoch();
  std::chrono::milliseconds fraction{0};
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
    std::lock_guard lock(shared.journey_kinds_mutex);
    kinds = shared.journey_kinds;
  }
  const auto browser = browser_status(*shared.engines);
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

void queue_result(ServiceShared& shared, ql_core::RunRecord record) {
  const auto now = shared.clock->utc_now();
  {
    std::lock_guard lock(shared.result_queue.mutex);
    shared.result_queue.contents.push_bounded(now, std::move(record));
  }
  shared.result_queue.wake_up.notify();
}

}  // namespace quenlore_agent
