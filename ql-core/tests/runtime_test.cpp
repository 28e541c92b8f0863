#include "ql_core/runtime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ql_core/sync.h"

namespace ql_core {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make(RuntimeOptions o = {}) {
  auto rt = Runtime::create(o);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

TEST(Runtime, BlockOnReturnsValuesAndExceptions) {
  auto rt = make({.io_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(rt->io_thread_count(), 2u);
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, BlockingWorkRunsOffTheIoThreads) {
  auto rt = make({.io_threads = 2, .blocking_threads = 2});
  auto ids = rt->block_on([&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto io_id = std::this_thread::get_id();
    auto pool_id = co_await run_blocking(rt->blocking(), [] { return std::this_thread::get_id(); });
    co_return std::make_pair(io_id, pool_id);
  }());
  EXPECT_NE(ids.first, ids.second);
  EXPECT_NE(ids.first, std::this_thread::get_id());

  EXPECT_EQ(Runtime::current(), nullptr);
  Runtime* seen = rt->block_on([]() -> asio::awaitable<Runtime*> { co_return Runtime::current(); }());
  EXPECT_EQ(seen, rt.get());
}

TEST(Runtime, BlockingWorkUnderTimeOutsSurvivesCancellation) {
  auto rt = make({.io_threads = 4, .blocking_threads = 4});
  std::atomic<int> done{0};
  // Time-outs of 0–200 µs around blocking work of about as long: the time-outs keep cancelling
  // awaits of work that is finishing on a pool thread at that very moment.
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (int i = 0; i < 24; ++i) {
      all.push_back(asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        std::minstd_rand rng(i);
        auto us = [&] { return std::chrono::microseconds(rng() % 201); };
        for (int k = 0; k < 60; ++k) {
          auto work = us();
          (void)co_await with_timeout(run_blocking(rt->blocking(),
                                                   [work] {
                                                     std::this_thread::sleep_for(work);
                                                     return 1;
                                                   }),
                                      us());
          ++done;
        }
      }, asio::use_future));
    }
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      f.get();
    }
  }());
  EXPECT_EQ(done, 24 * 60);
}

TEST(Runtime, AStartThatRunsOutOfThreadsFailsAndLeavesNoneRunning) {
  // 2 io threads and 3 blocking ones: the system refuses the thread after `allowed` of them.
  for (int allowed = 0; allowed < 5; ++allowed) {
    SCOPED_TRACE(allowed);
    auto running = std::make_shared<std::atomic<int>>(0);
    int started = 0;
    RuntimeOptions options{.io_threads = 2, .blocking_threads = 3};
    options.start_thread = [&](std::function<void()> body) {
      if (started == allowed) throw std::system_error(EAGAIN, std::generic_category(), "starting a thread");
      ++started;
      return std::thread([running, body = std::move(body)] {
        ++*running;
        body();
        --*running;
      });
    };
    // A start that hangs fails the test instead of blocking it.
    auto attempt = std::async(std::launch::async, [&] { return Runtime::create(options); });
    if (attempt.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a failed start hangs";
      std::abort();
    }
    auto rt = attempt.get();
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().message(), "starting a thread: Resource temporarily unavailable");
    EXPECT_EQ(*running, 0);
  }
  // With every thread it asks for, it starts and runs work on both halves.
  RuntimeOptions options{.io_threads = 2, .blocking_threads = 3};
  int started = 0;
  options.start_thread = [&](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  };
  auto rt = make(options);
  EXPECT_EQ(started, 5);
  EXPECT_EQ(rt->blocking_thread_count(), 3u);
  EXPECT_EQ(rt->block_on([&]() -> asio::awaitable<int> {
    co_return co_await run_blocking(rt->blocking(), [] { return 6; });
  }()), 6);
}

TEST(Runtime, CoroutinesRunConcurrentlyOnSeveralThreads) {
  auto rt = make({.io_threads = 3, .blocking_threads = 1});
  // Two tasks that each wait for the other can only both finish when they run at once.
  std::atomic<int> arrived{0};
  auto meet = [&]() -> asio::awaitable<void> {
    ++arrived;
    while (arrived.load() < 2) std::this_thread::yield();
    co_return;
  };
  std::promise<void> first;
  asio::co_spawn(rt->io(), meet(), [&](std::exception_ptr) { first.set_value(); });
  rt->block_on(meet());
  EXPECT_EQ(first.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, GrowsOnceSizedAndRunsWorkOnTheAddedThreads) {
  auto rt = make({.io_threads = 1, .blocking_threads = 1});
  // Grown from a coroutine of its own, as a program does once it has read its configuration.
  auto grown = rt->block_on([&]() -> asio::awaitable<Status> { co_return rt->grow(2, 3); }());
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(rt->grow(1, 0).has_value());  // never shrinks
  EXPECT_EQ(rt->io_thread_count(), 2u);
  EXPECT_EQ(rt->blocking_thread_count(), 3u);

  // Work that finishes only when it runs on that many threads at once: two coroutines and
  // three blocking jobs that each wait (bounded) for the others to arrive.
  auto meet = [](std::atomic<int>& arrived, int count) {
    ++arrived;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (arrived.load() < count && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return arrived.load() >= count;
  };
  std::atomic<int> io_arrived{0};
  auto io_meet = [&]() -> asio::awaitable<bool> { co_return meet(io_arrived, 2); };
  auto other = asio::co_spawn(rt->io(), io_meet(), asio::use_future);
  EXPECT_TRUE(rt->block_on(io_meet()));
  EXPECT_TRUE(other.get());

  std::atomic<int> pool_arrived{0};
  std::vector<std::shared_ptr<std::promise<bool>>> jobs;
  for (int i = 0; i < 3; ++i) {
    auto done = jobs.emplace_back(std::make_shared<std::promise<bool>>());
    asio::post(rt->blocking(), [&, done] { done->set_value(meet(pool_arrived, 3)); });
  }
  for (auto& j : jobs) EXPECT_TRUE(j->get_future().get());
}

TEST(Runtime, ShutdownGivesUpOnOverrunningBlockingWork) {
  auto rt = make({.io_threads = 1, .blocking_threads = 1});
  // Shared with the pool thread, which outlives this test when shutdown gives up on it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  asio::post(rt->blocking(), [release, started] {
    started->set_value();
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  started->get_future().wait();
  EXPECT_FALSE(Runtime::shutdown(std::move(rt), 50ms));
  *release = true;  // lets the detached reaper finish

  EXPECT_TRUE(Runtime::shutdown(make({.io_threads = 1, .blocking_threads = 1}), 30s));
}

}  // namespace
}  // namespace ql_core
