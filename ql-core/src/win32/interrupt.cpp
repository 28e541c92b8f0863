#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "ql_core/interrupt.h"

namespace ql_core {

struct InterruptWatch::State {
  boost::asio::any_io_executor executor;
  std::function<void()> handler;
};

namespace {

std::mutex watches_mutex;
std::vector<std::weak_ptr<InterruptWatch::State>> watches;

BOOL WINAPI on_console_event(DWORD event) {
  std::vector<std::shared_ptr<InterruptWatch::State>> live;
  {
    std::lock_guard lock(watches_mutex);
    for (const auto& w : watches)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  if (live.empty()) return FALSE;  // nobody listens: the system's default, which ends the program
  for (const auto& s : live) {
    boost::asio::post(s->executor, [weak = std::weak_ptr(s)] {
      if (auto state = weak.lock()) state->handler();
    });
  }
  // For a closing window, logoff or shutdown the system ends the program as soon as this
  // returns: wait here for the program to end itself (the system allows a few seconds).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor, std::function<void()> handler)
    : state_(std::make_shared<State>(State{std::move(executor), std::move(handler)})) {
  std::lock_guard lock(watches_mutex);
  static const bool installed = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
  watches.push_back(state_);
}

InterruptWatch::~InterruptWatch() {
  std::lock_guard lock(watches_mutex);
  std::erase_if(watches, [this](const auto& w) {
    auto s = w.lock();
    return !s || s == state_;
  });
}

}  // namespace ql_core
