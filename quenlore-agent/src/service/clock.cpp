/*
 * Implements the service's clock on the system's wall and steady clocks and on ql_core's sleep and
 * timed wait, with one stateless instance shared by its callers.
 */
#include "quenlore_agent/service/clock.h"

namespace quenlore_agent {

namespace {

class RealClock final : public ServiceClock {
 public:
  ql_core::UtcTime utc_now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    return ql_core::sleep_for(d);
  }
  boost::asio::awaitable<bool> wait_signal(ql_core::Notify signal,
                                           std::chrono::steady_clock::duration d) override {
    co_return co_await ql_core::with_timeout(signal.wait(), d);
  }
};

}  // namespace

std::shared_ptr<ServiceClock> real_clock() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends.
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace quenlore_agent
