#pragma once
// The asynchronous runtime: one io_context run by several threads, where every coroutine
// lives, and a pool of blocking threads for work that must not hold an io thread (script
// engines, waits on child processes, file system walks).
//
// Libraries take references to `io()` and `blocking()`; the runtime outlives them.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ql_core/error.h"

namespace ql_core {

namespace asio = boost::asio;

struct RuntimeOptions {
  // Threads running the io_context; 0 means one per hardware thread, at least 2.
  unsigned io_threads = 0;
  // Threads of the blocking pool; 0 means the default (four per hardware thread, from 32 up
  // to 128). The pool does not grow, so it is sized for every run slot holding a script thread
  // at once with room to spare.
  unsigned blocking_threads = 0;
  // Starts one of the runtime's threads running `body`; throws (std::system_error) when the
  // system gives no more threads. Empty means std::thread; tests put a limit here.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class Runtime {
 public:
  // Starts the threads. Fails (instead of throwing) when a thread cannot be created; the
  // threads started until then are stopped and joined first.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and the pool and joins every thread; waits for running blocking work.
  ~Runtime();

  // The runtime whose io thread is calling; nullptr on any other thread. Lets code running
  // on the runtime reach its blocking pool without having it handed down.
  static Runtime* current();

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  unsigned io_thread_count() const;
  unsigned blocking_thread_count() const;

  // Adds threads until each half has at least the given number (0 leaves a half as it is); never
  // removes any. Lets a program start small and size the runtime once its configuration is
  // read. Fails when a thread cannot be started; the threads started until then stay.
  Status grow(unsigned io_threads, unsigned blocking_threads);

  // Runs `task` on the runtime and blocks the calling thread (which must not be one of the
  // runtime's) until it completes; an exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) {
        done.set_exception(e);
      } else if constexpr (sizeof...(value) == 0) {
        done.set_value();
      } else {
        done.set_value(std::move(value)...);
      }
    });
    return result.get();
  }

  // Stops the runtime, giving running work `limit` to wind down. True when every thread
  // ended in time; otherwise the runtime is left to finish on a detached thread (it stays
  // alive until then) and false is returned.
  static bool shutdown(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

 private:
  Runtime();
  void stop_and_join();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Run by threads of our own (which attach to it) rather than threads it makes itself: a pool
  // whose own start fails part-way joins threads it never stopped, and hangs.
  asio::thread_pool blocking_{0};
  std::function<std::thread(std::function<void()>)> start_thread_;
  mutable std::mutex threads_mu_;  // the two lists; growing may race a count
  bool stopping_ = false;
  std::vector<std::thread> io_threads_;
  std::vector<std::thread> blocking_threads_;
};

// Runs a blocking function on the runtime's pool and resumes the awaiting coroutine with its
// result once it returns. The function itself cannot be interrupted: it must bound its own
// running time. A cancelled caller still waits for it (and sees the cancellation at its next
// wait); the cancellation is not handed to the pool, where nothing could act on it and where
// asio's hand-over would race the work's completion.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  // The awaiting coroutine resumes on its own executor once the pool thread is done.
  co_return co_await asio::co_spawn(
      pool.get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<T> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Ends the process with `status` at once: flushes standard output, standard error and every
// logger, then exits without running destructors, so no destructor races a live thread.
[[noreturn]] void exit_process(int status);

}  // namespace ql_core
