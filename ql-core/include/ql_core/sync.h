#pragma once
// Asynchronous building blocks for coroutines on a multi-threaded io_context: time-outs,
// a fair mutex, a counting semaphore and a one-time value.
//
// Every wait here honours per-operation cancellation (the kind a race against a timer sends):
// a cancelled waiter leaves the queue and takes no lock or permit with it, and the coroutine
// sees boost::system::system_error(operation_aborted).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ql_core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Time-outs

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
asio::awaitable<std::optional<T>> race_on_this_strand(asio::awaitable<T> op, asio::awaitable<void> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ex0, r0, ex1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrap_optional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, std::move(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return std::move(r0);
  }
  // The limit came first (or failed, which only cancellation of the whole race causes).
  if (ex1) std::rethrow_exception(ex1);
  if (!ex0 && r0) co_return std::move(r0);  // finished while being cancelled: keep the value
  co_return std::nullopt;
}

inline asio::awaitable<bool> race_on_this_strand(asio::awaitable<void> op, asio::awaitable<void> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ex0, ex1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          asio::co_spawn(ex, std::move(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return true;
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return !ex0;  // finished without error even though the deadline came first
}

}  // namespace detail

namespace detail {

// The caller's cancellation, handed on to a coroutine spawned on a strand. Asio's own hand-over
// (co_spawn with the caller's slot) posts a raw pointer to state that is freed once the
// spawned coroutine completes, so a cancellation that crosses the completion reads freed
// memory. Here the state is shared, and only touched on the strand.
struct StrandCancelRelay {
  asio::cancellation_signal signal;
  bool finished = false;
};

template <class T>
asio::awaitable<T> run_then_mark(std::shared_ptr<StrandCancelRelay> relay, asio::awaitable<T> op) {
  struct Mark {
    StrandCancelRelay& relay;
    ~Mark() { relay.finished = true; }
  } mark{*relay};
  co_return co_await std::move(op);
}

// Awaits `op` spawned on `strand`; cancelling the caller cancels `op`.
template <class T, class Strand>
asio::awaitable<T> await_on_strand(Strand strand, asio::awaitable<T> op) {
  auto relay = std::make_shared<StrandCancelRelay>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) {
    // Cleared by the caller's resumption, on the caller's side.
    caller.assign([relay, strand](asio::cancellation_type type) {
      asio::post(strand, [relay, type] {
        if (!relay->finished) relay->signal.emit(type);
      });
    });
  }
  co_return co_await asio::co_spawn(strand, run_then_mark(relay, std::move(op)),
                                    asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
}

}  // namespace detail

// Runs `op` against a timer. The value when `op` finished first, nullopt when the deadline came
// first (`op` is then cancelled and this returns once it has wound down, so `op` must honour
// cancellation). An exception from `op` is passed on at once, without waiting for the deadline.
// When the deadline came first but `op` still finished normally while winding down, its value
// is returned rather than dropped, so nothing it took (a lock, a queued item) is lost: `op`
// should therefore end with an exception (operation_aborted) when cancelled, not with a value.
// Cancelling the caller cancels `op` and the timer alike; races nest freely.
//
// Both branches run on a strand of their own: the winner's completion cancels the loser, and
// cancellation signals are not thread-safe, so loser and winner must never run at the same
// time on two threads of the runtime.
//
// race_limit races `op` the same way against `limit` in place of the timer: an operation that
// ends once `op` is no longer worth waiting for (it must honour cancellation too).
template <class T>
asio::awaitable<std::optional<T>> race_limit(asio::awaitable<T> op, asio::awaitable<void> limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await detail::await_on_strand(strand, detail::race_on_this_strand(std::move(op), std::move(limit)));
}

inline asio::awaitable<bool> race_limit(asio::awaitable<void> op, asio::awaitable<void> limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await detail::await_on_strand(strand, detail::race_on_this_strand(std::move(op), std::move(limit)));
}

template <class T>
asio::awaitable<std::optional<T>> race_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::time_point deadline) {
  return race_limit(std::move(op), detail::sleep_until(deadline));
}

// `void` form: true when `op` finished in time.
inline asio::awaitable<bool> race_deadline(asio::awaitable<void> op,
                                           std::chrono::steady_clock::time_point deadline) {
  return race_limit(std::move(op), detail::sleep_until(deadline));
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::steady_clock::duration timeout) {
  return race_deadline(std::move(op), std::chrono::steady_clock::now() + timeout);
}

inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration timeout) {
  return race_deadline(std::move(op), std::chrono::steady_clock::now() + timeout);
}

// Waits for the duration (cancellable).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  return detail::sleep_until(std::chrono::steady_clock::now() + d);
}

// Returns once the instant `bound()` answers has passed, asking it again at least every `poll`
// (cancellable): a limit for race_limit that something else can pull in meanwhile.
template <class Bound>
asio::awaitable<void> until_passed(Bound bound, std::chrono::steady_clock::duration poll) {
  for (;;) {
    const std::chrono::steady_clock::time_point at = bound();
    const auto left = at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    co_await detail::sleep_until(std::chrono::steady_clock::now() + std::min(left, poll));
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting lists

namespace detail {

// One parked coroutine, woken through a thread-safe channel so that any thread may wake it.
struct Waiter {
  // Open while the channel may still be signalled: until the parked wait's handler is gone,
  // whether it ran or was dropped unrun. A runtime that goes drops the channels' waits before
  // it drops the parked frames, and the channel then still believes a wait is there: a wake-up
  // from a frame dropped meanwhile (the last sender of a queue, say) would signal nothing.
  struct Gate {
    // Recursive: a runtime that is going may drop the handler inside the signal itself.
    std::recursive_mutex mutex;
    bool open = true;
  };

  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1), gate(std::make_shared<Gate>()) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  bool woken = false;  // set under the owner's lock before the channel is signalled
  std::shared_ptr<Gate> gate;

  void wake() {
    woken = true;
    std::lock_guard lock(gate->mutex);
    if (gate->open) channel.try_send(boost::system::error_code{});
  }
};

// Closes a waiter's gate when the wait's handler, which carries it, goes.
class GateCloser {
 public:
  explicit GateCloser(std::shared_ptr<Waiter::Gate> gate) : gate_(std::move(gate)) {}
  GateCloser(GateCloser&&) noexcept = default;
  GateCloser(const GateCloser&) = delete;
  GateCloser& operator=(const GateCloser&) = delete;
  GateCloser& operator=(GateCloser&&) = delete;
  ~GateCloser() {
    if (!gate_) return;
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }

 private:
  std::shared_ptr<Waiter::Gate> gate_;
};

// Parks the calling coroutine on `waiter`; returns once woken or cancelled. The caller then
// checks `waiter.woken` under its lock. A waiter parks once.
inline asio::awaitable<void> park(Waiter& waiter) {
  auto [ec] = co_await waiter.channel.async_receive(
      asio::consign(asio::as_tuple(asio::use_awaitable), GateCloser(waiter.gate)));
  (void)ec;
}

// Takes a parked waiter off its list when the parked coroutine ends, however it ends: also when
// its frame is destroyed unresumed because its runtime has gone, so that nothing wakes a
// channel whose runtime is no more. After a normal resumption the waiter is already off.
template <class Mutex, class List, class Entry>
struct Unlist {
  Mutex& mutex;
  List& list;
  const Entry& entry;
  ~Unlist() {
    std::lock_guard lock(mutex);
    std::erase(list, entry);
  }
};

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Permits handed out first come, first served: the core of AsyncMutex and AsyncSemaphore.

namespace detail {

struct Permits {
  mutable std::mutex mutex;
  std::size_t available = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;  // only while none is available
};

// One permit taken from `Permits`; given back on destruction (or `give_back()`).
class PermitHold {
 public:
  PermitHold() = default;
  PermitHold(PermitHold&& other) noexcept : state_(std::move(other.state_)) {}
  PermitHold& operator=(PermitHold&& other) noexcept {
    if (this != &other) {
      give_back();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() { give_back(); }

  void give_back() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lock(s->mutex);
    if (s->waiters.empty()) {
      ++s->available;
      return;
    }
    // Hand the permit straight to the next waiter: it never becomes free.
    auto next = std::move(s->waiters.front());
    s->waiters.pop_front();
    next->wake();
  }
  bool held() const { return state_ != nullptr; }

 protected:
  explicit PermitHold(std::shared_ptr<Permits> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<Permits> state_;
};

// A permit if one is free and nobody is queued before us.
inline bool try_take_permit(Permits& state) {
  std::lock_guard lock(state.mutex);
  if (state.available == 0 || !state.waiters.empty()) return false;
  --state.available;
  return true;
}

// Takes a permit, queueing behind earlier callers.
inline asio::awaitable<void> take_permit(std::shared_ptr<Permits> state) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return;
    }
    waiter = std::make_shared<Waiter>(ex);
    state->waiters.push_back(waiter);
  }
  Unlist unlist{state->mutex, state->waiters, waiter};
  std::exception_ptr failure;
  try {
    co_await park(*waiter);
  } catch (...) {
    failure = std::current_exception();  // checked below: a wake may have come first
  }
  {
    std::lock_guard lock(state->mutex);
    // A permit handed over to a caller cancelled meanwhile is given back by its holder.
    if (waiter->woken) co_return;
    std::erase(state->waiters, waiter);
  }
  if (failure) std::rethrow_exception(failure);
  throw_aborted();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// AsyncMutex: first come, first served.

class AsyncMutex {
 public:
  // Holding the lock; unlocks on destruction (or `unlock()`).
  class Guard : detail::PermitHold {
   public:
    Guard() = default;
    void unlock() { give_back(); }
    bool owns_lock() const { return held(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::Permits> s) : PermitHold(std::move(s)) {}
  };

  AsyncMutex() : state_(std::make_shared<detail::Permits>()) { state_->available = 1; }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    auto state = state_;
    co_await detail::take_permit(state);
    co_return Guard(std::move(state));
  }
  std::optional<Guard> try_lock() {
    if (!detail::try_take_permit(*state_)) return std::nullopt;
    return Guard(state_);
  }
  // Coroutines queued for the lock.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  std::shared_ptr<detail::Permits> state_;
};

// ---------------------------------------------------------------------------------------------
// AsyncSemaphore: a fixed number of permits, handed out first come, first served.

class AsyncSemaphore {
 public:
  class Permit : detail::PermitHold {
   public:
    Permit() = default;
    void release() { give_back(); }
    bool holds() const { return held(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::Permits> s) : PermitHold(std::move(s)) {}
  };

  // `executor` is where the semaphore lives; waiters are woken on their own executors.
  explicit AsyncSemaphore(asio::any_io_executor executor, std::size_t permits)
      : executor_(std::move(executor)), state_(std::make_shared<detail::Permits>()) {
    state_->available = permits;
  }
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire() {
    auto state = state_;
    co_await detail::take_permit(state);
    co_return Permit(std::move(state));
  }
  // A permit if one is free and nobody is queued before us.
  std::optional<Permit> try_acquire() {
    if (!detail::try_take_permit(*state_)) return std::nullopt;
    return Permit(state_);
  }
  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }
  const asio::any_io_executor& get_executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Permits> state_;
};

// ---------------------------------------------------------------------------------------------
// OneShot<T>: a value set once, from any thread, awaited by any number of waiters.
// Copies of a OneShot share the value. `close()` (or dropping the last Setter obtained from
// `setter()` without setting) ends every wait with nullopt. Waiters receive a copy of the value
// when T is copyable; a move-only value goes to the first waiter only.

template <class T>
class OneShot {
  struct State;

 public:
  // Closes the OneShot when dropped without having set it.
  class Setter {
   public:
    Setter() = default;
    Setter(Setter&&) noexcept = default;
    Setter& operator=(Setter&& other) noexcept {
      if (this != &other) {
        if (state_) close_state(*state_);
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Setter() {
      if (state_) close_state(*state_);
    }
    bool set(T value) {
      if (!state_) return false;
      auto s = std::move(state_);
      return set_state(*s, std::move(value));
    }

   private:
    friend class OneShot;
    explicit Setter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // False when already set or closed.
  bool set(T value) { return set_state(*state_, std::move(value)); }
  void close() { close_state(*state_); }
  Setter setter() { return Setter(state_); }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // The value, or nullopt once closed without a value.
  asio::awaitable<std::optional<T>> wait() {
    auto state = state_;
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->done) co_return take(*state);
      waiter = std::make_shared<detail::Waiter>(ex);
      state->waiters.push_back(waiter);
    }
    detail::Unlist unlist{state->mutex, state->waiters, waiter};
    std::exception_ptr failure;
    try {
      co_await detail::park(*waiter);
    } catch (...) {
      failure = std::current_exception();  // checked below: a wake may have come first
    }
    {
      std::lock_guard lock(state->mutex);
      if (waiter->woken) co_return take(*state);
      std::erase(state->waiters, waiter);
    }
    if (failure) std::rethrow_exception(failure);
    detail::throw_aborted();
  }

  // For threads outside the io_context.
  std::optional<T> wait_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    return take(*state_);
  }

  template <class Rep, class Period>
  std::optional<T> wait_blocking_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return std::nullopt;
    return take(*state_);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
  };

  static std::optional<T> take(State& s) {
    if constexpr (std::is_copy_constructible_v<T>) {
      return s.value;
    } else {
      return std::exchange(s.value, std::nullopt);
    }
  }

  static bool set_state(State& s, T value) {
    std::lock_guard lock(s.mutex);
    if (s.done) return false;
    s.value.emplace(std::move(value));
    finish(s);
    return true;
  }

  static void close_state(State& s) {
    std::lock_guard lock(s.mutex);
    if (s.done) return;
    finish(s);
  }

  static void finish(State& s) {
    s.done = true;
    for (auto& w : s.waiters) w->wake();
    s.waiters.clear();
    s.cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// AsyncQueue<T>: an unbounded first-in first-out queue; any thread pushes, coroutines pop.
// Pushing never waits. After close() the items already queued are still handed out, then
// pop() gives nullopt. Copies of an AsyncQueue are handles to the same queue.
//
// Sender: a copyable sending handle that closes the queue when its last copy is dropped, so
// the receiving side sees the end once nobody can send any more. Take one with sender() and
// copy it; each call of sender() starts a separate set of copies.

template <class T>
class AsyncQueue {
  struct State;

 public:
  class Sender {
   public:
    Sender() = default;
    bool push(T value) const { return token_ && AsyncQueue::push_to(*token_->state, std::move(value)); }
    bool closed() const { return !token_ || token_->state->is_closed(); }
    explicit operator bool() const { return token_ != nullptr; }

   private:
    friend class AsyncQueue;
    struct Token {
      explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
      Token(const Token&) = delete;
      Token& operator=(const Token&) = delete;
      ~Token() { AsyncQueue::close_state(*state); }
      std::shared_ptr<State> state;
    };
    explicit Sender(std::shared_ptr<State> s) : token_(std::make_shared<Token>(std::move(s))) {}
    std::shared_ptr<Token> token_;
  };

  AsyncQueue() : state_(std::make_shared<State>()) {}

  // False when the queue is closed (the value is dropped).
  bool push(T value) { return push_to(*state_, std::move(value)); }
  void close() { close_state(*state_); }
  Sender sender() { return Sender(state_); }
  bool closed() const { return state_->is_closed(); }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // Poppers parked for an item.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(state_->mutex);
    return take(*state_);
  }

  // The next item; nullopt once the queue is closed and empty. With several poppers, items go
  // to them in the order they started waiting.
  asio::awaitable<std::optional<T>> pop() {
    auto state = state_;
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<ItemWaiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty() || state->closed) co_return take(*state);
      waiter = std::make_shared<ItemWaiter>(ex);
      state->waiters.push_back(waiter);
    }
    detail::Unlist unlist{state->mutex, state->waiters, waiter};
    std::exception_ptr failure;
    try {
      co_await detail::park(*waiter);
    } catch (...) {
      failure = std::current_exception();  // checked below: a wake may have come first
    }
    {
      std::lock_guard lock(state->mutex);
      if (waiter->woken) co_return std::move(waiter->item);  // empty when woken by close
      std::erase(state->waiters, waiter);
    }
    if (failure) std::rethrow_exception(failure);
    detail::throw_aborted();
  }

 private:
  // A parked popper; a push hands its item straight to the longest waiting one.
  struct ItemWaiter : detail::Waiter {
    using detail::Waiter::Waiter;
    std::optional<T> item;
  };

  struct State {
    mutable std::mutex mutex;
    bool closed = false;
    std::deque<T> items;  // only ever non-empty while nobody waits
    std::deque<std::shared_ptr<ItemWaiter>> waiters;
    bool is_closed() const {
      std::lock_guard lock(mutex);
      return closed;
    }
  };

  static std::optional<T> take(State& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }

  static bool push_to(State& s, T value) {
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    if (s.waiters.empty()) {
      s.items.push_back(std::move(value));
      return true;
    }
    auto w = std::move(s.waiters.front());
    s.waiters.pop_front();
    w->item.emplace(std::move(value));
    w->wake();
    return true;
  }

  static void close_state(State& s) {
    std::lock_guard lock(s.mutex);
    if (s.closed) return;
    s.closed = true;
    for (auto& w : s.waiters) w->wake();
    s.waiters.clear();
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Notify: a wake-up for one waiting coroutine at a time. A notify() given while nobody waits is
// remembered (once, however often it is given) and ends the next wait() at once, so a wake-up
// sent while the waiter is busy elsewhere is never lost. Copies share the same signal.

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  // Wakes the longest waiting coroutine, or is remembered for the next wait().
  void notify() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->pending = true;
      return;
    }
    auto next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    next->wake();
  }

  // Whether a wake-up is remembered (for tests).
  bool pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending;
  }

  // Returns at the next notify() (at once when one is remembered, which it consumes).
  // Cancellable: a cancelled wait consumes nothing, unless the wake-up had already come.
  asio::awaitable<void> wait() {
    auto state = state_;
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->pending) {
        state->pending = false;
        co_return;
      }
      waiter = std::make_shared<detail::Waiter>(ex);
      state->waiters.push_back(waiter);
    }
    detail::Unlist unlist{state->mutex, state->waiters, waiter};
    std::exception_ptr failure;
    try {
      co_await detail::park(*waiter);
    } catch (...) {
      failure = std::current_exception();  // checked below: a wake may have come first
    }
    {
      std::lock_guard lock(state->mutex);
      if (waiter->woken) co_return;
      std::erase(state->waiters, waiter);
    }
    if (failure) std::rethrow_exception(failure);
    detail::throw_aborted();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    bool pending = false;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// TaskSet: tasks spawned each on a strand of their own, aborted together. An abort may come
// from any thread: each task's cancellation is emitted on its own strand, where the task
// runs, so it takes effect at the task's current wait. Finished tasks leave the set; a task
// aborted twice is cancelled once more, which a finished wait ignores.

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  template <class Executor>
  void spawn(const Executor& executor, asio::awaitable<void> op) {
    // The task's record lives as long as the task itself: the set only looks at it.
    auto task = std::make_shared<Task>(asio::make_strand(executor));
    {
      std::lock_guard lock(mutex_);
      for (auto* list : {&tasks_, &aborted_})
        std::erase_if(*list, [](const std::weak_ptr<Task>& t) { return t.expired(); });
      tasks_.push_back(task);
    }
    auto& signal = task->signal;
    asio::co_spawn(task->strand, std::move(op),
                   asio::bind_cancellation_slot(signal.slot(), [task](std::exception_ptr) {}));
  }

  // Cancels every task of the set; they leave it as they finish.
  void abort_all() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : tasks_)
        if (auto task = weak.lock()) tasks.push_back(std::move(task));
      tasks_.clear();
    }
    for (auto& task : tasks)
      asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    std::lock_guard lock(mutex_);
    for (auto& task : tasks) aborted_.push_back(task);
  }

  // Tasks not yet finished, aborted ones included.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto* list : {&tasks_, &aborted_})
      for (const auto& weak : *list) n += weak.expired() ? 0 : 1;
    return n;
  }

 private:
  struct Task {
    explicit Task(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Task>> tasks_;
  std::vector<std::weak_ptr<Task>> aborted_;
};

}  // namespace ql_core
