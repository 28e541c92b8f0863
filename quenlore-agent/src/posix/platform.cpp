/*
 * Covers the process-level needs on POSIX: SIGPIPE, arguments, terminal check, environment, and a
 * SIGTERM watch that lives as long as the handle its caller holds.
 */
#include <csignal>
#include <cstdlib>

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "platform.h"

namespace quenlore_agent {

namespace {

void wait_next(const std::shared_ptr<boost::asio::signal_set>& signals, const std::function<void(int)>& on_stop) {
  // Held weakly, since a pending wait that owned its own signal set would keep it alive.
  signals->async_wait([weak = std::weak_ptr(signals), on_stop](const boost::system::error_code& ec, int signal) {
    auto live = weak.lock();
    if (ec || !live) return;
    on_stop(128 + signal);
    // One async_wait reports one signal, so a second SIGTERM reaches on_stop only through this new
    // wait.
    wait_next(live, on_stop);
  });
}

}  // namespace

const char* const kDefaultConfigShown = "/etc/quenlore-agent/agent.toml";

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range stays empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool stderr_is_console() { return ::isatty(STDERR_FILENO) == 1; }

void unset_environment_variable(const char* name) { ::unsetenv(name); }

std::shared_ptr<void> watch_termination(boost::asio::any_io_executor executor, std::function<void(int)> on_stop) {
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGTERM);
  wait_next(signals, on_stop);
  // Cancelled as the watch ends, so no wait keeps the handler past its owner.
  return std::shared_ptr<void>(signals.get(), [signals](void*) {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  });
}

}  // namespace quenlore_agent
