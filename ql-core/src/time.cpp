/*
 * Turns a system-clock time into RFC 3339 UTC text by splitting it into a calendar date and a time
 * of day, with a fraction only when one is needed.
 */
#include "ql_core/time.h"

#include <fmt/format.h>

namespace ql_core {

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(at.time_since_epoch());
  // floor rounds towards the past, so times before 1970 work too: -1 ns gives 1969-12-31 and
  // 23:59:59.999999999.
  auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns - day;  // within the day, never negative
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const auto frac = rest.count();  // nanoseconds 0..999'999'999
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  // The shortest exact form wins: 500'000'000 prints .500, while 1'500'000 prints .001500.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out.push_back('Z');
  return out;
}

}  // namespace ql_core
