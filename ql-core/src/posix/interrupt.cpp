/*
 * Calls a handler on an asio executor for each SIGINT until the watch is destroyed.
 */
#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include "ql_core/interrupt.h"

namespace ql_core {

struct InterruptWatch::State {
  State(boost::asio::any_io_executor ex, std::function<void()> h) : signals(ex, SIGINT), handler(std::move(h)) {}
  boost::asio::signal_set signals;
  std::function<void()> handler;
};

namespace {

// One async_wait delivers one signal, so it is armed again after each call. The weak pointer keeps
// a pending wait from holding the state alive; the locked copy holds it while the handler runs.
void wait_next(const std::shared_ptr<InterruptWatch::State>& state) {
  state->signals.async_wait([weak = std::weak_ptr(state)](const boost::system::error_code& ec, int) {
    auto live = weak.lock();
    if (ec || !live) return;
    live->handler();
    wait_next(live);
  });
}

}  // namespace

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor, std::function<void()> handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler))) {
  wait_next(state_);
}

InterruptWatch::~InterruptWatch() {
  boost::system::error_code ec;
  state_->signals.cancel(ec);
}

}  // namespace ql_core
