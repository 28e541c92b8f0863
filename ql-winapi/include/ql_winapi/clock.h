#pragma once
// The time the desktop facilities and the worker's waits go by. The program runs on the
// steady clock; a test hands the worker and the simulated computer one shared virtual clock,
// so that waits of seconds cost nothing.
#include <chrono>

namespace ql_winapi {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks the calling thread for `d` (a virtual clock moves itself forward instead).
  virtual void sleep_for(duration d) = 0;
};

// The steady clock, sleeping for real.
Clock& steady_clock();

}  // namespace ql_winapi
