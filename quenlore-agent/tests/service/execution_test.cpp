// Run admission with scripted runs: running flags, run slots, the desktop permit, error
// records, cancellation at each wait, and manual runs.
#include "quenlore_agent/service/execution.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "ql_core/runtime.h"
#include "quenlore_agent/service/uploader.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs go through the real admission code, with scripted seams in place of the engines and
// journeys. Tests follow them through the flags, the queue, the skip counts and the free permits.
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override { start(2); }
  // Can be called again inside a test to rebuild everything with another concurrency or clock. The
  // old shared state and strand are let go before the assignment below destroys the runtime they
  // were built on.
  void start(std::uint32_t concurrency, std::shared_ptr<ServiceClock> clock = real_clock()) {
    shared_.reset();
    strand_.reset();
    runtime_ = std::move(*ql_core::Runtime::create({2, 2}));
    // The runtime has several threads and a cancellation signal is not thread-safe, so a run that
    // can be cancelled and the emit that cancels it share this strand.
    strand_.emplace(asio::make_strand(runtime_->io()));
    auto engines = Engines::create(runtime_->executor(), {}, concurrency,
                                   {DesktopMode::Session{"alice"}}, {"notepad"});
    shared_ = std::make_shared<ServiceShared>("instance", engines, concurrency, clock);
    // Must happen before the first run is scheduled, or that run would go to the real engines.
    shared_->seams = script_.seams();
  }
  // Starts a scheduled run as the scheduler does: flag set, task detached.
  RunningFlag schedule(const ql_journey::JourneyEntry& entry, std::chrono::nanoseconds period,
                       asio::cancellation_signal* cancel = nullptr) {
    auto flag = running_flag(*shared_, entry.name);
    // Raised here and not in the task, so a test that waits for the flag to fall cannot mistake a
    // run that has not begun for one that has ended.
    flag->store(true);
    if (cancel)
      asio::co_spawn(*strand_, run_scheduled(period, shared_, entry, flag),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    else
      asio::co_spawn(runtime_->executor(), run_scheduled(period, shared_, entry, flag),
                     asio::detached);
    return flag;
  }
  void cancel(asio::cancellation_signal& signal) {
    // Returns before the signal is emitted. The signal is captured by reference and has to stay
    // alive until then, which the callers ensure by waiting for the run's flag to fall.
    asio::post(*strand_, [&] { signal.emit(asio::cancellation_type::terminal); });
  }
  // Gives a copy made under the lock, so tests can look at it while runs keep adding records.
  std::vector<ql_core::RunRecord> queued() {
    std::lock_guard lock(shared_->result_queue.mutex);
    return {shared_->result_queue.contents.records.begin(), shared_->result_queue.contents.records.end()};
  }
  std::uint64_t skipped(const std::string& name) {
    std::lock_guard lock(shared_->skipped_mutex);
    // Looks the name up without inserting it; a journey with no entry counts as zero skips.
    auto it = shared_->skipped.find(name);
    return it == shared_->skipped.end() ? 0 : it->second;
  }

  // Declared before the runtime and so destroyed after it: runs still on the runtime can use the
  // script until the runtime is gone.
  Script script_;
  std::unique_ptr<ql_core::Runtime> runtime_;
  std::shared_ptr<ServiceShared> shared_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
};

TEST_F(ExecutionTest, ConcurrencyOneAndTwoJourneysDue) {
  start(1);
  auto a = browser_journey("a");
  auto b = browser_journey("b");
  auto gate = script_.gate("a");
  auto flag_a = schedule(a, 60s);
  // The first run must hold the only slot before the second is scheduled; otherwise either of them
  // could get it.
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));
  // b waits for the slot; once a ends within b's period, b runs.
  auto flag_b = schedule(b, 60s);
  // Nothing signals that a run has not started, so the test gives it 100 ms in which it could
  // wrongly do so.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(script_.started_count(), 1u);
  gate.set(true);
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  // The slot is given back before a's record is queued, so b's record may come first.
  EXPECT_EQ(script_.started, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(flag_a->load());
  EXPECT_FALSE(flag_b->load());
  EXPECT_EQ(shared_->run_slots.available(), 1u);
}

TEST_F(ExecutionTest, NoSlotWithinThePeriodCountsASkipAndMakesNoRecord) {
  start(1);
  auto gate = script_.gate("a");
  schedule(browser_journey("a"), 60s);
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));
  // The other run is held by its gate, so these 300 ms surely pass without a free slot.
  auto flag_b = schedule(browser_journey("b"), 300ms);
  ASSERT_TRUE(eventually([&] { return !flag_b->load(); }));
  EXPECT_EQ(skipped("b"), 1u);
  EXPECT_TRUE(queued().empty());
  gate.set(true);
  // Waiting for this record first puts it at index 0, and the next run's record at index 1.
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  // The next run of b reports the skip, and takes the count.
  schedule(browser_journey("b"), 60s);
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  EXPECT_EQ(queued()[1].skipped_since_last, 1u);
  EXPECT_EQ(script_.skipped_seen.back(), 1u);
  // The count moved into the record, so the same skip is not reported again by a later run.
  EXPECT_EQ(skipped("b"), 0u);
}

TEST_F(ExecutionTest, DesktopBusyPastThePeriodGivesTheCountBackPlusOne) {
  // Starts the journey with two earlier skips, so that giving a count back can be told from merely
  // setting it to one.
  return_skipped_count(*shared_, "d", 2);
  // Takes the desktop's one permit in the test's own name, as another user of the desktop would.
  auto held = try_engine_permit(*shared_->engines);
  ASSERT_TRUE(held);
  auto flag = schedule(desktop_journey("d"), 300ms);
  ASSERT_TRUE(eventually([&] { return !flag->load(); }));
  // The run took the 2 when it got its slot, gave up on the desktop, and put back 2 + 1 = 3.
  EXPECT_EQ(skipped("d"), 3u);
  EXPECT_TRUE(queued().empty());
  // The run had a slot while it waited for the desktop; it must be free again, or each busy
  // desktop would cost one slot for good.
  EXPECT_EQ(shared_->run_slots.available(), 2u);
  EXPECT_EQ(script_.desktop_starts.load(), 0);
  // A free desktop is taken even when no time is left.
  held.reset();
  // A period of 1 ns is over before the permit is asked for, so this passes only if a free permit
  // is tried before the time left is considered.
  schedule(desktop_journey("d"), 1ns);
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  EXPECT_EQ(queued()[0].skipped_since_last, 3u);
  EXPECT_EQ(shared_->engines->engine_permit.available(), 1u);
}

TEST_F(ExecutionTest, EngineFailuresBecomeErrorRecords) {
  script_.browser_error = "chromium not found (set CHROME_PATH)";
  script_.desktop_error = "alice is not logged on; desktop journeys need its session (autologon)";
  return_skipped_count(*shared_, "web", 4);
  schedule(browser_journey("web"), 60s);
  // Each record is awaited before the next run is scheduled, which fixes the indexes used below.
  ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
  schedule(desktop_journey("desk"), 60s);
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  script_.app_refusal = "desktop_apps of this runner does not list calc";
  schedule(desktop_journey("calc", "calc"), 60s);
  ASSERT_TRUE(eventually([&] { return queued().size() == 3; }));
  auto records = queued();
  EXPECT_EQ(records[0].message, "browser: chromium not found (set CHROME_PATH)");
  EXPECT_EQ(records[0].result, ql_core::RunResult::Error);
  // A run whose engine fails still counts as a run: it takes the waiting skips and reports them.
  EXPECT_EQ(records[0].skipped_since_last, 4u);
  EXPECT_EQ(records[0].revision, 7);
  EXPECT_EQ(records[1].message,
            "desktop: alice is not logged on; desktop journeys need its session (autologon)");
  EXPECT_EQ(records[2].message, "desktop: desktop_apps of this runner does not list calc");
  // One start for the first desktop journey and none for the calc one: an app that is not allowed
  // is refused before the desktop is started.
  EXPECT_EQ(script_.desktop_starts.load(), 1);
  EXPECT_TRUE(script_.started.empty());
  EXPECT_EQ(shared_->engines->engine_permit.available(), 1u);
  EXPECT_EQ(shared_->run_slots.available(), 2u);
}

TEST_F(ExecutionTest, CancelledAtEachWaitReleasesEverything) {
  start(1);
  return_skipped_count(*shared_, "d", 5);
  // Waiting for a run slot.
  auto slot = shared_->run_slots.try_acquire();
  asio::cancellation_signal c1;
  auto f1 = schedule(desktop_journey("d"), 60s, &c1);
  // Cancelling earlier could hit the run before it waits at all, and the test would then prove
  // nothing about this wait.
  ASSERT_TRUE(eventually([&] { return shared_->run_slots.waiting() == 1; }));
  cancel(c1);
  ASSERT_TRUE(eventually([&] { return !f1->load(); }));
  // The cancelled waiter has left the line, so the slot released next is not handed to a run that
  // no longer exists.
  EXPECT_EQ(shared_->run_slots.waiting(), 0u);
  slot.reset();
  EXPECT_EQ(shared_->run_slots.available(), 1u);

  // Waiting for the desktop permit: the taken count goes back.
  auto permit = try_engine_permit(*shared_->engines);
  asio::cancellation_signal c2;
  auto f2 = schedule(desktop_journey("d"), 60s, &c2);
  ASSERT_TRUE(eventually([&] { return shared_->engines->engine_permit.waiting() == 1; }));
  // The count has been taken by now and exists only inside the waiting run, which is why a
  // cancellation here has to put it back.
  EXPECT_EQ(skipped("d"), 0u);
  cancel(c2);
  ASSERT_TRUE(eventually([&] { return !f2->load(); }));
  // Back to 5 and not 6: a cancelled wait is not a skip, unlike the one that runs out of time.
  EXPECT_EQ(skipped("d"), 5u);
  EXPECT_EQ(shared_->run_slots.available(), 1u);
  permit.reset();

  // In the journey itself.
  auto gate = script_.gate("d");
  asio::cancellation_signal c3;
  auto f3 = schedule(desktop_journey("d"), 60s, &c3);
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));
  cancel(c3);
  ASSERT_TRUE(eventually([&] { return !f3->load(); }));
  EXPECT_EQ(shared_->run_slots.available(), 1u);
  EXPECT_EQ(shared_->engines->engine_permit.available(), 1u);
  // None of the three cancelled runs left a record, not even the one cut inside its journey.
  EXPECT_TRUE(queued().empty());
}

// Manual runs, on a clock driven by hand.
class ManualRunTest : public ExecutionTest {
 protected:
  // Builds the fixture itself instead of calling the base version, because it needs one slot and
  // the hand-driven clock from the start.
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    start(1, clock_);
    std::lock_guard lock(shared_->journeys_mutex);
    // Manual runs find their journey here by name, and the second value is the interval that
    // limits how long they wait.
    shared_->journeys["web"] = {browser_journey("web"), 300s};
    shared_->journeys["desk"] = {desktop_journey("desk"), 300ms};
  }
  // Blocks the test thread until the answer is there, so the poster's plain members can be read
  // afterwards without a lock.
  nlohmann::json run_now(nlohmann::json body, const std::string& id = "0b8f4c55-6b4e-4c1e-9c39-3c1f0b2f7d10") {
    return runtime_->block_on(run_journey_now(shared_, poster(), std::move(body), id));
  }
  ResultPoster poster() {
    return [this](std::vector<ql_core::RunRecord> batch)
               -> asio::awaitable<std::expected<std::vector<PostedItem>, PostFailure>> {
      // Records are noted before the failure is returned, so a failed post also shows up in this
      // list.
      posted_.insert(posted_.end(), batch.begin(), batch.end());
      if (post_failure_) co_return std::unexpected(*post_failure_);
      co_return answer_;
    };
  }
  std::shared_ptr<ManualClock> clock_;
  std::vector<ql_core::RunRecord> posted_;
  std::optional<PostFailure> post_failure_;
  std::vector<PostedItem> answer_;
};

TEST_F(ManualRunTest, Refusals) {
  EXPECT_EQ(run_now({{"journey", "nope"}}).dump(),
            R"({"error":"nope is not in this runner's applied config"})");
  // A name that is not a string, like a body that is not an object below, is treated as an empty
  // name rather than ending in an exception.
  EXPECT_EQ(run_now({{"journey", 5}}).dump(), R"({"error":" is not in this runner's applied config"})");
  EXPECT_EQ(run_now(nlohmann::json::array()).dump(),
            R"({"error":" is not in this runner's applied config"})");

  // A run of the journey going on for the whole period: 250 ms steps, then the refusal.
  running_flag(*shared_, "web")->store(true);
  EXPECT_EQ(run_now({{"journey", "web"}}).dump(), R"({"error":"a run of web is still in progress"})");
  auto sleeps = clock_->sleeps();
  // 300 s in steps of 250 ms are 1200 sleeps, and one more comes before the wait gives up. The
  // clock is driven by hand, so none of this takes real time.
  EXPECT_EQ(sleeps.size(), 1201u);
  for (auto d : sleeps) EXPECT_EQ(d, 250ms);
  // The flag belongs to the other run. The refused one must leave it up, or a third run could
  // start beside the first.
  EXPECT_TRUE(running_flag(*shared_, "web")->load());
  running_flag(*shared_, "web")->store(false);

  auto slot = shared_->run_slots.try_acquire();
  EXPECT_EQ(run_now({{"journey", "desk"}}).dump(),
            R"({"error":"no free run slot (concurrency) within the journey's interval"})");
  // Here the flag was down before, so a refusal for want of a slot must not leave it up; the
  // journey could otherwise never run again.
  EXPECT_FALSE(running_flag(*shared_, "desk")->load());
  slot.reset();
  auto permit = try_engine_permit(*shared_->engines);
  EXPECT_EQ(run_now({{"journey", "desk"}}).dump(),
            R"x({"error":"the desktop of this runner stayed busy (an exploration session or another desktop journey)"})x");
  EXPECT_FALSE(running_flag(*shared_, "desk")->load());
  // The slot was free when the busy desktop ended the attempt, and it has to be free again
  // afterwards.
  EXPECT_EQ(shared_->run_slots.available(), 1u);
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(ManualRunTest, WaitsForTheRunningRunThenPostsAndSummarises) {
  LogCapture logs;
  auto flag = running_flag(*shared_, "web");
  flag->store(true);
  int steps = 0;
  // Ends the other run during the eighth sleep, so the manual run sees the lowered flag right
  // after it and sleeps no more.
  clock_->on_sleep = [&] {
    if (++steps == 8) flag->store(false);
  };
  return_skipped_count(*shared_, "web", 9);  // a scheduled run's count, not the manual run's
  auto answer = run_now({{"journey", "web"}}, "5d0c1f8e-54a4-4f8d-9a43-2b51f6d0a7e2");
  EXPECT_EQ(steps, 8);
  ASSERT_EQ(posted_.size(), 1u);
  // Refers into the vector, so it is good only until the next run appends to it.
  const auto& r = posted_[0];
  // The keys appear in alphabetical order because the JSON library sorts them, whatever order they
  // were set in.
  EXPECT_EQ(answer.dump(), R"({"duration_ms":42,"message":null,"result":"passed","run_id":")" +
                               r.run_id + R"("})");
  EXPECT_EQ(r.request, "5d0c1f8e-54a4-4f8d-9a43-2b51f6d0a7e2");
  EXPECT_EQ(r.skipped_since_last, 0u);
  // Left alone for the next scheduled run; the manual run's own record says 0.
  EXPECT_EQ(skipped("web"), 9u);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(queued().empty());
  EXPECT_NE(logs.text().find("manual run finished journey=\"web\" result=Passed duration_ms=42"),
            std::string::npos)
      << logs.text();

  // Rejected items are logged and nothing is sent again.
  answer_ = {{r.run_id, "rejected", "bad"}, {"x", "accepted", std::nullopt}};
  run_now({{"journey", "web"}});
  EXPECT_EQ(posted_.size(), 2u);
  EXPECT_TRUE(queued().empty());
  // The answer has one rejected and one accepted item, and the log line lists the message of both:
  // null stands for the accepted one, which has none.
  EXPECT_NE(logs.text().find("manual run result rejected items=[\"bad\",null]"), std::string::npos)
      << logs.text();

  // A failed post: the summary still, the record queued.
  post_failure_ = PostFailure{503, 7, "HTTP 503: busy"};
  script_.browser_error = "chromium exited before listening: boom";
  // The engine fails and the post fails too, yet the caller still gets the run's outcome; the
  // failed post shows only in the log and the queue.
  auto failed = run_now({{"journey", "web"}});
  EXPECT_EQ(failed["result"], "error");
  EXPECT_EQ(failed["message"], "browser: chromium exited before listening: boom");
  ASSERT_EQ(queued().size(), 1u);
  // The queued record has the same id as the summary, so the result posted later can be matched to
  // this answer.
  EXPECT_EQ(queued()[0].run_id, failed["run_id"]);
  EXPECT_NE(logs.text().find("posting the manual run: HTTP 503: busy; queued"), std::string::npos);
}

// The stop of the runs: the runs under way get the grace, what outlasts it is cut, dropped and
// counted, and nothing new starts meanwhile.
class StopTest : public ExecutionTest {
 protected:
  void SetUp() override {
    // Keeps the base set-up with two slots and the real clock, so the grace periods below pass in
    // real time.
    ExecutionTest::SetUp();
    std::lock_guard lock(shared_->journeys_mutex);
    shared_->journeys["web"] = {browser_journey("web"), 300s};
  }
  void TearDown() override {
    // The uploader's task uses this fixture through its poster, so it has to be gone, not just
    // told to stop, before the members are destroyed.
    tasks_.abort_all();
    EXPECT_TRUE(eventually([&] { return tasks_.size() == 0; }));
  }
  // Accepts every record it is given.
  ResultPoster poster() {
    return [this](std::vector<ql_core::RunRecord> batch)
               -> asio::awaitable<std::expected<std::vector<PostedItem>, PostFailure>> {
      std::vector<PostedItem> items;
      // The uploader and manual runs can post from different runtime threads. The coroutine does
      // not suspend while it holds the lock.
      std::lock_guard lock(mu_);
      for (auto& r : batch) {
        // The id is copied before the record is moved from on the next line.
        items.push_back({r.run_id, "accepted", std::nullopt});
        posted_.push_back(std::move(r));
      }
      co_return items;
    };
  }
  std::vector<ql_core::RunRecord> posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // The stop, on the runtime; `done` is set as it ends.
  ql_core::OneShot<bool> stop(std::chrono::steady_clock::duration grace) {
    ql_core::OneShot<bool> done;
    // The lambda captures nothing and gets everything as parameters, which the coroutine keeps;
    // captures would be gone with the lambda object while the coroutine is still running.
    asio::co_spawn(runtime_->executor(),
                   [](std::shared_ptr<ServiceShared> shared, std::chrono::steady_clock::duration g,
                      ql_core::OneShot<bool>::Setter set) -> asio::awaitable<void> {
                     co_await stop_runs(*shared, g);
                     set.set(true);
                   }(shared_, grace, done.setter()),
                   asio::detached);
    return done;
  }
  bool stopping() {
    std::lock_guard lock(shared_->under_way.mutex);
    return shared_->under_way.stopping;
  }
  std::uint64_t dropped() {
    std::lock_guard lock(shared_->result_queue.mutex);
    return shared_->result_queue.contents.dropped;
  }

  LogCapture logs_;
  ql_core::TaskSet tasks_;
  std::mutex mu_;
  std::vector<ql_core::RunRecord> posted_;
};

TEST_F(StopTest, RunsUnderWayEndWithinTheGraceAndTheirRecordsArePosted) {
  // Started before the stop, so there is someone to post the record that the held run leaves
  // within the grace.
  tasks_.spawn(runtime_->executor(), upload_result(poster(), shared_));
  auto gate = script_.gate("a");
  schedule(browser_journey("a"), 60s);
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));
  auto done = stop(60s);
  // The stop runs as its own task. Without this wait the next run could be admitted before the
  // stop has begun.
  ASSERT_TRUE(eventually([&] { return stopping(); }));
  // Nothing new starts, and a run that does not start makes no record and counts no skip.
  return_skipped_count(*shared_, "b", 2);
  auto flag_b = schedule(browser_journey("b"), 60s);
  ASSERT_TRUE(eventually([&] { return !flag_b->load(); }));
  // Still 2: a run turned away by the stop neither takes the count nor adds to it.
  EXPECT_EQ(skipped("b"), 2u);
  EXPECT_EQ(runtime_->block_on(run_journey_now(shared_, poster(), {{"journey", "web"}}, "r")).dump(),
            R"({"error":"the runner is stopping"})");
  EXPECT_EQ(script_.started_count(), 1u);
  // The stop is still waiting for the gated run, so it has not simply passed while new runs were
  // being refused.
  EXPECT_FALSE(done.is_set());

  gate.set(true);
  ASSERT_TRUE(eventually([&] { return done.is_set(); }));
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].journey, "a");
  EXPECT_EQ(posted()[0].result, ql_core::RunResult::Passed);
  const auto text = logs_.text();
  EXPECT_NE(text.find("info stopping: the runs under way get the stop's grace runs=1 grace_ms=60000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info stopped results_dropped=0 runs_cut=0 unposted=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("cut by the stop"), std::string::npos) << text;
}

TEST_F(StopTest, WhatOutlastsTheGraceIsCutDroppedAndCounted) {
  {
    std::lock_guard lock(shared_->result_queue.mutex);
    shared_->result_queue.contents.dropped = 2;  // not yet reported at a check-in
  }
  // No uploader runs in this test, so this record is still in the queue when the stop ends, and is
  // the one counted as unposted.
  queue_result(*shared_, finished_record(browser_journey("earlier"), {}));  // never posted
  auto gate_a = script_.gate("a");
  auto gate_web = script_.gate("web");
  schedule(browser_journey("a"), 60s);
  auto manual = std::make_shared<std::optional<nlohmann::json>>();
  asio::co_spawn(runtime_->executor(),
                 [](std::shared_ptr<ServiceShared> shared, ResultPoster post, nlohmann::json body,
                    std::shared_ptr<std::optional<nlohmann::json>> out) -> asio::awaitable<void> {
                   *out = co_await run_journey_now(shared, post, std::move(body), "r");
                 }(shared_, poster(), nlohmann::json{{"journey", "web"}}, manual),
                 asio::detached);
  // Two slots let the scheduled and the manual run be under way together, so the stop has one of
  // each kind to cut.
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 2; }));

  auto done = stop(200ms);
  ASSERT_TRUE(eventually([&] { return done.is_set(); }));
  auto text = logs_.text();
  EXPECT_NE(text.find("warning run cut by the stop; its result is dropped journey=\"a\""), std::string::npos) << text;
  EXPECT_NE(text.find("warning run cut by the stop; its result is dropped journey=\"web\""), std::string::npos) << text;
  // Two drops from before, one unposted record and two cut runs: 2 + 1 + 2 = 5.
  EXPECT_NE(text.find("info stopped results_dropped=5 runs_cut=2 unposted=1"), std::string::npos) << text;
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(dropped(), 5u);

  // The cut runs end later: their records go nowhere, whatever they say.
  gate_a.set(true);
  // Both journeys now finish normally, after the stop has already counted them as dropped.
  gate_web.set(true);
  ASSERT_TRUE(eventually([&] { return manual->has_value(); }));
  EXPECT_EQ(manual->value().dump(), R"({"error":"the run was cut short by the runner's stop"})");
  ASSERT_TRUE(eventually([&] { return !running_flag(*shared_, "a")->load(); }));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(posted().empty());
  // The total is the same as before the gates opened, so a cut run is counted once, when it is
  // cut, and not again as it ends.
  EXPECT_EQ(dropped(), 5u);
  EXPECT_EQ(logs_.text().find("run finished"), std::string::npos) << logs_.text();
  // A cut run keeps its slot until it really ends, so both are free only now.
  EXPECT_EQ(shared_->run_slots.available(), 2u);
}

}  // namespace
