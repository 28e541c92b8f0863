// The journey scheduler on a clock the test moves by hand: phases, instants, skipped runs and
// the abortable set of scheduler tasks.
#include "quenlore_agent/service/schedule.h"

#include <gtest/gtest.h>

#include "ql_core/runtime.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ScheduleOffset, PhasesAndPeriods) {
  EXPECT_EQ(schedule_offset("checkout", "runner-1", 60s), 39164ms);
  EXPECT_EQ(schedule_offset("checkout", "runner-2", 60s), 55217ms);
  // Same inputs, same phase; another name lands elsewhere.
  EXPECT_EQ(schedule_offset("checkout", "runner-1", 60s), schedule_offset("checkout", "runner-1", 60s));
  EXPECT_NE(schedule_offset("login", "runner-1", 60s), 39164ms);
  struct Case {
    std::chrono::nanoseconds period;
    std::uint64_t p;
  };
  const Case cases[] = {{1s, 1000}, {500ms, 1000}, {0s, 1000}, {1500ms, 1500},
                        {std::chrono::nanoseconds(90'000'900'000), 90000}, {1h, 3'600'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(period_millis(c.period), c.p) << c.period.count();
    EXPECT_LT(static_cast<std::uint64_t>(schedule_offset("j", "i", c.period).count()), c.p);
  }
}

TEST(ScheduleOffset, NextInstant) {
  // An instant exactly now gives a whole period later; never a wait of 0.
  EXPECT_EQ(next_instant(60'000 + 39'164, 39'164, 60'000), 120'000 + 39'164);
  EXPECT_EQ(next_instant(60'000 + 39'154, 39'164, 60'000), 60'000 + 39'164);  // 10 ms before
  EXPECT_EQ(next_instant(60'000 + 39'174, 39'164, 60'000), 120'000 + 39'164);  // 10 ms after
  EXPECT_EQ(next_instant(0, 500, 1000), 500u);
  EXPECT_EQ(next_instant(0, 0, 1000), 1000u);  // a clock before 1970 counts as 0
  EXPECT_EQ(unix_millis(ql_core::UtcTime(-5s)), 0u);
  // With a period of an hour the instants keep their minute and second in every hour; with a
  // day, their time of day.
  for (const std::uint64_t period : {3'600'000ull, 86'400'000ull}) {
    const auto phase = static_cast<std::uint64_t>(schedule_offset("regular", "r", milliseconds(period)).count());
    for (std::uint64_t now : {0ull, 1'800'000'000'000ull, 1'800'000'123'456ull})
      EXPECT_EQ(next_instant(now, phase, period) % period, phase) << period;
  }
}

using SchedulerTest = SchedulerFixture;

TEST_F(SchedulerTest, ARunThroughThreeInstantsCountsThreeSkips) {
  LogCapture logs;
  auto gate = script_.gate("checkout");
  tasks_.spawn(runtime_->executor(), run_scheduler(browser_journey("checkout"), 60s, shared_));
  EXPECT_EQ(clock_->waiting(), 10ms);  // started 10 ms before an instant: runs at it
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(clock_->waiting(), 60s);
    clock_->pass();
  }
  ASSERT_TRUE(eventually([&] {
    auto text = logs.text();
    std::size_t n = 0;
    for (auto at = text.find("run skipped"); at != std::string::npos; at = text.find("run skipped", at + 1)) ++n;
    return n == 3;
  }));
  EXPECT_EQ(script_.started_count(), 1u);
  gate.set(true);
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  EXPECT_EQ(queued()[0].skipped_since_last, 0u);
  // The next two runs report the three skips, then none.
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  EXPECT_EQ(queued()[1].skipped_since_last, 3u);
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return queued().size() == 3; }));
  EXPECT_EQ(queued()[2].skipped_since_last, 0u);
  EXPECT_NE(logs.text().find("run skipped: the previous run is still running or no slot was free "
                             "journey=\"checkout\""),
            std::string::npos);
}

TEST_F(SchedulerTest, StartsAfterAnInstantWaitAlmostAPeriodAndAbortsLeaveRunsAlone) {
  clock_->set_utc_ms(kMinute + 39'174);  // 10 ms after an instant
  auto gate = script_.gate("checkout");
  tasks_.spawn(runtime_->executor(), run_scheduler(browser_journey("checkout"), 60s, shared_));
  EXPECT_EQ(clock_->waiting(), 59'990ms);
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));
  EXPECT_EQ(tasks_.size(), 1u);
  // A forward jump of five periods during the wait: no catch-up, the next instant is the
  // first after the new time.
  clock_->pass(5min);
  EXPECT_EQ(clock_->waiting(), 60s);
  // The abort ends the scheduler at its wait; the run goes on to its record.
  tasks_.abort_all();
  ASSERT_TRUE(eventually([&] { return tasks_.size() == 0; }));
  gate.set(true);
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  EXPECT_EQ(queued()[0].skipped_since_last, 0u);
  // A new instance id moves the phase; the same one keeps it.
  ql_core::TaskSet again;
  auto clock = std::make_shared<GatedClock>(kMinute);
  auto other = std::make_shared<ServiceShared>("runner-2", shared_->engines, 1, clock);
  again.spawn(runtime_->executor(), run_scheduler(browser_journey("checkout"), 60s, other));
  EXPECT_EQ(clock->waiting(), 55'217ms);
  again.abort_all();
  ASSERT_TRUE(eventually([&] { return again.size() == 0; }));
}

TEST_F(SchedulerTest, AWallClockSetBackServesAnInstantAgain) {
  tasks_.spawn(runtime_->executor(), run_scheduler(browser_journey("checkout"), 60s, shared_));
  clock_->pass();  // the run at the instant 39,164 ms into the minute
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  EXPECT_EQ(clock_->waiting(), 60s);
  // Set back 90 s during the wait: the wait is not lengthened, and the instant already served
  // comes round again 30 s later.
  clock_->pass(-90s);
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  EXPECT_EQ(clock_->waiting(), 30s);
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return queued().size() == 3; }));
  EXPECT_EQ(clock_->waiting(), 60s);
}

}  // namespace
