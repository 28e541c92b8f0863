#pragma once
// Runs a journey script in its own QuickJS engine on a thread of its own and bridges every
// journey API call to the runner: the call is queued as a HostCall, the script thread blocks
// until the runner answers on the call's one-slot reply, and the answer comes back to the
// script as a value or a thrown Error.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "ql_journey/run/control.h"
#include "quickjs.h"

namespace ql_journey {

namespace asio = boost::asio;

// Engine limits of every run.
inline constexpr std::size_t kScriptMemoryLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kScriptStackLimit = 1024 * 1024;
// The stack of each script thread: the engine's limit plus room for native calls beneath it.
inline constexpr std::size_t kScriptThreadStack = 8 * 1024 * 1024;

// A value for the script, or the message of the Error the call throws.
using HostAnswer = std::expected<nlohmann::json, std::string>;

struct ReplySlot;

// The one-slot reply of a call. Dropping it unanswered tells the script "the run has ended".
class HostReply {
 public:
  HostReply();
  HostReply(HostReply&&) noexcept = default;
  HostReply& operator=(HostReply&& other) noexcept;
  HostReply(const HostReply&) = delete;
  HostReply& operator=(const HostReply&) = delete;
  ~HostReply();
  // Only the first answer counts; later ones are ignored.
  void answer(HostAnswer a);
  void ok(nlohmann::json v = nullptr) { answer(HostAnswer(std::move(v))); }
  void error(std::string m) { answer(std::unexpected(std::move(m))); }
  bool answered() const { return answered_; }

  // The script thread's end: waits for the answer; nothing when the reply was dropped.
  class Waiter {
   public:
    std::optional<HostAnswer> wait();

   private:
    friend class HostReply;
    explicit Waiter(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<ReplySlot> slot_;
  };
  Waiter waiter() const { return Waiter(slot_); }

 private:
  void drop();
  std::shared_ptr<ReplySlot> slot_;
  bool answered_ = false;
};

// One journey API call from the script thread.
struct HostCall {
  std::string op;                       // an app method name, or "print"
  std::vector<nlohmann::json> args;     // as the prelude built them; empty if not an array
  std::optional<std::uint32_t> line;    // script line of the call, when the stack shows one
  HostReply reply;
};

struct ScriptFailure {
  std::string message;
  std::optional<std::uint32_t> line;
  bool operator==(const ScriptFailure&) const = default;
};

using ScriptOutcome = std::expected<void, ScriptFailure>;

// The run's host-call queue: unbounded, one sending end (the engine's), one receiver (the
// runner's coroutine). It ends for the receiver when it is closed, or when the sending end has
// been released and every queued call taken. Closing drops the queued calls unanswered, so
// their scripts see "the run has ended", and refuses later sends.
class HostQueue : public std::enable_shared_from_this<HostQueue> {
 public:
  static std::shared_ptr<HostQueue> create(const asio::any_io_executor& ex);
  explicit HostQueue(const asio::any_io_executor& ex);

  // False when the queue is closed (nothing is sent then).
  bool send(HostCall call);
  // The next call, or nothing once the queue has ended. Honours cancellation
  // (boost::system::system_error with operation_aborted).
  asio::awaitable<std::optional<HostCall>> receive();
  // The next call if one is waiting.
  std::optional<HostCall> try_receive();
  std::size_t pending() const;
  // The receiver's release.
  void close();
  bool is_closed() const;
  // The sending end's release (HostSender does it).
  void release_sender();
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  void ring();

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::deque<HostCall> items_;
  bool closed_ = false;
  bool sender_gone_ = false;
  // Wakes the receiver; one pending ring is enough.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

// The engine's sending end of a host-call queue; releasing it (by destruction) tells the
// receiver that no further call will come. It does not keep the queue alive: once the runner
// has let go of the queue, sends fail and waiting calls see "the run has ended" instead of
// blocking the script thread for good.
class HostSender {
 public:
  explicit HostSender(std::shared_ptr<HostQueue> queue) : queue_(std::move(queue)) {}
  HostSender(HostSender&& other) noexcept = default;
  HostSender& operator=(HostSender&& other) noexcept;
  HostSender(const HostSender&) = delete;
  HostSender& operator=(const HostSender&) = delete;
  ~HostSender() { release(); }

  // False when the receiver has closed the queue.
  bool send(HostCall call) const {
    auto q = queue_.lock();
    return q && q->send(std::move(call));
  }
  void release();

 private:
  std::weak_ptr<HostQueue> queue_;
};

// Runs the script to its end on the calling thread (blocking). Each API call goes out through
// `sender`, which is released when the engine is torn down.
ScriptOutcome run_script(const std::string& script, HostSender sender,
                         std::shared_ptr<RunControl> control);

struct ScriptThreadState;

// The outcome of a script started by spawn_script.
class ScriptTask {
 public:
  explicit ScriptTask(const asio::any_io_executor& ex);
  // Dropping the task while its script still runs counts the thread as lingering until it ends.
  ~ScriptTask();
  ScriptTask(const ScriptTask&) = delete;
  ScriptTask& operator=(const ScriptTask&) = delete;
  // Waits for the outcome; honours cancellation (operation_aborted).
  asio::awaitable<ScriptOutcome> outcome();
  std::optional<ScriptOutcome> try_outcome();
  // The first outcome counts.
  void deliver(ScriptOutcome outcome);

 private:
  friend std::shared_ptr<ScriptTask> spawn_script(std::string, std::shared_ptr<HostQueue>,
                                                  std::shared_ptr<RunControl>);
  std::mutex mu_;
  std::optional<ScriptOutcome> outcome_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
  std::shared_ptr<ScriptThreadState> thread_;
};

// Starts run_script on a script thread (stack kScriptThreadStack, never a thread of the
// blocking pool; one script per thread at a time, idle threads kept a while for the next
// script) with the queue's sending end. Nothing waits for the thread: the runner may abandon it (a long built-in call
// never reaches the interrupt check), and it ends by itself once it does. A thread that cannot
// be started ends the task with "script engine: cannot start a script thread: {}".
std::shared_ptr<ScriptTask> spawn_script(std::string script, std::shared_ptr<HostQueue> queue,
                                         std::shared_ptr<RunControl> control);

// Script threads still running although their task was dropped (their run has ended). Each
// time it grows, a warning is logged.
std::size_t lingering_script_threads();

// The line of the first "journey.js:" frame in a stack text.
std::optional<std::uint32_t> script_line(std::string_view stack);

// A thrown value as a message with an optional script line.
ScriptFailure exception_text(JSContext* ctx, JSValueConst thrown);

// Registers the host function as __ql in the context and evaluates the prelude. The host
// function owns the sending end until the engine is torn down.
ql_core::Status install_prelude(JSContext* ctx, HostSender sender);

}  // namespace ql_journey
