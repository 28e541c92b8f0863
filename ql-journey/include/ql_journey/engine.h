#pragma once
// Runs a journey script in its own QuickJS engine on a blocking thread and bridges every
// journey API call to the runner: the call is queued as a HostCall, the script thread blocks
// until the runner answers on the call's one-slot reply, and the answer comes back to the
// script as a value or a thrown Error.
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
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
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "ql_journey/control.h"
#include "quickjs.h"

namespace ql_journey {

namespace asio = boost::asio;

// Engine limits of every run.
inline constexpr std::size_t kScriptMemoryLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kScriptStackLimit = 1024 * 1024;

// A value for the script, or the message of the Error the call throws.
using HostAnswer = std::expected<nlohmann::json, std::string>;

// The one-slot reply of a call. Dropping it unanswered tells the script "the run has ended".
class HostReply {
 public:
  HostReply() = default;
  HostReply(HostReply&&) = default;
  HostReply& operator=(HostReply&&) = default;
  // Only the first answer counts; later ones are ignored.
  void answer(HostAnswer a);
  void ok(nlohmann::json v = nullptr) { answer(HostAnswer(std::move(v))); }
  void error(std::string m) { answer(std::unexpected(std::move(m))); }
  bool answered() const { return answered_; }

  std::future<HostAnswer> future() { return promise_.get_future(); }

 private:
  std::promise<HostAnswer> promise_;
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

// The script's end, sent on the queue after its last call by spawn_script.
struct ScriptDone {
  ScriptOutcome outcome;
};

using HostEvent = std::variant<HostCall, ScriptDone>;

// The run's host-call queue: unbounded, many senders (any thread), one receiver (a coroutine).
// Closing it drops every queued call unanswered, so their scripts see "the run has ended", and
// refuses later sends.
class HostQueue : public std::enable_shared_from_this<HostQueue> {
 public:
  static std::shared_ptr<HostQueue> create(const asio::any_io_executor& ex);
  explicit HostQueue(const asio::any_io_executor& ex);

  // False when the queue is closed (nothing is sent then).
  bool send(HostEvent event);
  // The next event, or nothing once the queue is closed. Honours cancellation
  // (operation_aborted is thrown).
  asio::awaitable<std::optional<HostEvent>> receive();
  // The next event if one is waiting.
  std::optional<HostEvent> try_receive();
  void close();
  bool is_closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<HostEvent> items_;
  bool closed_ = false;
  // Wakes the receiver; one pending signal is enough.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

// Runs the script to its end on the calling thread (blocking). Each API call goes to `queue`.
ScriptOutcome run_script(const std::string& script, std::shared_ptr<HostQueue> queue,
                         std::shared_ptr<RunControl> control);

// Starts run_script on a thread of `pool`; when the script ends its outcome is sent on the
// queue as ScriptDone (dropped if the queue is closed by then). Nothing waits for the thread:
// the runner may abandon it, and it ends by itself once the run is over.
void spawn_script(asio::thread_pool& pool, std::string script, std::shared_ptr<HostQueue> queue,
                  std::shared_ptr<RunControl> control);

// The line of the first "journey.js:" frame in a stack text.
std::optional<std::uint32_t> script_line(std::string_view stack);

// A thrown value as a message with an optional script line.
ScriptFailure exception_text(JSContext* ctx, JSValueConst thrown);

// Registers the host function as __ql in the context and evaluates the prelude. The host
// function sends to `queue`; the context's opaque pointer must stay unset by others.
ql_core::Status install_prelude(JSContext* ctx, std::shared_ptr<HostQueue> queue);

}  // namespace ql_journey
