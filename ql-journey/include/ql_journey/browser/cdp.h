#pragma once
// One browser's DevTools connection: a WebSocket shared by the browser handle and every page
// opened in it. Commands are numbered and answered in any order; events are routed to the
// page that owns their session (child sessions included).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace ql_journey {

namespace asio = boost::asio;

// An unbounded first-in-first-out queue between threads: pushing never waits; one consumer
// awaits the next item. Closing wakes the consumer, which still drains what was queued.
template <typename T>
class UnboundedQueue {
 public:
  explicit UnboundedQueue(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}

  // False when the queue is closed (the item is dropped).
  bool push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wake_.try_send(boost::system::error_code{});
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The next item, or none once the queue is closed and empty. Honours cancellation.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      // A push after the check above leaves a token in the one-slot wake channel.
      co_await wake_.async_receive(asio::use_awaitable);
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// One event as delivered to a page.
struct CdpEvent {
  std::string method;
  std::string session_id;  // the page's own session or one of its child sessions
  nlohmann::json params;   // null when the message has none
};

// The error of one DevTools command.
struct CdpError {
  enum class Kind : std::uint8_t { Protocol, Closed, Transport };
  Kind kind = Kind::Closed;
  std::string method;   // Protocol only
  std::string message;  // the browser's message (Protocol) or the WebSocket error (Transport)

  static CdpError protocol(std::string method, std::string message) {
    return {Kind::Protocol, std::move(method), std::move(message)};
  }
  static CdpError closed() { return {Kind::Closed, {}, {}}; }
  static CdpError transport(std::string message) {
    return {Kind::Transport, {}, std::move(message)};
  }

  // "Method: message", "browser connection closed" or "browser connection: {}".
  std::string text() const;
  bool operator==(const CdpError&) const = default;
};

using CdpResult = std::expected<nlohmann::json, CdpError>;
using EventQueue = UnboundedQueue<CdpEvent>;

// The sending end of a page's event channel. The connection's routes hold shares of it;
// when the last share goes, the page's receiving end reports the end of the stream.
class EventSink {
 public:
  explicit EventSink(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  ~EventSink() {
    if (armed_) queue_->close();
  }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  void send(CdpEvent event) { queue_->push(std::move(event)); }
  // Going without waking the receiver: only for a runtime that is being torn down, whose
  // waiting tasks are destroyed rather than resumed.
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<EventQueue> queue_;
  bool armed_ = true;
};

namespace detail {
struct CdpState;
}

// Shared handle of one connection; copies share the same state.
class CdpConnection {
 public:
  CdpConnection() = default;
  explicit CdpConnection(std::shared_ptr<detail::CdpState> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_closed() const;
  // Commands sent and not yet answered (for tests and diagnostics).
  std::size_t pending_count() const;
  // Session routes currently registered.
  std::size_t route_count() const;
  // Room the reader holds between messages (for tests and diagnostics).
  std::size_t read_buffer_capacity() const;
  asio::any_io_executor executor() const;

  const std::shared_ptr<detail::CdpState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::CdpState> state_;
};

// Every message and every frame may be this large.
inline constexpr std::size_t kCdpMaxMessage = 256u * 1024u * 1024u;

// Opens the WebSocket at the DevTools address ("ws://127.0.0.1:port/devtools/browser/...")
// and starts the connection's reader and writer tasks.
asio::awaitable<std::expected<CdpConnection, CdpError>> connect_cdp(std::string url);

// For a stop, outside any runtime (the one that holds the browser's own connection may be
// gone): on the calling thread, over a connection of its own, asks the browser at the DevTools
// address to close, and waits up to `limit` for its answer or the connection's end. True when
// either came.
bool close_browser_at(const std::string& url, std::chrono::steady_clock::duration limit);

// Whether the browser at the DevTools address still takes connections: a browser the system
// gave the agent no process of (a Linux browser started under Wine) has ended once it does not.
bool devtools_listening(const std::string& url);

// Sends the commands at once, in this order, then waits for every answer (one result each,
// in the same order). The browser runs them in order; none waits a round trip for the one
// before it.
asio::awaitable<std::vector<CdpResult>> send_cdp_commands(
    CdpConnection connection, std::optional<std::string> session_id,
    std::vector<std::pair<std::string, nlohmann::json>> commands);

// Sends one command and waits for its answer's "result" (null when the answer has none).
// No time-out of its own; a caller that stops waiting leaves nothing behind but the pending
// entry, which goes when the answer comes or the connection ends.
asio::awaitable<CdpResult> send_cdp_command(CdpConnection connection,
                                            std::optional<std::string> session_id,
                                            std::string method, nlohmann::json params);

// Routes the events of `session_id` (and of the child sessions the browser attaches to it)
// to `sink`, replacing any earlier route of that session.
void subscribe_session(const CdpConnection& connection, const std::string& session_id,
                       std::shared_ptr<EventSink> sink);

// Routes what the browser attaches by itself in `context_id` (pages the page opens, shared
// workers) to the sink of `session_id`'s route: each such target joins that page's events,
// held paused until the page's event task has prepared it. Targets of other contexts are let
// go unattached.
void subscribe_context(const CdpConnection& connection, const std::string& context_id,
                       const std::string& session_id);

// The target of `session_id` will answer nothing more (its renderer crashed): the commands
// waiting on the session fail now, and every later one at once, as "{method}: {reason}", until
// the session is unsubscribed or detached.
void end_session_commands(const CdpConnection& connection, const std::string& session_id,
                          const std::string& reason);

// Removes the route of `session_id` and every other route (contexts too) that feeds the same
// sink.
void unsubscribe_session(const CdpConnection& connection, const std::string& session_id);

// One message from the browser as the connection's reader makes it out: the answer to a
// command (its id, and its "result" or its error's message), an event (its method, its
// session when it has one, and its params), or nothing to act on.
struct CdpMessage {
  enum class Kind : std::uint8_t { Ignored, Answer, Event };
  Kind kind = Kind::Ignored;
  std::uint64_t id = 0;                // Answer
  std::optional<std::string> error;    // Answer: the error's message ("error" when it has none)
  nlohmann::json result;               // Answer: null when it has none
  std::string method;                  // Event
  std::optional<std::string> session;  // Event: none for the browser's own session
  nlohmann::json params;               // Event: null when it has none
};

// Reads one WebSocket message; a binary one whose text is not UTF-8 has its bad bytes replaced.
CdpMessage read_cdp_message(std::string_view text, bool binary);

// The exact text of a command as it goes on the wire (compact, keys in byte order).
std::string cdp_command_text(std::uint64_t id, const std::optional<std::string>& session_id,
                             const std::string& method, const nlohmann::json& params);

}  // namespace ql_journey
