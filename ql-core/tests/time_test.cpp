/*
 * Checks that rfc3339_utc writes UTC text ending in Z, with no fraction or one of three, six or
 * nine digits.
 */
#include "ql_core/time.h"

#include <gtest/gtest.h>

namespace ql_core {
namespace {

TEST(Rfc3339, FractionOnlyWhenNeededInGroupsOfThree) {
  using namespace std::chrono;
  const sys_days day = year{2026} / December / 14;
  const auto base = system_clock::time_point(day) + hours(8);
  // 1500 microseconds need six digits, so the zeros in .001500 stay. One millisecond before the
  // epoch must round down to 23:59:59 plus .999, not towards zero.
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {base, "2026-12-14T08:00:00Z"},
      {base + milliseconds(120), "2026-12-14T08:00:00.120Z"},
      {base + microseconds(1), "2026-12-14T08:00:00.000001Z"},
      {base + microseconds(1500), "2026-12-14T08:00:00.001500Z"},
      {base + nanoseconds(7), "2026-12-14T08:00:00.000000007Z"},
      {base + hours(15) + minutes(59) + seconds(59) + milliseconds(999), "2026-12-14T23:59:59.999Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point(sys_days(year{2024} / February / 29)), "2024-02-29T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(rfc3339_utc(t), want);
}

}  // namespace
}  // namespace ql_core
