/*
 * Parses texts such as "1h30m" into a Duration and converts a Duration to coarser or standard
 * forms. Parsing adds up number and unit pairs as seconds in a double, checks the total against
 * the limit, and only then turns it into whole nanoseconds with integer arithmetic. The
 * conversions out of Duration saturate at the largest value instead of wrapping.
 */
#include "ql_core/duration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ql_core/text.h"

namespace ql_core {

namespace {

constexpr double kMaxSeconds = 3153600000.0;  // 100 years of 365 days
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
__extension__ typedef unsigned __int128 u128;

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Units match exactly, case included. Failure is reported through `ok`, and the returned 0 then
// means nothing.
double seconds_per_unit(std::string_view unit, bool& ok) {
  ok = true;
  if (unit == "d") return 86400;
  if (unit == "h") return 3600;
  if (unit == "m") return 60;
  if (unit == "s") return 1;
  if (unit == "ms") return 0.001;
  if (unit == "us" || unit == "\u00b5s") return 0.000001;
  if (unit == "ns") return 0.000000001;
  ok = false;
  return 0;
}

// Reads a run of digits with at most one point ("5.", ".5"); an out-of-range value becomes
// infinity (too large) or zero (too small) rather than an error.
bool parse_number(std::string_view run, double& out) {
  if (run == "." || std::count(run.begin(), run.end(), '.') > 1) return false;
  auto r = std::from_chars(run.data(), run.data() + run.size(), out, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    const auto whole = run.substr(0, run.find('.'));
    // A non-zero digit before the point means the value was too large; otherwise it can only have
    // been too small.
    const bool large = whole.find_first_not_of('0') != std::string_view::npos;
    out = large ? std::numeric_limits<double>::infinity() : 0.0;
    return r.ptr == run.data() + run.size();
  }
  return r.ec == std::errc() && r.ptr == run.data() + run.size();
}

// Exact conversion of a finite, non-negative number of seconds (at most 100 years) to whole
// nanoseconds, rounding to nearest with ties to even.
Duration from_seconds(double seconds) {
  int exp = 0;
  const double frac = std::frexp(seconds, &exp);  // seconds = frac * 2^exp, frac in [0.5, 1)
  // mantissa * 2^(exp - 53)
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  const int shift = exp - 53;
  u128 nanos = 0;
  // The mantissa is at most 53 bits and the factor under 2^30, so the product stays below 2^83 and
  // is exact in 128 bits.
  const u128 scaled = static_cast<u128>(mantissa) * kNanosPerSec;
  if (mantissa == 0) {
    nanos = 0;
  } else if (shift >= 0) {
    nanos = scaled << shift;  // shift is small: the value is at most 100 years
  } else if (-shift >= 120) {
    nanos = 0;  // far below half a nanosecond
  } else {
    const int s = -shift;
    const u128 one = 1;
    // Splits off the bits below one nanosecond; comparing them with half decides the rounding, and
    // on a tie an odd q goes up to the even neighbour.
    const u128 q = scaled >> s;
    const u128 rem = scaled & ((one << s) - 1);
    const u128 half = one << (s - 1);
    nanos = q;
    if (rem > half || (rem == half && (q & 1))) ++nanos;
  }
  const auto total = static_cast<std::uint64_t>(nanos);
  return Duration{total / kNanosPerSec, static_cast<std::uint32_t>(total % kNanosPerSec)};
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  using rep = std::chrono::nanoseconds::rep;
  constexpr auto max = std::numeric_limits<rep>::max();
  // Tested by division before multiplying, since the product itself could overflow the signed
  // count.
  if (secs > static_cast<std::uint64_t>((max - nanos) / static_cast<rep>(kNanosPerSec)))
    return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(static_cast<rep>(secs) * static_cast<rep>(kNanosPerSec) +
                                  nanos);
}

std::uint64_t Duration::whole_millis() const {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanos / 1'000'000;
  // `extra` is at most 999 for a normalised value; taking it off the limit first keeps the sum
  // below from wrapping.
  if (secs > (max - extra) / 1000) return max;
  return secs * 1000 + extra;
}

Result<Duration> parse_duration(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  // Zero is the one number accepted without a unit; "5" or "1h30" fails with a missing unit.
  if (text == "0") return Duration{};
  if (text.empty()) return fail("empty duration");
  double sum = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && is_number_char(text[i])) ++i;
    if (i == start) return failf("invalid duration {}", quoted(text));
    if (i == text.size()) return failf("missing unit in {}", quoted(text));
    double number = 0;
    if (!parse_number(text.substr(start, i - start), number))
      return failf("invalid number in {}", quoted(text));
    start = i;
    while (i < text.size() && !is_number_char(text[i])) ++i;
    // The unit is everything up to the next digit or point, so "1h 30m" fails on the unit "h "
    // with its blank.
    const std::string_view unit = text.substr(start, i - start);
    bool known = false;
    const double per_unit = seconds_per_unit(unit, known);
    if (!known) return failf("unknown unit {} in {}", quoted(unit), quoted(text));
    // Units may come in any order and repeat: "1h30m" gives 3600 + 1800 = 5400.
    sum += number * per_unit;
  }
  // Also catches the infinity parse_number gives for huge numbers, and keeps the total within the
  // range from_seconds requires.
  if (!std::isfinite(sum) || sum > kMaxSeconds)
    return failf("duration {} exceeds 100 years", quoted(text));
  return from_seconds(sum);
}

}  // namespace ql_core
