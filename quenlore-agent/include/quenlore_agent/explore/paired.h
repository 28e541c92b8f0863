#pragma once
// `explore`: lends this computer to the assistant as a paired exploration runner until Ctrl-C
// or "Stop sharing this desktop" in the worker's tray icon, then unpairs and closes everything
// it started.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ql_core/sync.h"
#include "quenlore_agent/cli/cli.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/clock.h"
#include "quenlore_agent/service/engines.h"

namespace quenlore_agent {

// Ctrl-C presses as the console handler reports them, from its own thread.
class CtrlCPresses {
 public:
  void press() {
    count_.fetch_add(1);
    signal_.notify();
  }
  std::uint32_t count() const { return count_.load(); }
  // Returns at the next press (at once for one not waited for yet).
  boost::asio::awaitable<void> wait() { return signal_.wait(); }

 private:
  std::atomic<std::uint32_t> count_{0};
  ql_core::Notify signal_;
};

// Whether the worker in the desktop slot asked to stop sharing (its tray icon's choice).
using StopRequested = std::function<bool(Engines&)>;
// This build's reading of the desktop client's flag.
bool desktop_stop_requested(Engines& engines);

enum class PairedStop { CtrlC, Tray };

// Check-ins every 60 s from the start, always "healthy", with the session limit; runs until
// cancelled.
boost::asio::awaitable<void> paired_checkin(ApiClient client, std::string token, std::shared_ptr<Engines> engines,
                                            std::uint32_t session_limit,
                                            std::shared_ptr<ServiceClock> clock = real_clock());

// The first of a Ctrl-C press and the worker's stop-sharing flag (looked at every 500 ms).
boost::asio::awaitable<PairedStop> wait_paired_stop(std::shared_ptr<Engines> engines, CtrlCPresses& presses,
                                                    StopRequested stop_requested = desktop_stop_requested);

// Yields the exit status: 0 after a normal stop, 1 on failure, 130 when Ctrl-C came before
// pairing was done.
boost::asio::awaitable<int> explore_command(ExploreArgs args);

// Overwrites the pairing code where the process keeps its command line and its environment,
// and removes it from the environment children inherit.
void forget_pairing_code(const std::string& code);

}  // namespace quenlore_agent
