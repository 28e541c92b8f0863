#pragma once
// Test doubles of the runner service: a clock driven by hand, scripted runs and a log
// capture.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "ql_core/log.h"
#include "ql_core/sync.h"
#include "ql_core/uuid.h"
#include "quenlore_agent/service/clock.h"
#include "quenlore_agent/service/execution.h"

namespace quenlore_agent::testing {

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

// Lines logged under every target while it lives.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    ql_core::install_log_sinks({sink_}, spdlog::level::info);
    // A logger made later would give the sink the default pattern again.
    ql_core::logger("quenlore_agent::service");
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

// Polls `done` until it holds (or 30 s pass).
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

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

}  // namespace quenlore_agent::testing
