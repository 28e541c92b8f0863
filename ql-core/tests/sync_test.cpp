#include "ql_core/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

namespace ql_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An io_context run by several threads, as in the program.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine to its end and returns its result (generous limit against hangs).
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> never_firing_timer() {
  asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> never_sent_channel() {
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> ch(
      co_await asio::this_coro::executor, 0);
  co_return co_await ch.async_receive(asio::use_awaitable);
}

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

asio::awaitable<int> throws_now() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(Timeout, AbandonsOperationsThatNeverFinish) {
  Runtime rt;
  const auto start = Clock::now();
  EXPECT_FALSE(rt.run(with_timeout(never_firing_timer(), 100ms)));
  EXPECT_FALSE(rt.run(with_timeout(never_sent_channel(), 100ms)).has_value());
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 20s);
}

TEST(Timeout, AbandonsAWaitForAHeldLock) {
  Runtime rt;
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  auto r = rt.run(with_timeout(mutex.lock(), 50ms));
  EXPECT_FALSE(r.has_value());
}

TEST(Timeout, GivesTheValueWhenInTime) {
  Runtime rt;
  EXPECT_EQ(rt.run(with_timeout(value_after(1ms, 7), 30s)), 7);
  EXPECT_EQ(rt.run(race_deadline(value_after(0ms, 8), Clock::now() + 30s)), 8);
  EXPECT_TRUE(rt.run(with_timeout(sleep_for(1ms), 30s)));
  // A deadline already past still lets an operation that is ready at once race fairly; it must
  // not hang either way.
  (void)rt.run(race_deadline(value_after(0ms, 9), Clock::now() - 1s));
}

TEST(Timeout, PassesAFailureOnWithoutWaitingForTheDeadline) {
  Runtime rt;
  const auto start = Clock::now();
  EXPECT_THROW(rt.run(with_timeout(throws_now(), 600s)), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 30s);
}

// Deadlines of 0–200 µs drawn at random, so that at every level the operation and the timer
// keep trading places and cancellations cross the runtime's threads while earlier ones wind down.
struct RandomDeadlines {
  explicit RandomDeadlines(unsigned seed) : rng(seed) {}
  std::chrono::microseconds next() { return std::chrono::microseconds(rng() % 201); }
  std::minstd_rand rng;
};

// Three time-outs, one inside the other, around a short sleep: true when everything was in time.
asio::awaitable<bool> three_nested_timeouts(RandomDeadlines& d) {
  auto innermost = with_timeout(sleep_for(d.next()), d.next());
  auto middle = with_timeout(std::move(innermost), d.next());
  auto outer = co_await with_timeout(std::move(middle), d.next());
  co_return outer && *outer;
}

// Runs `tasks` copies of `body` at once on `rt` and waits for all of them.
template <class Body>
void run_at_once(Runtime& rt, int tasks, Body body) {
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (int i = 0; i < tasks; ++i) all.push_back(asio::co_spawn(ex, body(i), asio::use_future));
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      f.get();
    }
  }());
}

TEST(Timeout, NestedTimeoutsOnManyThreadsSurviveEveryOrderOfEvents) {
  for (int threads : {4, 8}) {
    Runtime rt(threads);
    std::atomic<int> done{0}, in_time{0};
    run_at_once(rt, 32, [&](int i) -> asio::awaitable<void> {
      RandomDeadlines d(1000u * threads + i);
      for (int k = 0; k < 60; ++k) {
        if (co_await three_nested_timeouts(d)) ++in_time;
        ++done;
      }
    });
    EXPECT_EQ(done, 32 * 60);
    EXPECT_LE(in_time, done);
  }
}

TEST(Timeout, ARaceCancelledFromOutsideWindsDownAtEveryMoment) {
  Runtime rt(4);
  {
    // The owner's cancellation reaches an operation two races deep at once, not at a deadline.
    auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal signal;
    auto over = asio::co_spawn(strand, with_timeout(with_timeout(never_firing_timer(), 600s), 600s),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::this_thread::sleep_for(20ms);
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(over.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(over.get(), boost::system::system_error);
  }
  std::atomic<int> ended{0};
  // Each race runs on a strand of its own and is cancelled through that strand (where its owner
  // lives) after a random pause, before, during or after its inner time-outs fire.
  run_at_once(rt, 32, [&](int i) -> asio::awaitable<void> {
    RandomDeadlines d(77u + i);
    for (int k = 0; k < 40; ++k) {
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      struct Owner {
        asio::cancellation_signal signal;
        bool finished = false;  // on the strand
      };
      auto owner = std::make_shared<Owner>();
      std::promise<void> finished;
      auto over = finished.get_future();
      asio::co_spawn(strand, three_nested_timeouts(d),
                     asio::bind_cancellation_slot(owner->signal.slot(),
                                                  [owner, &finished](std::exception_ptr, bool) {
                                                    owner->finished = true;
                                                    finished.set_value();
                                                  }));
      co_await sleep_for(d.next());
      asio::post(strand, [owner] {
        if (!owner->finished) owner->signal.emit(asio::cancellation_type::terminal);
      });
      while (over.wait_for(0s) != std::future_status::ready) co_await sleep_for(100us);
      ++ended;
    }
  });
  EXPECT_EQ(ended, 32 * 40);
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndServesInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  int counter = 0;  // only touched under the lock
  constexpr int kTasks = 16, kRounds = 50;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto g = co_await mutex.lock();
      const int seen = counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield
      counter = seen + 1;
    }
  };
  rt.run([&]() -> asio::awaitable<void> {
    std::vector<std::future<void>> all;
    for (int i = 0; i < kTasks; ++i)
      all.push_back(asio::co_spawn(co_await asio::this_coro::executor, worker(), asio::use_future));
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      f.get();
    }
  }());
  EXPECT_EQ(counter, kTasks * kRounds);

  // FIFO: waiters queued one after another get the lock in that order.
  std::vector<int> order;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await mutex.lock();
    std::vector<std::future<void>> all;
    for (int i = 0; i < 5; ++i) {
      all.push_back(asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        order.push_back(i);
      }, asio::use_future));
      while (mutex.waiting() < static_cast<std::size_t>(i + 1)) co_await sleep_for(1ms);
    }
    first.unlock();
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    }
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaitersLeaveNoLockBehind) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> got{0}, timed_out{0};
  // Many short waits racing against releases: any lost wake-up or leaked lock shows at the end.
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (int i = 0; i < 40; ++i) {
      all.push_back(asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 20; ++k) {
          auto g = co_await with_timeout(mutex.lock(), 1ms);
          if (g) {
            ++got;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          } else {
            ++timed_out;
          }
        }
      }, asio::use_future));
    }
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      f.get();
    }
  }());
  EXPECT_EQ(got + timed_out, 800);
  EXPECT_GT(got, 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncSemaphore, LimitsConcurrencyAndReturnsPermits) {
  Runtime rt(4);
  AsyncSemaphore sem(rt.executor(), 3);
  std::atomic<int> inside{0}, most{0};
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (int i = 0; i < 20; ++i) {
      all.push_back(asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        const int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {}
        co_await sleep_for(2ms);
        --inside;
      }, asio::use_future));
    }
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      f.get();
    }
  }());
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(AsyncSemaphore, TryAcquireAndCancelledAcquireKeepTheCount) {
  Runtime rt;
  AsyncSemaphore sem(rt.executor(), 2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(rt.run(with_timeout(sem.acquire(), 50ms)).has_value());
  a->release();
  EXPECT_EQ(sem.available(), 1u);  // the abandoned waiter did not take it
  auto c = rt.run(with_timeout(sem.acquire(), 30s));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(sem.available(), 0u);
  // A moved permit is returned once.
  AsyncSemaphore::Permit moved = std::move(*c);
  c.reset();
  EXPECT_EQ(sem.available(), 0u);
  moved = AsyncSemaphore::Permit();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, PermitsPassInArrivalOrder) {
  Runtime rt;
  AsyncSemaphore sem(rt.executor(), 1);
  OneShot<bool> gate;  // holders keep their permit until it opens
  std::vector<int> order;
  std::mutex m;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    std::vector<std::future<void>> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        {
          std::lock_guard l(m);
          order.push_back(i);
        }
        co_await gate.wait();
      }, asio::use_future));
      while (sem.waiting() < static_cast<std::size_t>(i + 1)) co_await sleep_for(1ms);
    }
    // The released permit goes to the first waiter, not to a newcomer.
    held.release();
    EXPECT_FALSE(sem.try_acquire().has_value());
    gate.set(true);
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    }
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(OneShot, DeliversAValueSetFromAnotherThread) {
  Runtime rt;
  OneShot<std::string> shot;
  std::thread setter([shot]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(shot.set("ready"));
  });
  auto a = rt.run(shot.wait());
  setter.join();
  EXPECT_EQ(a, "ready");
  EXPECT_EQ(rt.run(shot.wait()), "ready");  // later waiters see it too
  EXPECT_EQ(shot.wait_blocking(), "ready");
  EXPECT_FALSE(shot.set("again"));
}

TEST(OneShot, ClosedOrDroppedSetterEndsTheWaitEmpty) {
  Runtime rt;
  {
    OneShot<int> shot;
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      shot.close();
    });
    EXPECT_EQ(rt.run(shot.wait()), std::nullopt);
    closer.join();
  }
  {
    OneShot<int> shot;
    auto setter = std::make_unique<OneShot<int>::Setter>(shot.setter());
    std::thread dropper([&] {
      std::this_thread::sleep_for(20ms);
      setter.reset();
    });
    EXPECT_EQ(shot.wait_blocking(), std::nullopt);
    dropper.join();
    EXPECT_FALSE(shot.set(1));
  }
  {
    OneShot<int> shot;
    auto setter = shot.setter();
    EXPECT_TRUE(setter.set(5));  // setting consumes the setter: its end does not close
    EXPECT_EQ(shot.wait_blocking(), 5);
  }
}

TEST(OneShot, AbandonedWaitDoesNotStopLaterWaiters) {
  Runtime rt;
  OneShot<std::unique_ptr<int>> shot;  // move-only: the first waiter takes it
  EXPECT_FALSE(rt.run(with_timeout(shot.wait(), 30ms)).has_value());
  EXPECT_EQ(shot.wait_blocking_for(10ms), std::nullopt);
  EXPECT_TRUE(shot.set(std::make_unique<int>(3)));
  auto v = rt.run(shot.wait());
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

TEST(AsyncQueue, DeliversInOrderThenEndsWhenTheLastSenderIsGone) {
  Runtime rt;
  AsyncQueue<int> queue;
  constexpr int kProducers = 3, kEach = 300;
  std::vector<std::thread> producers;
  {
    auto sender = queue.sender();
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([sender, p] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.push(p * kEach + i));
      });
    }
  }  // only the producers' copies remain; the queue closes when they are gone
  std::vector<int> got;
  rt.run([&]() -> asio::awaitable<void> {
    while (auto v = co_await queue.pop()) got.push_back(*v);
  }());
  for (auto& t : producers) t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (int v : got) {  // each producer's items arrive in the order pushed
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
  EXPECT_TRUE(queue.closed());
  EXPECT_FALSE(queue.push(1));
}

TEST(AsyncQueue, ClosingKeepsQueuedItemsAndAbandonedPopsLoseNothing) {
  Runtime rt(4);
  AsyncQueue<int> queue;
  EXPECT_FALSE(rt.run(with_timeout(queue.pop(), 20ms)).has_value());
  EXPECT_EQ(queue.try_pop(), std::nullopt);
  queue.push(1);
  queue.push(2);
  queue.close();
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_EQ(rt.run(queue.pop()), 2);
  EXPECT_EQ(rt.run(queue.pop()), std::nullopt);

  // Pops that keep timing out while items arrive: every item still reaches a pop exactly once.
  AsyncQueue<int> busy;
  constexpr int kItems = 2000;
  std::thread producer([busy]() mutable {
    for (int i = 0; i < kItems; ++i) {
      busy.push(i);
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    busy.close();
  });
  std::vector<int> got;
  rt.run([&]() -> asio::awaitable<void> {
    while (true) {
      auto v = co_await with_timeout(busy.pop(), 200us);
      if (!v) continue;       // timed out
      if (!*v) co_return;     // closed and drained
      got.push_back(**v);
    }
  }());
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
}

TEST(AsyncQueue, WaitingPoppersAreServedInArrivalOrder) {
  Runtime rt;
  AsyncQueue<int> queue;
  std::vector<std::pair<int, int>> got;  // popper, item
  std::mutex m;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (int i = 0; i < 3; ++i) {
      all.push_back(asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto v = co_await queue.pop();
        std::lock_guard l(m);
        got.emplace_back(i, v.value_or(-1));
      }, asio::use_future));
      while (queue.waiting() < static_cast<std::size_t>(i + 1)) co_await sleep_for(1ms);
    }
    queue.push(10);
    queue.push(11);
    EXPECT_EQ(queue.try_pop(), std::nullopt);  // both went to waiting poppers
    queue.push(12);
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    }
  }());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 10}, {1, 11}, {2, 12}}));
}

// A runtime that goes with tasks still parked drops their waits service by service: the
// channel a popper parks on first, later the frame of a task parked elsewhere. Dropping that
// frame may wake the popper (here: its queue's last sender goes); its channel has already
// abandoned the wait, and nothing may signal it any more.
TEST(AsyncQueue, ARuntimeThatGoesWithParkedTasksEndsWell) {
  for (int round = 0; round < 20; ++round) {
    AsyncQueue<int> queue;
    auto rt = std::make_unique<Runtime>(1);
    asio::co_spawn(rt->executor(), [queue]() mutable -> asio::awaitable<void> { (void)co_await queue.pop(); },
                   asio::detached);
    while (queue.waiting() == 0) std::this_thread::sleep_for(1ms);
    std::atomic<bool> parked{false};
    asio::co_spawn(rt->executor(),
                   [sender = queue.sender(), &parked]() -> asio::awaitable<void> {
                     parked = true;
                     co_await never_firing_timer();
                   },
                   asio::detached);
    while (!parked) std::this_thread::sleep_for(1ms);
    rt.reset();
    EXPECT_TRUE(queue.closed());
  }
}

}  // namespace
}  // namespace ql_core
