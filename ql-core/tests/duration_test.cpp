/*
 * Pins the duration grammar and the limits of the conversions. A text of number and unit pairs
 * goes through parse_duration, which trims white space and adds the pairs up in whatever order
 * they stand, giving whole seconds with leftover nanoseconds, or else a message that quotes the
 * text. Duration values built directly then show that conversions stop at the greatest value of
 * the target type instead of wrapping.
 */
#include "ql_core/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ql_core {
namespace {

struct Good {
  std::string text;
  std::uint64_t secs;
  std::uint32_t nanos;
};

TEST(ParseDuration, ReadsEveryUnitAndForm) {
  // 36500d is the bound itself and still accepted. Near 3153600000 doubles lie about 477 ns apart,
  // so an added 1ns vanishes and the sum stays within the bound, while an added 1ms goes past it
  // and is refused in the next test.
  const Good cases[] = {
      {"0", 0, 0},
      {"  0\t", 0, 0},
      {"0s", 0, 0},
      {"0h", 0, 0},
      {"0.0s", 0, 0},
      {"90s", 90, 0},
      {" \n90s\u3000", 90, 0},  // Unicode white space is trimmed too
      {"\u00a090s", 90, 0},
      {"1d", 86400, 0},
      {"2h", 7200, 0},
      {"3m", 180, 0},
      {"1ms", 0, 1'000'000},
      {"1us", 0, 1000},
      {"1\u00b5s", 0, 1000},
      {"1ns", 0, 1},
      {"1.5h", 5400, 0},
      {".5m", 30, 0},
      {"5.s", 5, 0},
      {"1h30m", 5400, 0},
      {"30m1h", 5400, 0},
      {"1h1h", 7200, 0},
      {"1.5d", 129600, 0},
      {"2s500ms", 2, 500'000'000},
      {"0.1s", 0, 100'000'000},
      {"1.000000001s", 1, 1},
      {"36500d", 3153600000, 0},
      {"36500d1ns", 3153600000, 0},  // the sum is a double: one nanosecond is lost at that size
      {"0.0009765625s", 0, 976562},   // exactly 976562.5 ns: a tie goes to the even count
      {"0.0029296875s", 0, 2929688},  // exactly 2929687.5 ns
      {"0.0000000004s", 0, 0},
      {"0.0000000006s", 0, 1},
      {"0000000000000000000000000000000000000000001s", 1, 0},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->secs, c.secs) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedTextsWithTheirMessages) {
  // 400 nines are beyond the greatest double, about 1.8e308, and must still be reported as too
  // long rather than as a bad number.
  const std::string hundreds_of_digits = std::string(400, '9') + "s";
  // A unit runs up to the next digit, spaces included: "1h 30m" has the unit "h ". A missing unit
  // is reported before the number is judged, so "1.2.3" lacks a unit while "1.2.3s" has an invalid
  // number. A lone "0" may go without a unit, "00" may not.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty duration"},
      {" \t ", "empty duration"},
      {"00", "missing unit in \"00\""},
      {"10", "missing unit in \"10\""},
      {"1h30", "missing unit in \"1h30\""},
      {"1.2.3", "missing unit in \"1.2.3\""},
      {"-5s", "invalid duration \"-5s\""},
      {"+1h", "invalid duration \"+1h\""},
      {"h1", "invalid duration \"h1\""},
      {"1.2.3s", "invalid number in \"1.2.3s\""},
      {".s", "invalid number in \".s\""},
      {"1min", "unknown unit \"min\" in \"1min\""},
      {"1H", "unknown unit \"H\" in \"1H\""},
      {"1 h", "unknown unit \" h\" in \"1 h\""},
      {"1h 30m", "unknown unit \"h \" in \"1h 30m\""},
      {"1\u03bcs", "unknown unit \"\u03bcs\" in \"1\u03bcs\""},  // Greek mu is not the micro sign
      {"1w", "unknown unit \"w\" in \"1w\""},
      {"1\"s", "unknown unit \"\\\"s\" in \"1\\\"s\""},
      {"36501d", "duration \"36501d\" exceeds 100 years"},
      {"3153600001s", "duration \"3153600001s\" exceeds 100 years"},
      {"36500d1ms", "duration \"36500d1ms\" exceeds 100 years"},
      {hundreds_of_digits, "duration \"" + hundreds_of_digits + "\" exceeds 100 years"},
  };
  for (const auto& [text, message] : cases) {
    auto d = parse_duration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), message) << text;
  }
}

TEST(ParseDuration, MessagesShowTheTrimmedText) {
  auto d = parse_duration("  1min  ");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "unknown unit \"min\" in \"1min\"");
}

TEST(ParseDuration, InvalidUtf8IsAnUnknownUnitNotACrash) {
  auto d = parse_duration("1\xff");
  ASSERT_FALSE(d);
  // The byte that is no UTF-8 is shown escaped in both quoted places.
  EXPECT_EQ(d.error().message(), "unknown unit \"\\xff\" in \"1\\xff\"");
}

TEST(Duration, ConversionsSaturate) {
  EXPECT_EQ(Duration::from_millis(1500).to_chrono(), std::chrono::milliseconds(1500));
  // 999'999'999 ns are cut to 999 ms, not rounded up to 4000 in total.
  EXPECT_EQ((Duration{3, 999'999'999}.whole_millis()), 3999u);
  const Duration huge{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  EXPECT_EQ(huge.to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(huge.whole_millis(), std::numeric_limits<std::uint64_t>::max());
  const Duration edge{9'223'372'036, 854'775'807};  // exactly the largest nanosecond count
  EXPECT_EQ(edge.to_chrono(), std::chrono::nanoseconds::max());
  const Duration beyond{9'223'372'036, 854'775'808};
  EXPECT_EQ(beyond.to_chrono(), std::chrono::nanoseconds::max());
  // 18446744073709551 * 1000 + 615 is exactly 2^64 - 1, reached without clamping; the next whole
  // second below would overflow and is clamped.
  EXPECT_EQ((Duration{18'446'744'073'709'551, 615'000'000}.whole_millis()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((Duration{18'446'744'073'709'552, 0}.whole_millis()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_duration("36500d")->to_chrono(), std::chrono::seconds(3153600000));
}

TEST(Duration, OrdersBySecondsThenNanos) {
  EXPECT_LT((Duration{1, 5}), (Duration{2, 0}));
  EXPECT_LT((Duration{1, 5}), (Duration{1, 6}));
  EXPECT_TRUE((Duration{}.is_zero()));
}

}  // namespace
}  // namespace ql_core
