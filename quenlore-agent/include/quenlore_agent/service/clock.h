#pragma once
// The service's clock: UTC now, monotonic now and sleeping. Real by default; tests drive a
// clock of their own by hand and so never wait out a back-off.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ql_core/sync.h"
#include "ql_core/types.h"

namespace quenlore_agent {

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual ql_core::UtcTime utc_now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Cancellable.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) = 0;
  // Returns when `signal` is given or after `d`, whichever comes first; true for the signal.
  virtual boost::asio::awaitable<bool> wait_signal(ql_core::Notify signal,
                                                   std::chrono::steady_clock::duration d) = 0;
};

// The system's clocks and timers.
std::shared_ptr<ServiceClock> real_clock();

}  // namespace quenlore_agent
