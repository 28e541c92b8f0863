#include "ql_core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <system_error>

#include <spdlog/spdlog.h>

namespace ql_core {

namespace {
thread_local Runtime* tl_current = nullptr;

unsigned default_io_threads() { return std::max(2u, std::thread::hardware_concurrency()); }
unsigned default_blocking_threads() {
  return std::clamp(4 * std::thread::hardware_concurrency(), 32u, 128u);
}
}  // namespace

Runtime::Runtime() : work_(asio::make_work_guard(io_)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  const unsigned io_threads = options.io_threads ? options.io_threads : default_io_threads();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : default_blocking_threads();
  auto start = options.start_thread;
  if (!start) start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  std::unique_ptr<Runtime> rt(new Runtime());
  // Room for every thread first: once started, a thread is always kept and joined.
  rt->blocking_threads_.reserve(blocking);
  rt->io_threads_.reserve(io_threads);
  try {
    for (unsigned i = 0; i < blocking; ++i) {
      rt->blocking_threads_.push_back(start([self = rt.get()] { self->blocking_.attach(); }));
    }
    for (unsigned i = 0; i < io_threads; ++i) {
      rt->io_threads_.push_back(start([self = rt.get()] {
        tl_current = self;
        self->io_.run();
        tl_current = nullptr;
      }));
    }
  } catch (const std::exception& e) {
    // The destructor stops both halves and joins what was started.
    return failf("{}", e.what());
  }
  return rt;
}

Runtime* Runtime::current() { return tl_current; }

void Runtime::stop_and_join() {
  work_.reset();
  io_.stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  for (auto& t : blocking_threads_) {
    if (t.joinable()) t.join();
  }
}

Runtime::~Runtime() { stop_and_join(); }

bool Runtime::shutdown(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit) {
  if (!runtime) return true;
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  // The reaper owns the runtime: if it outlasts the limit it keeps it alive until its
  // threads end, and the caller carries on without it.
  std::thread reaper([rt = std::move(runtime), finished]() mutable {
    rt.reset();
    finished->set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    reaper.join();
    return true;
  }
  reaper.detach();
  return false;
}

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  try {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  } catch (...) {
    // Nothing more can be reported at this point.
  }
  std::_Exit(status);
}

}  // namespace ql_core
