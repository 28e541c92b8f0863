#include "ql_journey/browser/cdp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "ql_core/json.h"
#include "ql_core/utf8.h"

namespace ql_journey {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What the reader keeps of its buffer between messages.
constexpr std::size_t kKeptReadBuffer = 1u << 20;

std::string CdpError::text() const {
  switch (kind) {
    case Kind::Protocol:
      return method + ": " + message;
    case Kind::Closed:
      return "browser connection closed";
    case Kind::Transport:
      return "browser connection: " + message;
  }
  return "browser connection closed";
}

namespace detail {

using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, CdpResult)>;
using WsStream = websocket::stream<tcp::socket>;

struct PendingCommand {
  std::string method;
  std::string session_id;  // empty for the browser's own session
  std::shared_ptr<ReplyChannel> reply;
};

struct CdpState {
  explicit CdpState(asio::any_io_executor strand)
      : ex(strand), writer(std::make_shared<UnboundedQueue<std::string>>(strand)) {}
  // The reader closes the writer's queue and the routes when it ends, and it holds a share of
  // this state while it runs; so this only runs with routes left when the runtime itself is
  // torn down and the reader destroyed unfinished. Waking anything then would touch tasks that
  // are being destroyed.
  ~CdpState() {
    for (auto& [id, sink] : routes) sink->disarm();
    for (auto& [id, sink] : context_routes) sink->disarm();
  }

  asio::any_io_executor ex;
  std::shared_ptr<UnboundedQueue<std::string>> writer;
  std::atomic<std::uint64_t> next_id{1};

  // `closed` is written under this mutex too, so a command can never slip its entry in
  // after the reader has taken the table out for the last time.
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, PendingCommand> pending;
  // Sessions whose target will answer nothing more (its renderer crashed): why, for each.
  std::unordered_map<std::string, std::string> ended_sessions;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> read_buffer_capacity{0};

  std::mutex routes_mu;
  std::unordered_map<std::string, std::shared_ptr<EventSink>> routes;
  // Browser context id -> the sink of the page that owns the context.
  std::unordered_map<std::string, std::shared_ptr<EventSink>> context_routes;
};

namespace {

void deliver(const std::shared_ptr<ReplyChannel>& reply, CdpResult result) {
  // A caller that stopped waiting leaves a full or unread slot: the result is dropped.
  reply->try_send(error_code{}, std::move(result));
}

// A command whose answer nobody awaits: its id has no pending entry, so the answer is dropped.
void send_unanswered(CdpState& state, const std::optional<std::string>& session_id,
                     const std::string& method, const nlohmann::json& params) {
  state.writer->push(cdp_command_text(state.next_id.fetch_add(1), session_id, method, params));
}

// A session the browser detached (its target closed or crashed away) never answers the
// commands still waiting on it: they fail now instead of waiting for their caller's limit.
// An ended session fails its later commands too, until it goes.
void fail_session_commands(CdpState& state, const std::string& session_id, const std::string& reason,
                           bool ended) {
  std::vector<PendingCommand> failed;
  {
    std::lock_guard lock(state.pending_mu);
    if (ended)
      state.ended_sessions[session_id] = reason;
    else
      state.ended_sessions.erase(session_id);
    for (auto it = state.pending.begin(); it != state.pending.end();) {
      if (it->second.session_id == session_id) {
        failed.push_back(std::move(it->second));
        it = state.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : failed) deliver(entry.reply, std::unexpected(CdpError::protocol(entry.method, reason)));
}

constexpr const char* kDetached = "session detached";

// The browser's own session: targets it attached by itself (every new page and shared worker,
// held paused). One in the browser context of an open page joins that page's events, which
// prepares it like the page's other children; any other is let go at once.
void route_browser_event(CdpState& state, const std::string& method, nlohmann::json& params) {
  if (!params.is_object()) return;
  auto session = params.find("sessionId");
  if (session == params.end() || !session->is_string()) return;
  const std::string& child = session->get_ref<const std::string&>();
  if (method == "Target.detachedFromTarget") {
    {
      std::lock_guard lock(state.routes_mu);
      state.routes.erase(child);
    }
    fail_session_commands(state, child, kDetached, false);
    return;
  }
  if (method != "Target.attachedToTarget") return;
  // Only targets held at their start are the browser's own attachments; the attachments a
  // page opening asks for are announced here too, and are left alone.
  auto waiting = params.find("waitingForDebugger");
  if (waiting == params.end() || !waiting->is_boolean() || !waiting->get<bool>()) return;
  std::string context;
  if (auto info = params.find("targetInfo"); info != params.end() && info->is_object()) {
    if (auto c = info->find("browserContextId"); c != info->end() && c->is_string())
      context = c->get<std::string>();
  }
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(state.routes_mu);
    if (auto it = state.context_routes.find(context); it != state.context_routes.end()) {
      sink = it->second;
      state.routes[child] = sink;
    }
  }
  if (sink) {
    sink->send(CdpEvent{method, std::string(), std::move(params)});
    return;
  }
  send_unanswered(state, child, "Runtime.runIfWaitingForDebugger", nlohmann::json::object());
  nlohmann::json detach = nlohmann::json::object();
  detach["sessionId"] = child;
  send_unanswered(state, std::nullopt, "Target.detachFromTarget", detach);
}

void route_cdp_message(CdpState& state, CdpMessage& message) {
  if (message.kind == CdpMessage::Kind::Answer) {
    std::optional<PendingCommand> entry;
    {
      std::lock_guard lock(state.pending_mu);
      auto it = state.pending.find(message.id);
      if (it == state.pending.end()) return;
      entry = std::move(it->second);
      state.pending.erase(it);
    }
    CdpResult result;
    if (message.error)
      result = std::unexpected(CdpError::protocol(entry->method, std::move(*message.error)));
    else
      result = std::move(message.result);
    deliver(entry->reply, std::move(result));
    return;
  }
  if (message.kind != CdpMessage::Kind::Event) return;
  if (!message.session) {
    route_browser_event(state, message.method, message.params);
    return;
  }

  CdpEvent event{std::move(message.method), std::move(*message.session), std::move(message.params)};

  std::shared_ptr<EventSink> sink;
  std::string detached;
  {
    std::lock_guard lock(state.routes_mu);
    auto it = state.routes.find(event.session_id);
    if (it != state.routes.end()) sink = it->second;
    if (event.params.is_object()) {
      auto child = event.params.find("sessionId");
      if (child != event.params.end() && child->is_string()) {
        if (event.method == "Target.attachedToTarget") {
          if (sink) state.routes[child->get<std::string>()] = sink;
        } else if (event.method == "Target.detachedFromTarget") {
          detached = child->get<std::string>();
          state.routes.erase(detached);
        }
      }
    }
  }
  if (!detached.empty()) fail_session_commands(state, detached, kDetached, false);
  if (sink) sink->send(std::move(event));
}

void close_connection(CdpState& state) {
  std::unordered_map<std::uint64_t, PendingCommand> waiting;
  {
    std::lock_guard lock(state.pending_mu);
    state.closed.store(true);
    waiting.swap(state.pending);
  }
  for (auto& [id, entry] : waiting) deliver(entry.reply, std::unexpected(CdpError::closed()));
  std::unordered_map<std::string, std::shared_ptr<EventSink>> routes, contexts;
  {
    std::lock_guard lock(state.routes_mu);
    routes.swap(state.routes);
    contexts.swap(state.context_routes);
  }
  routes.clear();  // drops the sinks outside the lock
  contexts.clear();
  // Nothing more can be sent; let the writer drop its half of the socket.
  state.writer->close();
}

asio::awaitable<void> read_cdp_messages(std::shared_ptr<CdpState> state,
                                        std::shared_ptr<WsStream> ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Read where it lies: a copy would double the peak of a large answer.
    auto data = buffer.cdata();
    CdpMessage message =
        read_cdp_message(std::string_view(static_cast<const char*>(data.data()), data.size()), ws->got_binary());
    buffer.consume(buffer.size());
    // One large answer must not keep its room for the connection's lifetime.
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    state->read_buffer_capacity.store(buffer.capacity());
    route_cdp_message(*state, message);
  }
  close_connection(*state);
}

asio::awaitable<void> write_cdp_messages(std::shared_ptr<UnboundedQueue<std::string>> queue,
                                         std::shared_ptr<WsStream> ws) {
  for (;;) {
    std::optional<std::string> message;
    try {
      message = co_await queue->pop();
    } catch (const std::exception&) {
      break;
    }
    if (!message) break;
    ws->text(true);
    auto [ec, n] =
        co_await ws->async_write(asio::buffer(*message), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  queue->close();
}

}  // namespace
}  // namespace detail

bool CdpConnection::is_closed() const {
  return !state_ || state_->closed.load();
}

std::size_t CdpConnection::pending_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->pending_mu);
  return state_->pending.size();
}

std::size_t CdpConnection::route_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->routes_mu);
  return state_->routes.size();
}

std::size_t CdpConnection::read_buffer_capacity() const {
  return state_ ? state_->read_buffer_capacity.load() : 0;
}

asio::any_io_executor CdpConnection::executor() const {
  return state_ ? state_->ex : asio::any_io_executor{};
}

CdpMessage read_cdp_message(std::string_view text, bool binary) {
  nlohmann::json json = binary && !ql_core::is_valid_utf8(text)
                            ? nlohmann::json::parse(ql_core::valid_utf8(text), nullptr, false)
                            : nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  CdpMessage message;
  if (!json.is_object()) return message;  // a discarded text too
  if (auto id = json.find("id"); id != json.end() && id->is_number_unsigned()) {
    message.kind = CdpMessage::Kind::Answer;
    message.id = id->get<std::uint64_t>();
    if (auto error = json.find("error"); error != json.end()) {
      message.error = "error";
      if (error->is_object())
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message.error = m->get<std::string>();
    } else if (auto result = json.find("result"); result != json.end()) {
      message.result = std::move(*result);
    }
    return message;
  }
  auto method = json.find("method");
  if (method == json.end() || !method->is_string()) return message;
  if (auto session = json.find("sessionId"); session != json.end()) {
    if (!session->is_string()) return message;
    message.session = session->get<std::string>();
  }
  message.kind = CdpMessage::Kind::Event;
  message.method = method->get<std::string>();
  if (auto params = json.find("params"); params != json.end()) message.params = std::move(*params);
  return message;
}

std::string cdp_command_text(std::uint64_t id, const std::optional<std::string>& session_id,
                             const std::string& method, const nlohmann::json& params) {
  nlohmann::json message = nlohmann::json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  if (session_id) message["sessionId"] = *session_id;
  return ql_core::json_text(message);
}

namespace {

// The parts of a DevTools address a connection needs.
struct DevtoolsAddress {
  std::string host, port, target, host_header;
};

std::expected<DevtoolsAddress, std::string> devtools_address(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  DevtoolsAddress a{parsed->host(), parsed->port(), std::string(parsed->encoded_target()),
                    std::string(parsed->encoded_host_and_port())};
  if (a.port.empty()) a.port = "80";
  if (a.target.empty()) a.target = "/";
  if (!a.host.empty() && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

// Resolves, connects and shakes hands; the transport error's text on failure.
asio::awaitable<std::optional<std::string>> open_devtools(detail::WsStream& ws, const DevtoolsAddress& a) {
  tcp::resolver resolver(ws.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(a.host, a.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return rec.message();
  auto [cec, ep] =
      co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec.message();
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.read_message_max(kCdpMaxMessage);
  ws.auto_fragment(false);
  auto [hec] = co_await ws.async_handshake(a.host_header, a.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return hec.message();
  co_return std::nullopt;
}

}  // namespace

bool close_browser_at(const std::string& url, std::chrono::steady_clock::duration limit) {
  auto address = devtools_address(url);
  if (!address) return false;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        detail::WsStream ws(co_await asio::this_coro::executor);
        if (co_await open_devtools(ws, *address)) co_return;
        const std::string command = R"({"id":1,"method":"Browser.close","params":{}})";
        auto [wec, written] = co_await ws.async_write(asio::buffer(command), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        // The answer, or the end of the connection as the browser goes.
        beast::flat_buffer buffer;
        (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        done = true;
      },
      asio::detached);
  io.run_for(limit);
  return done;
}

bool devtools_listening(const std::string& url) {
  auto address = devtools_address(url);
  if (!address) return false;
  asio::io_context io;
  error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(address->host, address->port, ec);
  if (ec) return false;
  tcp::socket socket(io);
  asio::connect(socket, endpoints, ec);
  return !ec;
}

asio::awaitable<std::expected<CdpConnection, CdpError>> connect_cdp(std::string url) {
  auto address = devtools_address(url);
  if (!address) co_return std::unexpected(CdpError::transport(address.error()));
  auto base = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(base);
  auto ws = std::make_shared<detail::WsStream>(strand);
  if (auto failed = co_await open_devtools(*ws, *address)) co_return std::unexpected(CdpError::transport(*failed));

  auto state = std::make_shared<detail::CdpState>(strand);
  asio::co_spawn(strand, detail::write_cdp_messages(state->writer, ws), asio::detached);
  asio::co_spawn(strand, detail::read_cdp_messages(state, ws), asio::detached);
  co_return CdpConnection(state);
}

namespace {

// Registers the command's answer slot and hands its text to the writer; nothing to wait for
// when the connection is closed.
std::expected<std::shared_ptr<detail::ReplyChannel>, CdpError> start_command(
    const std::shared_ptr<detail::CdpState>& state, const std::optional<std::string>& session_id,
    const std::string& method, const nlohmann::json& params) {
  if (!state) return std::unexpected(CdpError::closed());
  auto reply = std::make_shared<detail::ReplyChannel>(state->ex, 1);
  std::uint64_t id;
  {
    std::lock_guard lock(state->pending_mu);
    if (state->closed.load()) return std::unexpected(CdpError::closed());
    if (session_id)
      if (auto ended = state->ended_sessions.find(*session_id); ended != state->ended_sessions.end())
        return std::unexpected(CdpError::protocol(method, ended->second));
    id = state->next_id.fetch_add(1);
    state->pending.emplace(id, detail::PendingCommand{method, session_id.value_or(""), reply});
  }
  if (!state->writer->push(cdp_command_text(id, session_id, method, params))) {
    std::lock_guard lock(state->pending_mu);
    state->pending.erase(id);
    return std::unexpected(CdpError::closed());
  }
  return reply;
}

}  // namespace

asio::awaitable<CdpResult> send_cdp_command(CdpConnection connection,
                                            std::optional<std::string> session_id,
                                            std::string method, nlohmann::json params) {
  auto state = connection.state();
  connection = CdpConnection();
  auto reply = start_command(state, session_id, method, params);
  // Release our share while waiting: the reader keeps the state alive as long as it runs.
  state.reset();
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await (*reply)->async_receive(asio::use_awaitable);
}

asio::awaitable<std::vector<CdpResult>> send_cdp_commands(
    CdpConnection connection, std::optional<std::string> session_id,
    std::vector<std::pair<std::string, nlohmann::json>> commands) {
  auto state = connection.state();
  connection = CdpConnection();
  std::vector<std::expected<std::shared_ptr<detail::ReplyChannel>, CdpError>> replies;
  replies.reserve(commands.size());
  for (const auto& [method, params] : commands)
    replies.push_back(start_command(state, session_id, method, params));
  state.reset();
  std::vector<CdpResult> results;
  results.reserve(replies.size());
  for (auto& reply : replies) {
    if (!reply)
      results.push_back(std::unexpected(reply.error()));
    else
      results.push_back(co_await (*reply)->async_receive(asio::use_awaitable));
  }
  co_return results;
}

void subscribe_session(const CdpConnection& connection, const std::string& session_id,
                       std::shared_ptr<EventSink> sink) {
  auto& state = connection.state();
  if (!state) return;
  std::shared_ptr<EventSink> old;
  std::lock_guard lock(state->routes_mu);
  if (state->closed.load()) return;  // a closed connection routes nothing any more
  auto& slot = state->routes[session_id];
  old = std::move(slot);
  slot = std::move(sink);
}

void subscribe_context(const CdpConnection& connection, const std::string& context_id,
                       const std::string& session_id) {
  auto& state = connection.state();
  if (!state || context_id.empty()) return;
  std::lock_guard lock(state->routes_mu);
  auto it = state->routes.find(session_id);
  if (it == state->routes.end()) return;
  state->context_routes[context_id] = it->second;
}

void end_session_commands(const CdpConnection& connection, const std::string& session_id,
                          const std::string& reason) {
  if (const auto& state = connection.state()) detail::fail_session_commands(*state, session_id, reason, true);
}

void unsubscribe_session(const CdpConnection& connection, const std::string& session_id) {
  auto& state = connection.state();
  if (!state) return;
  {
    std::lock_guard lock(state->pending_mu);
    state->ended_sessions.erase(session_id);
  }
  std::vector<std::shared_ptr<EventSink>> dropped;
  std::lock_guard lock(state->routes_mu);
  auto it = state->routes.find(session_id);
  if (it == state->routes.end()) return;
  auto sink = it->second;
  for (auto* table : {&state->routes, &state->context_routes}) {
    for (auto r = table->begin(); r != table->end();) {
      if (r->second == sink) {
        dropped.push_back(std::move(r->second));
        r = table->erase(r);
      } else {
        ++r;
      }
    }
  }
}

}  // namespace ql_journey
