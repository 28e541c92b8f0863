#pragma once
// The user's request to stop a command: Ctrl-C (SIGINT) on Linux; Ctrl-C, Ctrl-Break and the
// closing of the console window on Windows, through the console control handler.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ql_core {

class InterruptWatch {
 public:
  // Calls `handler` on `executor` at each request, for as long as this object lives.
  InterruptWatch(boost::asio::any_io_executor executor, std::function<void()> handler);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ql_core
