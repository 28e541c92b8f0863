// The shared browser engine on Debian's Chromium: one launch for a burst of first uses,
// failing launches for each waiter, relaunch after the browser died, and runs on a browser
// that is killed under them.
#include "quenlore_agent/service/engines.h"

#include <signal.h>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "http_server.h"
#include "ql_core/runtime.h"
#include "ql_journey/browser/cdp.h"
#include "quenlore_agent/service/execution.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using BrowserResult = ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>;

// Runs one start as its own detached task and hands over the result. Both parameters are taken by
// value, so the task owns them; copies of a one-shot share their state, and the value set here is
// seen by whoever waits on another copy.
asio::awaitable<void> start_into(std::shared_ptr<Engines> engines, ql_core::OneShot<BrowserResult> out) {
  out.set(co_await start_browser_engine(std::move(engines)));
}

// Spawns every caller before waiting for the first, so the starts overlap instead of running one
// after another. The results come back in spawn order, whatever order the starts finish in.
asio::awaitable<std::vector<BrowserResult>> start_many(std::shared_ptr<Engines> engines, int count) {
  std::vector<ql_core::OneShot<BrowserResult>> results(count);
  auto ex = co_await asio::this_coro::executor;
  for (auto& r : results) asio::co_spawn(ex, start_into(engines, r), asio::detached);
  std::vector<BrowserResult> out;
  // Each wait ends only because its task sets the one-shot on success and on failure alike; a
  // start that never returned would hang the test here.
  for (auto& r : results) out.push_back(*co_await r.wait());
  co_return out;
}

// Reads the shared browser under the mutex that guards it. The guard lives until the pointer has
// been copied out, and the caller then shares ownership of that browser.
asio::awaitable<std::shared_ptr<ql_journey::BrowserProcess>> browser_in_slot(std::shared_ptr<Engines> engines) {
  auto guard = co_await engines->browser_mutex.lock();
  co_return engines->browser;
}

class BrowserEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 4}));
    ql_journey::LaunchOptions launch;
    launch.chromium = ql_test::chromium_for_tests();
    launch.chromium_args = ql_test::chromium_test_flags();
    launch.no_sandbox = ql_test::running_as_root();
    engines_ = Engines::create(runtime_->executor(), launch, 1, {DesktopMode::Disabled{"off"}}, {});
    // Wraps the real launch rather than faking it: the count goes up before the launch, so failed
    // ones count too, and /bin/false exits at once, which makes the real launch code produce its
    // own error. The lambda holds the fixture's address, so the engines must not outlive the
    // fixture.
    engines_->launcher = [this](const ql_journey::LaunchOptions& options) {
      ++launches_;
      auto used = options;
      if (failing_) used.chromium = "/bin/false";
      return ql_journey::launch_chromium(used);
    };
  }
  void TearDown() override {
    // The engines were built on the runtime's executor, so this reference to them is dropped while
    // the runtime still exists.
    engines_.reset();
    runtime_.reset();
  }
  // Starts `n` callers at once and gives their results.
  std::vector<BrowserResult> start_together(int n) {
    return runtime_->block_on(start_many(engines_, n));
  }
  static void kill_and_wait(const std::shared_ptr<ql_journey::BrowserProcess>& browser) {
    ::kill(browser->pid(), SIGKILL);
    // The signal only begins the death of the process. Waiting for the closed connection makes
    // sure that the next start finds a dead browser and not one about to die.
    ASSERT_TRUE(eventually([&] { return browser->connection().is_closed(); }));
  }

  std::unique_ptr<ql_core::Runtime> runtime_;
  std::shared_ptr<Engines> engines_;
  // Atomic because the launcher runs on the runtime's threads while the test thread reads the
  // count and flips the failure switch.
  std::atomic<int> launches_{0};
  std::atomic<bool> failing_{false};
};

TEST_F(BrowserEngineTest, TwoFirstUsesOneLaunchThenRelaunchAfterAKill) {
  auto both = start_together(2);
  ASSERT_TRUE(both[0]) << both[0].error().message();
  ASSERT_TRUE(both[1]);
  // Compares the shared pointers, so both callers must hold the very same process object, not
  // merely equal ones.
  EXPECT_EQ(*both[0], *both[1]);
  EXPECT_EQ(launches_.load(), 1);
  auto status = browser_status(*engines_);
  EXPECT_TRUE(status.available);
  ASSERT_TRUE(status.version);
  EXPECT_EQ(*status.version, (*both[0])->version());
  EXPECT_FALSE(status.message);

  // Killed while idle: the status still says available until the next use relaunches.
  auto old = *both[0];
  // The dead browser's object stays alive through `old`, so the new one cannot get its address and
  // the comparison after the relaunch means what it says.
  both.clear();
  kill_and_wait(old);
  EXPECT_TRUE(browser_status(*engines_).available);
  auto again = start_together(1);
  ASSERT_TRUE(again[0]) << again[0].error().message();
  EXPECT_NE(*again[0], old);
  EXPECT_EQ(launches_.load(), 2);
  EXPECT_EQ(browser_status(*engines_).version, (*again[0])->version());

  // Launches failing after a success: each waiter launches and gets its own error; the last
  // version stays.
  failing_ = true;
  kill_and_wait(*again[0]);
  again.clear();
  auto failed = start_together(3);
  // Two successful launches before, plus one for each of the three waiters: a failed launch is not
  // shared the way a successful one is.
  EXPECT_EQ(launches_.load(), 5);
  for (const auto& f : failed) {
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("chromium exited before listening")) << f.error().message();
  }
  status = browser_status(*engines_);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.message, failed[2].error().message());
  EXPECT_TRUE(status.version);

  // And a success after failures clears the message.
  failing_ = false;
  auto back = start_together(1);
  ASSERT_TRUE(back[0]);
  status = browser_status(*engines_);
  EXPECT_TRUE(status.available);
  EXPECT_FALSE(status.message);
}

// Concurrency 1, three runs: the browser dies under the first; it ends in an error record and
// the two waiting runs pass on a new browser.
TEST_F(BrowserEngineTest, ABrowserKilledMidRunFailsOnlyTheRunsOnIt) {
  auto shared = std::make_shared<ServiceShared>("instance", engines_, 1);
  // Holds the first run between getting its browser and using it, which leaves time to kill that
  // browser.
  ql_core::OneShot<bool> gate;
  std::atomic<int> running{0};
  std::string held;  // the run that took the one slot first, whichever it is
  // A copy of the default seams with only the journey step replaced, so starting the browser still
  // goes through the engines and their counting launcher.
  auto seams = std::make_shared<RunSeams>(*default_run_seams());
  seams->run_journey = [&](RunEngine engine, ql_journey::JourneyEntry entry,
                           ql_journey::RunLimits limits) -> asio::awaitable<ql_core::RunRecord> {
    auto browser = std::get<std::shared_ptr<ql_journey::BrowserProcess>>(engine);
    // Only the first run to arrive waits. The name is stored before the wait and read by the test
    // after the records are in, so it needs no lock of its own.
    if (++running == 1) {
      held = entry.name;
      co_await gate.wait();
    }
    // A round trip to the browser decides the outcome: on the killed one the command fails and
    // gives an error record, on a live one the run passes.
    auto answer = co_await ql_journey::send_cdp_command(browser->connection(), std::nullopt,
                                                        "Browser.getVersion", nlohmann::json::object());
    if (!answer) co_return ql_journey::error_run(entry, answer.error().text());
    co_return finished_record(entry, limits);
  };
  shared->seams = seams;
  for (const char* name : {"first", "second", "third"}) {
    ql_journey::JourneyEntry e;
    e.name = name;
    e.target.value = ql_journey::BrowserTarget{"https://example.test/", {}, {}};
    auto flag = running_flag(*shared, name);
    flag->store(true);
    asio::co_spawn(runtime_->executor(), run_scheduled(60s, shared, e, flag), asio::detached);
  }
  // With a single run slot the count stays at 1 while the gate is closed, so the other two runs
  // have no browser yet.
  ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
  auto first = runtime_->block_on(browser_in_slot(engines_));
  ASSERT_TRUE(first);
  kill_and_wait(first);
  first.reset();
  // Opened only after the connection is known to be closed; otherwise the held run could still get
  // its answer from the dying browser and pass.
  gate.set(true);
  auto records = [&] {
    std::lock_guard lock(shared->result_queue.mutex);
    return std::vector<ql_core::RunRecord>(shared->result_queue.contents.records.begin(),
                                           shared->result_queue.contents.records.end());
  };
  ASSERT_TRUE(eventually([&] { return records().size() == 3; }));
  auto all = records();
  EXPECT_EQ(all[0].journey, held);
  EXPECT_EQ(all[0].result, ql_core::RunResult::Error);
  EXPECT_EQ(all[0].message, "browser connection closed");
  for (int i = 1; i < 3; ++i) EXPECT_EQ(all[i].result, ql_core::RunResult::Passed) << all[i].journey;
  // One launch for the killed browser and one more that the two remaining runs share.
  EXPECT_EQ(launches_.load(), 2);
}

}  // namespace
