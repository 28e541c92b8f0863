// The remembered wake-up: a notify given while nobody waits ends the next wait at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ql_core/sync.h"

namespace ql_core {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(Notify, RemembersOneWakeUpGivenWhileNobodyWaits) {
  asio::io_context io;
  Notify n;
  n.notify();
  n.notify();  // remembered once, however often given
  EXPECT_TRUE(n.pending());
  EXPECT_TRUE(run_on(io, with_timeout(n.wait(), 5s)));
  EXPECT_FALSE(n.pending());
  // Nothing remembered now: the next wait runs into its time-out and consumes nothing.
  EXPECT_FALSE(run_on(io, with_timeout(n.wait(), 50ms)));
  n.notify();
  EXPECT_TRUE(n.pending());
}

TEST(Notify, WakesAWaiterFromAnotherThread) {
  asio::io_context io;
  Notify n;
  std::thread waker([n]() mutable {
    std::this_thread::sleep_for(50ms);
    n.notify();
  });
  EXPECT_TRUE(run_on(io, with_timeout(n.wait(), 30s)));
  waker.join();
  EXPECT_FALSE(n.pending());  // handed to the waiter, not remembered as well
}

}  // namespace
}  // namespace ql_core
