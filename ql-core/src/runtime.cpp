#include "ql_core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "process_platform.h"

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
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->start_thread_ = std::move(options.start_thread);
  if (!rt->start_thread_) rt->start_thread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  // The destructor stops both halves and joins what was started.
  if (auto grown = rt->grow(io_threads, blocking); !grown) return std::unexpected(std::move(grown.error()));
  return rt;
}

Status Runtime::grow(unsigned io_threads, unsigned blocking_threads) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return fail("the runtime is stopping");
  try {
    // Room first: once started, a thread is always kept and joined.
    blocking_threads_.reserve(std::max<std::size_t>(blocking_threads, blocking_threads_.size()));
    io_threads_.reserve(std::max<std::size_t>(io_threads, io_threads_.size()));
    while (blocking_threads_.size() < blocking_threads) {
      blocking_threads_.push_back(start_thread_([self = this] { self->blocking_.attach(); }));
    }
    while (io_threads_.size() < io_threads) {
      io_threads_.push_back(start_thread_([self = this] {
        tl_current = self;
        self->io_.run();
        tl_current = nullptr;
      }));
    }
  } catch (const std::exception& e) {
    return failf("{}", e.what());
  }
  return {};
}

unsigned Runtime::io_thread_count() const {
  std::lock_guard lock(threads_mu_);
  return static_cast<unsigned>(io_threads_.size());
}

unsigned Runtime::blocking_thread_count() const {
  std::lock_guard lock(threads_mu_);
  return static_cast<unsigned>(blocking_threads_.size());
}

Runtime* Runtime::current() { return tl_current; }

void Runtime::stop_and_join() {
  {
    // No thread is added from here on, so the lists can be walked without the lock (a handler
    // that grows the runtime while it stops must not wait for the join).
    std::lock_guard lock(threads_mu_);
    stopping_ = true;
  }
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
  detail::end_process_now(status);
}

}  // namespace ql_core
