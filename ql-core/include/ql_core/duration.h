#pragma once
// Lengths of time as the spec language and the served configuration write them: texts such as
// "30s", "1h30m" or "1.5d".
#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "ql_core/error.h"

namespace ql_core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  // Saturates instead of overflowing.
  std::chrono::nanoseconds to_chrono() const;
  std::uint64_t whole_millis() const;  // truncated, saturating
  bool is_zero() const { return secs == 0 && nanos == 0; }
  auto operator<=>(const Duration&) const = default;
};

// Reads a duration text; the error's message is a complete sentence such as
// "unknown unit \"min\" in \"1min\"".
Result<Duration> parse_duration(std::string_view text);

}  // namespace ql_core
