#pragma once
// The runner service's loop: identity (stored, from the environment, or by enrolling), the
// uploader, resuming the applied configuration, then checking in at the server's cadence and
// applying each configuration it serves as one scheduler task per journey.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ql_core/error.h"
#include "ql_core/sync.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/config.h"
#include "quenlore_agent/service/engines.h"
#include "quenlore_agent/service/execution.h"
#include "quenlore_agent/service/runner_token.h"
#include "quenlore_agent/service/shared.h"

namespace quenlore_agent {

// The computer's host name.
std::string hostname_text();

// Session with the account when a desktop user is configured, else Disabled.
DesktopMode service_desktop_mode(const std::optional<std::string>& desktop_user);

// True when a journey names a secret (by its base name) that the configuration does not carry.
bool missing_secrets(const QuenloreAgentConfig& config);

// Aborts every scheduler task, rebuilds the journey table, the secret map and the journey
// kinds, queues an error record per invalid journey and starts one scheduler per valid one
// (on `executor`). A name given twice: the later journey wins, and a warning names it.
void apply_config(ql_core::TaskSet& scheduler_tasks, const std::shared_ptr<ServiceShared>& shared,
                  const QuenloreAgentConfig& config, const boost::asio::any_io_executor& executor);

// Test hooks of the loop: the clock, and the start of the engines' record.
struct LoopSeams {
  std::shared_ptr<ServiceClock> clock;
  // Called with the new Engines before the first browser start (tests put a launcher in).
  std::function<void(Engines&)> prepare_engines;
  // How runs get their engines and run their journeys; the real ones when empty.
  std::shared_ptr<const RunSeams> run_seams;
  // Called with the shared state once it is built.
  std::function<void(ServiceShared&)> on_shared;
};

// A request to stop the runner service: `run`'s Ctrl-C or SIGTERM, or the Windows service's
// stop control. Any thread may make it; the first one counts.
class ServiceStop {
 public:
  // True for the first request.
  bool request();
  bool requested() const { return requested_.load(); }
  // Returns once a request has been made.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> requested_{false};
  ql_core::OneShot<bool> signal_;
};

// Runs until dropped, or until `stop` is requested: then nothing new starts, the runs stop as
// `stop_runs` says (within kStopGrace), the process's browsers are taken down with their
// profiles, and it ends with success. It returns an error only when the state directory cannot
// be taken (lock_state_dir, before anything else: another process holds it, or it or its
// runner.lock is unusable), the server client cannot be built (a server URL or a certificate
// file it cannot use), state.json cannot be read, or it has no identity (neither stored nor
// from the environment) and no usable enrollment token to get one with; it finds all of these
// before it starts a browser.
boost::asio::awaitable<ql_core::Status> run_service(ServiceConfig config, LoopSeams seams = {},
                                                    std::shared_ptr<ServiceStop> stop = nullptr);

}  // namespace quenlore_agent
