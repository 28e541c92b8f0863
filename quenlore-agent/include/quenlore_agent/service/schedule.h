#pragma once
// The journey scheduler: one task per configured journey, starting its runs at wall-clock
// instants spaced by its period and offset by a phase hashed from the journey's name and the
// runner's instance id, so the instants survive restarts and re-applications.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ql_journey/run/control.h"
#include "quenlore_agent/service/shared.h"

namespace quenlore_agent {

// The period in whole milliseconds; 1000 for a period of 1 s or less.
std::uint64_t period_millis(std::chrono::nanoseconds period);

// The phase: the first 8 bytes (big-endian) of SHA-256(name, NUL, instance id) modulo the
// period in milliseconds.
std::chrono::milliseconds schedule_offset(std::string_view name, std::string_view instance_id,
                                          std::chrono::nanoseconds period);

// The first instant after `now_ms` (milliseconds since 1970) that is congruent to `phase_ms`
// modulo `period_ms`; never `now_ms` itself.
std::uint64_t next_instant(std::uint64_t now_ms, std::uint64_t phase_ms, std::uint64_t period_ms);

// Milliseconds since 1970 of a wall-clock time; 0 before 1970.
std::uint64_t unix_millis(ql_core::UtcTime time);

// Never returns: at each instant starts a scheduled run, or counts a skipped run while the
// previous one is still going. Ends when cancelled (at its wait).
boost::asio::awaitable<void> run_scheduler(ql_journey::JourneyEntry entry,
                                           std::chrono::nanoseconds period,
                                           std::shared_ptr<ServiceShared> shared);

}  // namespace quenlore_agent
