// The journey scheduler deciding instants for 10,000 journeys on an injected clock: every
// scheduler wakes, reads the clock, computes its next instant, looks its running flag up and
// exchanges it. Every flag is held (a run still going), so each instant is decided as a skip
// and no run is started: what is measured is the decision, not a run. Reported as decisions
// per second; the goal is under 5 µs per decision.
#include <benchmark/benchmark.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/sinks/null_sink.h>

#include "ql_core/log.h"
#include "ql_core/sync.h"
#include "quenlore_agent/service/schedule.h"
#include "quenlore_agent/service/shared.h"

namespace {

namespace asio = boost::asio;
using namespace quenlore_agent;

// Time moves on by each sleep; a sleep ends at once, after letting the other tasks run.
class BenchClock final : public ServiceClock {
 public:
  ql_core::UtcTime utc_now() override { return ql_core::UtcTime(std::chrono::milliseconds(utc_ms_.load())); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    utc_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    ++wakes;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  asio::awaitable<bool> wait_signal(ql_core::Notify, std::chrono::steady_clock::duration) override { co_return false; }
  std::atomic<std::uint64_t> wakes{0};

 private:
  std::atomic<std::uint64_t> utc_ms_{1'800'000'000'000};
};

void BM_SchedulerDecisions(benchmark::State& state) {
  const int journeys = static_cast<int>(state.range(0));
  ql_core::install_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::off);
  asio::io_context io;
  auto clock = std::make_shared<BenchClock>();
  auto engines = Engines::create(io.get_executor(), {}, 2, {DesktopMode::Disabled{"off"}}, {});
  auto shared = std::make_shared<ServiceShared>("runner-1", engines, 2, clock);
  ql_core::TaskSet tasks;
  for (int i = 0; i < journeys; ++i) {
    ql_journey::JourneyEntry entry;
    entry.name = "journey-" + std::to_string(i);
    entry.target.value = ql_journey::BrowserTarget{"https://shop.test/", {}, {}};
    running_flag(*shared, entry.name)->store(true);
    tasks.spawn(io.get_executor(), run_scheduler(std::move(entry), std::chrono::seconds(60 + i % 300), shared));
  }
  // Every scheduler computes its phase and goes to its first wait.
  while (clock->wakes.load() < static_cast<std::uint64_t>(journeys)) io.run_one();

  std::uint64_t decided = 0;
  for (auto _ : state) {
    // One round: each of the schedulers decides one instant.
    const auto until = clock->wakes.load() + static_cast<std::uint64_t>(journeys);
    while (clock->wakes.load() < until) io.run_one();
    decided += static_cast<std::uint64_t>(journeys);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decided));
  state.counters["us_per_decision"] =
      benchmark::Counter(static_cast<double>(decided), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  tasks.abort_all();
  io.run_for(std::chrono::seconds(1));
}
BENCHMARK(BM_SchedulerDecisions)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
