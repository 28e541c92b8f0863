#pragma once
// Test doubles of the runner service: a clock driven by hand, scripted runs and a log
// capture.
#include <atomic>
#include <deque>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <optional>
#include <string_view>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ql_core/log.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_core/uuid.h"
#include "quenlore_agent/service/clock.h"
#include "quenlore_agent/service/execution.h"
#include "quenlore_agent/service/schedule.h"

namespace quenlore_agent::testing {

namespace asio = boost::asio;

// Time stands still until a sleep: every sleep is recorded and moves both clocks on at once.
// Waits for the uploader's signal give the signal a short real moment, then count as the full
// wait.
class ManualClock final : public ServiceClock {
 public:
  ql_core::UtcTime utc_now() override {
    std::lock_guard lock(mu_);
    return utc_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      steady_ += d;  // UTC stands still: a long sleep must not age the queued records
      hook = on_sleep;
    }
    if (hook) hook();
    // Let other tasks run, as a real sleep would.
    co_await ql_core::sleep_for(std::chrono::milliseconds(1));
  }
  boost::asio::awaitable<bool> wait_signal(ql_core::Notify signal,
                                           std::chrono::steady_clock::duration d) override {
    const bool woken = co_await ql_core::with_timeout(signal.wait(), std::chrono::milliseconds(30));
    if (!woken) {
      std::lock_guard lock(mu_);
      steady_ += d;
      utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }
    co_return woken;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void set_utc(ql_core::UtcTime t) {
    std::lock_guard lock(mu_);
    utc_ = t;
  }
  std::function<void()> on_sleep;  // set before use

 private:
  mutable std::mutex mu_;
  ql_core::UtcTime utc_{std::chrono::seconds(1'800'000'000)};
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

// Polls `done` until it holds (or 30 s pass).
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Every sleep waits until the test lets it pass; then both clocks move on by its length.
class GatedClock final : public ServiceClock {
 public:
  explicit GatedClock(std::uint64_t utc_ms) : utc_(std::chrono::milliseconds(utc_ms)) {}
  ql_core::UtcTime utc_now() override {
    std::lock_guard lock(mu_);
    return utc_;
  }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    ql_core::OneShot<bool> gate;
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_id_;
      pending_.push_back({id, d, gate});
    }
    try {
      co_await gate.wait();
    } catch (...) {
      // An aborted sleep is no longer waiting.
      std::lock_guard lock(mu_);
      std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
      throw;
    }
  }
  boost::asio::awaitable<bool> wait_signal(ql_core::Notify signal, std::chrono::steady_clock::duration) override {
    co_await signal.wait();
    co_return true;
  }
  // The length of the sleep now waiting (waits for one to start).
  std::optional<std::chrono::steady_clock::duration> waiting() {
    if (!eventually([&] { return pending_count() > 0; })) return std::nullopt;
    std::lock_guard lock(mu_);
    return pending_.front().d;
  }
  // Ends the sleep now waiting, the clock moving by its length plus `jump`.
  void pass(std::chrono::milliseconds jump = std::chrono::milliseconds{0}) {
    ASSERT_TRUE(waiting());
    std::lock_guard lock(mu_);
    auto [id, d, gate] = pending_.front();
    pending_.pop_front();
    utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d) + jump;
    gate.set(true);
  }
  void set_utc_ms(std::uint64_t ms) {
    std::lock_guard lock(mu_);
    utc_ = ql_core::UtcTime(std::chrono::milliseconds(ms));
  }
  std::size_t pending_count() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  std::mutex mu_;
  ql_core::UtcTime utc_;
  struct Pending {
    std::uint64_t id;
    std::chrono::steady_clock::duration d;
    ql_core::OneShot<bool> gate;
  };
  std::deque<Pending> pending_;
  std::uint64_t next_id_ = 0;
};

// Lines logged under every target while it lives.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    ql_core::install_log_sinks({sink_}, spdlog::level::info);
    // A logger made later would give the sink the default pattern again.
    ql_core::logger("quenlore_agent::service");
    ql_core::logger("quenlore_agent::explore");
    sink_->set_pattern("%l %v");
  }
  ~LogCapture() { ql_core::install_log_sinks({}, spdlog::level::off); }
  std::string text() {
    sink_->flush();
    std::lock_guard lock(mu_);
    return out_.str();
  }

 private:
  std::mutex mu_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};


// A record as a journey runner gives it.
inline ql_core::RunRecord finished_record(const ql_journey::JourneyEntry& entry,
                                          const ql_journey::RunLimits& limits,
                                          ql_core::RunResult result = ql_core::RunResult::Passed) {
  auto r = ql_journey::error_run(entry, "");
  r.result = result;
  r.message.reset();
  r.duration_ms = 42;
  r.skipped_since_last = limits.skipped_since_last;
  return r;
}

inline ql_journey::JourneyEntry browser_journey(const std::string& name) {
  ql_journey::JourneyEntry e;
  e.name = name;
  e.script_hash = std::string(64, 'a');
  e.revision = 7;
  e.target.value = ql_journey::BrowserTarget{"https://example.test/", {}, {}};
  return e;
}

inline ql_journey::JourneyEntry desktop_journey(const std::string& name, const std::string& app = "notepad") {
  auto e = browser_journey(name);
  e.target.value = ql_journey::DesktopTarget{app};
  return e;
}

// Journeys that run until the test releases them.
struct Script {
  std::mutex mu;
  std::map<std::string, ql_core::OneShot<bool>> gates;  // a journey waits for its gate
  std::vector<std::string> started;
  std::vector<std::uint64_t> skipped_seen;
  std::optional<std::string> browser_error, desktop_error, app_refusal;
  std::atomic<int> browser_starts{0}, desktop_starts{0};

  ql_core::OneShot<bool> gate(const std::string& name) {
    std::lock_guard lock(mu);
    return gates[name];
  }
  std::size_t started_count() {
    std::lock_guard lock(mu);
    return started.size();
  }
  std::shared_ptr<const RunSeams> seams() {
    auto s = std::make_shared<RunSeams>();
    s->start_browser = [this](std::shared_ptr<Engines>)
        -> asio::awaitable<ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>> {
      ++browser_starts;
      if (browser_error) co_return ql_core::fail(*browser_error);
      co_return std::shared_ptr<ql_journey::BrowserProcess>();
    };
    s->start_desktop = [this](std::shared_ptr<Engines>)
        -> asio::awaitable<ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>> {
      ++desktop_starts;
      if (desktop_error) co_return ql_core::fail(*desktop_error);
      co_return std::shared_ptr<ql_desktop::DesktopClient>();
    };
    s->check_desktop_app = [this](const Engines&, std::string_view) { return app_refusal; };
    s->run_journey = [this](RunEngine, ql_journey::JourneyEntry entry,
                            ql_journey::RunLimits limits) -> asio::awaitable<ql_core::RunRecord> {
      std::optional<ql_core::OneShot<bool>> wait;
      {
        std::lock_guard lock(mu);
        started.push_back(entry.name);
        skipped_seen.push_back(limits.skipped_since_last);
        if (auto it = gates.find(entry.name); it != gates.end()) wait = it->second;
      }
      if (wait) co_await wait->wait();
      co_return finished_record(entry, limits);
    };
    return s;
  }
};

// A service's shared state on a runtime of its own and a clock driven by hand, with the
// uploader's tasks and the queue's contents at hand.
class UploaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 2}));
    auto engines = Engines::create(runtime_->executor(), {}, 1, {DesktopMode::Disabled{"off"}}, {});
    shared_ = std::make_shared<ServiceShared>("instance", engines, 1, clock_);
  }
  void TearDown() override {
    // The uploader ends (its waits let go of the runtime's channels) before the runtime goes.
    tasks_.abort_all();
    eventually([&] { return tasks_.size() == 0; });
    shared_.reset();
    runtime_.reset();
  }
  ql_core::RunRecord record(std::size_t evidence = 0) {
    ql_core::RunRecord r;
    r.run_id = ql_core::new_uuid_v4();
    r.journey = "shop";
    r.started_at = clock_->utc_now();
    if (evidence) {
      r.evidence.push_back({r.run_id + "-1", 0, ql_core::EvidenceKind::Screenshot, "image/png",
                            std::vector<std::uint8_t>(evidence, 'p')});
      r.steps.push_back({"s", 0, 0, ql_core::StepResult::Passed, {}, {}, {0}});
    }
    return r;
  }
  std::string queue(ql_core::RunRecord r) {
    auto id = r.run_id;
    queue_result(*shared_, std::move(r));
    return id;
  }
  std::size_t queued() {
    std::lock_guard lock(shared_->result_queue.mutex);
    return shared_->result_queue.contents.records.size();
  }
  std::uint64_t dropped() {
    std::lock_guard lock(shared_->result_queue.mutex);
    return shared_->result_queue.contents.dropped;
  }

  std::unique_ptr<ql_core::Runtime> runtime_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ServiceShared> shared_;
  ql_core::TaskSet tasks_;
};

// Schedulers of a service's shared state, on a runtime of their own and a gated clock that
// starts 10 ms before a checkout instant of runner-1; runs are scripted.
class SchedulerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 2}));
    auto engines = Engines::create(runtime_->executor(), {}, concurrency_, {DesktopMode::Disabled{"off"}}, {});
    shared_ = std::make_shared<ServiceShared>("runner-1", engines, concurrency_, clock_);
    shared_->seams = script_.seams();
  }
  void TearDown() override {
    tasks_.abort_all();
    EXPECT_TRUE(eventually([&] { return tasks_.size() == 0; }));
    for (auto& [name, gate] : script_.gates) gate.set(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shared_.reset();
    runtime_.reset();
  }
  std::vector<ql_core::RunRecord> queued() {
    std::lock_guard lock(shared_->result_queue.mutex);
    return {shared_->result_queue.contents.records.begin(), shared_->result_queue.contents.records.end()};
  }
  std::uint32_t concurrency_ = 1;  // set before SetUp
  // A whole minute of today (the queue drops records older than a day): the checkout
  // instants fall 39,164 ms into each.
  const std::uint64_t kMinute = unix_millis(std::chrono::system_clock::now()) / 60'000 * 60'000;
  std::shared_ptr<GatedClock> clock_ = std::make_shared<GatedClock>(kMinute + 39'154);
  Script script_;
  std::unique_ptr<ql_core::Runtime> runtime_;
  std::shared_ptr<ServiceShared> shared_;
  ql_core::TaskSet tasks_;
};

}  // namespace quenlore_agent::testing
