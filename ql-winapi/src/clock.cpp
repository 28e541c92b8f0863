/*
 * Hands out one process-wide clock over the standard steady clock, so setting the wall clock never
 * moves its time.
 */
#include "ql_winapi/clock.h"

#include <thread>

namespace ql_winapi {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace ql_winapi
