// Browser costs a run pays: a launch up to its first answered command, opening a page (new
// context, target, session and its set-up), and one evaluation round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "browser_bench_support.h"
#include "ql_core/runtime.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_script.h"

namespace {

using namespace ql_journey;
using Clock = std::chrono::steady_clock;

using bench_support::options;
using bench_support::runtime;
using bench_support::timed;

std::shared_ptr<BrowserProcess> launch_or_die() {
  auto b = runtime().block_on(launch_chromium(options()));
  if (!b) {
    std::fprintf(stderr, "launch failed: %s\n", b.error().message().c_str());
    std::abort();
  }
  return std::move(*b);
}

void BM_LaunchToFirstCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    auto browser = launch_or_die();  // the launch ends with "Browser.getVersion" answered
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    runtime().block_on(close_browser(std::move(browser)));
  }
}
BENCHMARK(BM_LaunchToFirstCommand)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

// Runs are seconds apart, so the browser has its spare page ready by the next opening; the
// wait for it (and half a second more) is not timed. With `spare` 0 every opening makes its context
// and target.
void BM_PageOpen(benchmark::State& state) {
  auto o = options();
  o.spare_page = state.range(0) != 0;
  auto launched = runtime().block_on(launch_chromium(o));
  if (!launched) std::abort();
  auto browser = std::move(*launched);
  auto run = RunControl::create(ql_core::Duration{3600, 0});
  const std::vector<std::string> allow = {"a.test"};
  auto spare_ready = [&] {
    const auto& slot = browser->spare_slot();
    if (!slot) return true;
    std::lock_guard lock(slot->mu);
    return slot->spare.has_value();
  };
  for (auto _ : state) {
    for (int i = 0; i < 1000 && !spare_ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Its renderer finishes starting after the target is made; a run comes later than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::optional<OpResult<Page>> page;
    state.SetIterationTime(timed([&]() -> asio::awaitable<void> {
      page = co_await open_page(browser, Viewport{1280, 800}, allow, run);
    }));
    if (!page || !*page) std::abort();
    auto& p = **page;
    runtime().block_on(
        discard_page(p.connection, p.session_id, p.target_id, p.browser_context_id, p.events));
  }
  runtime().block_on(close_browser(std::move(browser)));
}
BENCHMARK(BM_PageOpen)
    ->ArgName("spare")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5);

void BM_EvaluateRoundTrip(benchmark::State& state) {
  auto browser = launch_or_die();
  auto run = RunControl::create(ql_core::Duration{3600, 0});
  auto page = runtime().block_on(open_page(browser, Viewport{1280, 800}, {"a.test"}, run));
  if (!page) std::abort();
  for (auto _ : state) {
    state.SetIterationTime(timed([&]() -> asio::awaitable<void> {
      auto v = co_await evaluate(*page, "1");
      if (!v) std::abort();
    }));
  }
  page->events.stop();
  runtime().block_on(close_browser(std::move(browser)));
}
BENCHMARK(BM_EvaluateRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500)
    ->Repetitions(5);

// A command the browser process answers itself, without the page's renderer: mostly the
// connection's own cost.
void BM_BrowserCommandRoundTrip(benchmark::State& state) {
  auto browser = launch_or_die();
  for (auto _ : state) {
    state.SetIterationTime(timed([&]() -> asio::awaitable<void> {
      auto v = co_await send_cdp_command(browser->connection(), std::nullopt, "Browser.getVersion",
                                         nlohmann::json::object());
      if (!v) std::abort();
    }));
  }
  runtime().block_on(close_browser(std::move(browser)));
}
BENCHMARK(BM_BrowserCommandRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500)
    ->Repetitions(5);

// The connection's own cost, against a peer on loopback that answers at once: what every
// command adds to the browser's work.
class AnsweringPeer {
 public:
  AnsweringPeer() {
    namespace beast = boost::beast;
    using tcp = asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, serve(&acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AnsweringPeer() {
    io_.stop();
    thread_.join();
  }
  std::string url() {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  static asio::awaitable<void> serve(asio::ip::tcp::acceptor* acceptor) {
    namespace beast = boost::beast;
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto command = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      std::string answer = "{\"id\":" + command["id"].dump() + ",\"result\":{}}";
      auto [wec, wn] =
          co_await ws.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

void BM_LoopbackRoundTrip(benchmark::State& state) {
  AnsweringPeer peer;
  auto connection = runtime().block_on(connect_cdp(peer.url()));
  if (!connection) std::abort();
  for (auto _ : state) {
    state.SetIterationTime(timed([&]() -> asio::awaitable<void> {
      auto v =
          co_await send_cdp_command(*connection, "S", "Runtime.evaluate", nlohmann::json::object());
      if (!v) std::abort();
    }));
  }
}
BENCHMARK(BM_LoopbackRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
