#pragma once
// The Windows service entry: `service`, as the service manager starts it. The dispatcher runs
// the service main, which reports RUNNING, loads the configuration, sets up agent.log, builds a
// runtime of its own and runs the runner service loop there until a stop or shutdown control
// arrives or the loop gives up; then it reports STOPPED.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <spdlog/common.h>

#include "ql_core/error.h"
#include "ql_core/runtime.h"
#include "quenlore_agent/service/config.h"
#include "quenlore_agent/service/loop.h"

namespace quenlore_agent {

inline constexpr std::string_view kServiceName = "quenlore-agent";

// Hands the calling thread to the service dispatcher; returns the process exit status: 0 once
// the service has stopped, 1 (with the dispatcher error line) when the manager did not start
// this process.
int run_service_dispatcher(std::optional<std::filesystem::path> config);

// The stop requests of the control handler: any number of sends, each received once.
class StopChannel {
 public:
  void send();
  // Blocks until a request is there and takes it.
  void receive();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t pending_ = 0;
};

// The control handler (HandlerEx); `context` is the StopChannel. Stop and shutdown send a
// stop request and answer 0, interrogate answers 0, every other control 120.
std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                     void* context);

// agent.log in the `logs` folder of the state directory, moved aside to agent.log.1 first
// when larger than this.
inline constexpr std::uintmax_t kLogRotateBytes = 16 * 1024 * 1024;
// Creates `logs`, rotates agent.log and opens it for appending; null when it cannot be
// opened (the service then runs without a log).
spdlog::sink_ptr open_service_log(const std::filesystem::path& state_dir);

// How the loop of a service run ended.
struct ServiceOutcome {
  bool stop_requested = false;  // a stop or shutdown control came first
  ql_core::Status loop_result;  // the loop's end, when it came first
  // On a stop request, when the service is to have stopped.
  std::chrono::steady_clock::time_point stop_by{};
};

// The service loop: it ends when it gives up, or once it has stopped at the ServiceStop's
// request.
using ServiceLoop =
    std::function<boost::asio::awaitable<ql_core::Status>(ServiceConfig, std::shared_ptr<ServiceStop>)>;

// Blocks on the runtime until a stop request arrives on the channel (received on the blocking
// pool) or the loop ends, whichever comes first. A stop request is logged as "stopping" and
// handed to the loop, which is left where it waits when it has not stopped within the stop's
// time (the runs' grace, then the browsers'); a loop that ends first is logged with its error,
// if any, and the stop waiter is left in its receive.
ServiceOutcome run_until_stopped(ql_core::Runtime& runtime, ServiceConfig config,
                                 std::shared_ptr<StopChannel> stop, ServiceLoop loop);

}  // namespace quenlore_agent
