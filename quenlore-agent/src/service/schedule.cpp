/*
 * Starts each journey at fixed instants of the wall clock, shifted by an offset derived from its
 * name and the instance id. The scheduler loop sleeps to the next instant, claims the journey's
 * running flag and spawns the run, or counts a skip if the flag is already set. The offset is the
 * same after a restart, while different instances spread out over the period.
 */
#include "quenlore_agent/service/schedule.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ql_core/sha256.h"
#include "quenlore_agent/service/execution.h"

namespace quenlore_agent {

namespace asio = boost::asio;

std::uint64_t period_millis(std::chrono::nanoseconds period) {
  // The floor of one second also keeps the divisor of the offset and instant arithmetic above
  // zero.
  if (period <= std::chrono::seconds(1)) return 1000;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
}

std::chrono::milliseconds schedule_offset(std::string_view name, std::string_view instance_id,
                                          std::chrono::nanoseconds period) {
  std::string text;
  text.reserve(name.size() + 1 + instance_id.size());
  text.append(name);
  // The separator keeps the pairs ("ab", "c") and ("a", "bc") from hashing the same text.
  text.push_back('\0');
  text.append(instance_id);
  const auto hex = ql_core::sha256_hex(text);
  // 16 hex digits are 64 bits, which just fit the integer.
  const std::uint64_t head = std::stoull(hex.substr(0, 16), nullptr, 16);
  return std::chrono::milliseconds(static_cast<std::int64_t>(head % period_millis(period)));
}

std::uint64_t next_instant(std::uint64_t now_ms, std::uint64_t phase_ms, std::uint64_t period_ms) {
  if (now_ms < phase_ms) return phase_ms;
  // The result lies strictly after now. With phase 300 and period 1000, 1299 gives 1300, but 1300
  // gives 2300.
  return phase_ms + period_ms * ((now_ms - phase_ms) / period_ms + 1);
}

std::uint64_t unix_millis(ql_core::UtcTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> run_scheduler(ql_journey::JourneyEntry entry, std::chrono::nanoseconds period,
                                    std::shared_ptr<ServiceShared> shared) {
  const auto period_ms = period_millis(period);
  const auto phase = static_cast<std::uint64_t>(schedule_offset(entry.name, shared->instance_id, period).count());
  // Moved only after the offset above has read the entry's name.
  const auto journey = std::make_shared<const ql_journey::JourneyEntry>(std::move(entry));
  auto& clock = *shared->clock;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The time is read afresh in each round, so instants that passed meanwhile are left out, not
    // caught up in a burst.
    const auto now = unix_millis(clock.utc_now());
    co_await clock.sleep_for(std::chrono::milliseconds(next_instant(now, phase, period_ms) - now));
    auto flag = running_flag(*shared, journey->name);
    if (flag->exchange(true)) {
      note_skipped_run(*shared, journey->name);
      continue;
    }
    // The run is a task of its own: an abort of the scheduler leaves it running.
    asio::co_spawn(asio::make_strand(executor), run_scheduled(period, shared, *journey, std::move(flag)),
                   asio::detached);
  }
}

}  // namespace quenlore_agent
