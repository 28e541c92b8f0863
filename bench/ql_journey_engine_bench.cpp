// Script engine costs per run: engine start to the first host call, and one host-call round
// trip (script -> runner -> script).
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ql_journey/script/engine.h"

namespace {

using namespace ql_journey;
namespace asio = boost::asio;

// From starting the script's thread until the runner holds its first call.
void BM_EngineStartToFirstCall(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto queue = HostQueue::create(io.get_executor());
          auto control = RunControl::create(ql_core::Duration{60, 0});
          auto start = std::chrono::steady_clock::now();
          auto task = spawn_script("app.step('start');\n", queue, control);
          auto first = co_await queue->receive();
          auto elapsed = std::chrono::steady_clock::now() - start;
          state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
          first->reply.ok();
          co_await queue->receive();  // the end of the queue
          co_await task->outcome();
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_EngineStartToFirstCall)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One call of a running script: received, answered, and the script's next call received.
void BM_HostCallRoundTrip(benchmark::State& state) {
  asio::io_context io;
  auto queue = HostQueue::create(io.get_executor());
  auto control = RunControl::create(ql_core::Duration{3600, 0});
  auto task = spawn_script("for (;;) app.find({ role: 'button', name: 'Save' });\n", queue, control);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = co_await queue->receive();
        for (auto _ : state) {
          call->reply.ok(nlohmann::json{{"tag", "button"}, {"visible", true}});
          call = co_await queue->receive();
        }
        queue->close();  // the script's next call throws "the run has ended"
        call.reset();
        co_await task->outcome();
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_HostCallRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
