/*
 * Raises SIGINT twice, the second time from inside the watch's own handler, and expects two calls.
 */
#include "ql_core/interrupt.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ql_core {
namespace {

TEST(InterruptWatch, EachInterruptReachesTheHandlerUntilTheWatchEnds) {
  boost::asio::io_context io;
  int seen = 0;
  {
    InterruptWatch watch(io.get_executor(), [&] {
      if (++seen < 2) ::raise(SIGINT);
    });
    ::raise(SIGINT);
    while (seen < 2) io.run_one();
  }
  // A context that ran out of work is stopped, and poll would return without running leftover
  // handlers.
  io.restart();
  io.poll();
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace ql_core
