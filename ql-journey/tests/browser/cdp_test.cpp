// The DevTools connection and page opening against a scripted WebSocket peer on loopback:
// every frame the browser would send is crafted here.
#include "ql_journey/browser/cdp.h"

#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using nlohmann::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket peer that records the commands it receives and sends whatever frames the test
// asks for. With `auto_answer`, every command gets the answer the responder builds.
class FakeDevtools {
 public:
  // One unit of output for the scripted peer. Text and Binary carry `data` as a WebSocket message;
  // for Close and Drop the writer ignores `data` and ends the connection instead.
  struct Frame {
    enum Kind { Text, Binary, Close, Drop } kind = Text;
    std::string data;
  };
  using Responder = std::function<std::optional<json>(const json& command)>;

  // Port 0 lets the system pick a free port, which is read back for url(). The acceptor is already
  // listening when the constructor returns, so a client may connect at once: its connection waits
  // in the backlog until serve() accepts it.
  FakeDevtools() : out_(std::make_shared<UnboundedQueue<Frame>>(io_.get_executor())) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, so that io_.run() finds work; with nothing pending it
    // would return at once and the peer would serve nobody.
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeDevtools() {
    // Stopping makes io_.run() return even though the reader and writer are still suspended. The
    // join has to come before the members are destroyed, because the thread uses them. The
    // suspended coroutines, and the socket they share, go with the io_context, and that is how the
    // client sees its connection end.
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/x";
  }

  void set_responder(Responder r) {
    // The responder is called on the peer's thread with this same mutex held. It may call send(),
    // which touches only the output queue, but next_command(), all_commands(), raw_texts() or
    // set_responder() from inside it would deadlock, as the mutex is not recursive.
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  // Messages only go into the queue here; write_loop() is the one place that writes to the socket.
  // This keeps to Beast's rule of one outstanding write per stream, and frames leave in the order
  // they were pushed, whichever thread pushed them.
  void send(const json& message) { out_->push({Frame::Text, message.dump()}); }
  void send_raw(Frame f) { out_->push(std::move(f)); }

  // The next command received, waiting up to 10 s.
  std::optional<json> next_command() {
    // Takes the command out of `received_` only. The same command stays in `log_` and `raw_`, so a
    // test can step through commands here and still check the whole history afterwards.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !received_.empty(); })) return std::nullopt;
    json j = std::move(received_.front());
    received_.pop_front();
    return j;
  }
  // Every command received so far, in order (the queue of next_command included).
  std::vector<json> all_commands() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> raw_texts() {
    // The text as it came over the wire, for tests that check key order, spacing and number
    // format, which parsing would lose. Entry i is the same command as entry i of all_commands().
    std::lock_guard lock(mu_);
    return raw_;
  }
  // Waits until a command with this method has arrived.
  std::optional<json> wait_for_method(const std::string& method) {
    // Polls the full log for up to 200 x 50 ms = 10 s and returns the first match without
    // consuming it. A command that arrived before the call counts too, so this can't be used to
    // wait for a second command with the same method.
    for (int i = 0; i < 200; ++i) {
      for (auto& c : all_commands())
        if (c.value("method", "") == method) return c;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  asio::awaitable<void> serve() {
    // Accepts a single connection for the peer's lifetime. A second client would get its TCP
    // connection from the backlog but no answer to its WebSocket handshake, so a test that needs
    // another connection needs another FakeDevtools.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    ws->read_message_max(64 * 1024 * 1024);
    auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // The writer starts only after the handshake, so frames queued earlier wait in `out_` until
    // then. Reader and writer share the stream through the shared_ptr, and it lives until both
    // have ended.
    asio::co_spawn(io_, write_loop(ws), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so the bytes just read must be removed, or the next
      // `text` would hold two messages joined together.
      buffer.consume(buffer.size());
      json command = json::parse(text);
      std::optional<json> answer;
      {
        // One lock covers the three records and the responder call, so a test thread sees a
        // command in all of them or in none, and a responder can't be swapped halfway.
        std::lock_guard lock(mu_);
        raw_.push_back(text);
        log_.push_back(command);
        received_.push_back(command);
        if (responder_) answer = responder_(command);
      }
      cv_.notify_all();
      // Sent after the command has been recorded and the lock released: by the time the client has
      // its answer, the command is already visible in all_commands().
      if (answer) send(*answer);
    }
  }

  asio::awaitable<void> write_loop(std::shared_ptr<websocket::stream<tcp::socket>> ws) {
    // Sends frames one at a time in queue order. Close and Drop end the loop, so a frame pushed
    // after either of them stays unsent.
    for (;;) {
      auto frame = co_await out_->pop();
      if (!frame) co_return;
      if (frame->kind == Frame::Drop) {
        // Closes the TCP socket with no WebSocket close frame, so the client meets a broken
        // connection instead of the orderly ending that Frame::Close gives.
        beast::get_lowest_layer(*ws).close();
        co_return;
      }
      if (frame->kind == Frame::Close) {
        co_await ws->async_close(websocket::close_code::normal,
                                 asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // The binary flag stays set on the stream from one message to the next, so it is set again
      // for each frame; otherwise a text frame after a binary one would go out as binary.
      ws->binary(frame->kind == Frame::Binary);
      auto [ec, n] =
          co_await ws->async_write(asio::buffer(frame->data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Declared first because `acceptor_` and `out_` are both built from it, and members are
  // initialised in declaration order. It is also destroyed last, after the objects that refer to
  // it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::shared_ptr<UnboundedQueue<Frame>> out_;
  std::thread thread_;
  // Guards `received_`, `log_`, `raw_` and `responder_`, which the peer's thread and the test
  // thread both use. `out_` is used without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> received_;
  std::vector<json> log_;
  std::vector<std::string> raw_;
  Responder responder_;
};

// Builds a successful answer to `command`. Copying the id is what lets the connection match it to
// the waiting caller; the default result is an empty object, not null.
json answer_ok(const json& command, json result = json::object()) {
  return json{{"id", command["id"]}, {"result", std::move(result)}};
}

class CdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here makes GoogleTest skip the test body but still run TearDown(), which
    // therefore has to cope with an empty `runtime_`.
    auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }
  // Everything on the runtime winds down before it goes: the peer's end closes every
  // connection, which fails what still waits and ends the reader and writer tasks.
  void TearDown() override {
    // The peer must go first. If the runtime went first, its tasks would be torn down while still
    // waiting on a live connection. The wait below allows each connection 400 x 25 ms = 10 s to
    // notice the closing. `fake_` dangles from here on.
    fake_holder_.reset();
    for (auto& c : connections_)
      for (int i = 0; i < 400 && !c.is_closed(); ++i) std::this_thread::sleep_for(25ms);
    connections_.clear();
    std::this_thread::sleep_for(100ms);
    runtime_.reset();
  }

  CdpConnection connect() {
    // Keeps a copy of each connection so that TearDown() can wait for it to close. A failure is
    // recorded without stopping the test, and the caller gets a default-constructed connection.
    // Call it once per test, because the peer accepts one connection.
    auto c = block(connect_cdp(fake_.url()));
    EXPECT_TRUE(c) << c.error().text();
    if (c) connections_.push_back(*c);
    return c ? *c : CdpConnection();
  }

  template <class T>
  T block(asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }

  // Starts a command on the runtime; its outcome arrives in the returned future.
  std::future<CdpResult> start(const CdpConnection& c, std::optional<std::string> session,
                               std::string method, json params = json::object()) {
    // Returns without waiting for the command to be sent. Two calls in a row may reach the
    // connection in either order, as the runtime has two I/O threads, so tests that depend on the
    // numbering wait for the first command at the peer before starting the second.
    auto promise = std::make_shared<std::promise<CdpResult>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes everything as parameters by value. Parameters are
    // moved into the coroutine's frame, while captures would live in the temporary lambda object,
    // which is gone once this statement ends and before the coroutine has finished.
    asio::co_spawn(
        runtime_->io(),
        [](CdpConnection conn, std::optional<std::string> s, std::string m, json p,
           std::shared_ptr<std::promise<CdpResult>> pr) -> asio::awaitable<void> {
          pr->set_value(co_await send_cdp_command(conn, s, m, p));
        }(c, std::move(session), std::move(method), std::move(params), promise),
        asio::detached);
    return future;
  }

  static std::optional<CdpEvent> next_event(EventQueue& q) {
    // Waits up to 200 x 25 ms = 5 s. The queue is tried before is_closed() is asked, so events
    // left in a closed queue are still returned; nullopt means closed and empty, or timed out.
    for (int i = 0; i < 200; ++i) {
      if (auto e = q.try_pop()) return e;
      if (q.is_closed()) return std::nullopt;
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

  // The owning pointer exists so that TearDown() can destroy the peer ahead of the other members;
  // `fake_` is a shorthand for the tests. The pointer must stay declared before the reference that
  // is initialised from it.
  std::unique_ptr<FakeDevtools> fake_holder_ = std::make_unique<FakeDevtools>();
  FakeDevtools& fake_ = *fake_holder_;
  std::vector<CdpConnection> connections_;
  std::unique_ptr<ql_core::Runtime> runtime_;
};

TEST_F(CdpTest, CommandsAreNumberedFromOneAndWrittenCompactWithKeysInOrder) {
  // Each command is awaited at the peer before the next one starts, which fixes the order and so
  // the ids 1, 2 and 3.
  auto c = connect();
  auto f1 = start(c, std::nullopt, "Browser.getVersion");
  ASSERT_TRUE(fake_.next_command());
  auto f2 = start(c, "S1", "Page.enable");
  ASSERT_TRUE(fake_.next_command());
  // The keys are given out of order on purpose, `zeta` before `alpha` and `b` before `a`.
  // nlohmann::json keeps object keys sorted, so the text below has them in alphabetical order at
  // both levels.
  auto f3 = start(c, "S2", "X.y", json{{"zeta", 1}, {"alpha", json{{"b", 2}, {"a", 1}}}});
  ASSERT_TRUE(fake_.next_command());
  auto raw = fake_.raw_texts();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], R"({"id":1,"method":"Browser.getVersion","params":{}})");
  EXPECT_EQ(raw[1], R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(
      raw[2],
      R"({"id":3,"method":"X.y","params":{"alpha":{"a":1,"b":2},"zeta":1},"sessionId":"S2"})");
}

TEST_F(CdpTest, AnswersReachTheirCommandsInAnyOrder) {
  // One answer shape and what its caller must get. `result` set means success, and json(nullptr)
  // there is a successful null; `result` empty means a protocol error whose text is `error`.
  struct Case {
    const char* name;
    json answer_tail;  // members added to {"id": ...}
    std::optional<json> result;
    std::string error;
  };
  // A missing result reads as null and not as a failure. An `error` member decides the outcome
  // whatever its type and even beside a result; its text is the method name plus the error's
  // message, or the plain word "error" when no message can be read.
  const std::vector<Case> cases = {
      {"result", json{{"result", {{"v", 1}}}}, json{{"v", 1}}, ""},
      {"no result", json::object(), json(nullptr), ""},
      {"empty error", json{{"error", json::object()}}, std::nullopt, "DOM.getDocument: error"},
      {"error message", json{{"error", {{"code", -32000}, {"message", "No node"}}}}, std::nullopt,
       "DOM.getDocument: No node"},
      {"error beats result", json{{"error", {{"message", "bad"}}}, {"result", 1}}, std::nullopt,
       "DOM.getDocument: bad"},
      {"error not an object", json{{"error", "text"}}, std::nullopt, "DOM.getDocument: error"},
  };
  auto c = connect();
  std::vector<std::future<CdpResult>> futures;
  std::vector<json> commands;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    futures.push_back(start(c, std::nullopt, "DOM.getDocument"));
    // Waiting here pairs futures[i] with commands[i]. All the commands use the same method, so the
    // id is the only thing that tells them apart.
    auto cmd = fake_.next_command();
    ASSERT_TRUE(cmd);
    commands.push_back(*cmd);
  }
  // Answer in reverse order, each answer twice: the second copy is dropped.
  for (std::size_t i = cases.size(); i-- > 0;) {
    // The index runs from 5 down to 0, the reverse of the sending order, so an implementation that
    // handed answers out first come, first served would give the callers each other's results.
    json a = cases[i].answer_tail;
    a["id"] = commands[i]["id"];
    fake_.send(a);
    fake_.send(a);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    auto r = futures[i].get();
    if (cases[i].result) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *cases[i].result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CdpError::Kind::Protocol);
      EXPECT_EQ(r.error().text(), cases[i].error);
    }
  }
  // Each answer removes its waiting entry, and the duplicates must not bring one back.
  EXPECT_EQ(c.pending_count(), 0u);
}

// Commands sent together all go out before any answer; each result is its own command's,
// whatever order the answers come in.
TEST_F(CdpTest, CommandsSentTogetherGoOutAtOnce) {
  auto c = connect();
  // The coroutine gets this promise by reference, so it has to outlive the call; waiting on
  // `results` below is what ensures that on the normal path.
  std::promise<std::vector<CdpResult>> done;
  auto results = done.get_future();
  asio::co_spawn(
      runtime_->io(),
      [](CdpConnection conn, std::promise<std::vector<CdpResult>>& d) -> asio::awaitable<void> {
        std::vector<std::pair<std::string, json>> commands = {
            {"A.one", json::object()}, {"B.two", json::object()}, {"C.three", json::object()}};
        d.set_value(co_await send_cdp_commands(conn, "S", std::move(commands)));
      }(c, done),
      asio::detached);
  std::vector<json> sent;
  for (int i = 0; i < 3; ++i) {
    auto cmd = fake_.next_command();  // all three arrive unanswered
    ASSERT_TRUE(cmd);
    sent.push_back(*cmd);
  }
  EXPECT_EQ(sent[0]["method"], "A.one");
  EXPECT_EQ(sent[2]["method"], "C.three");
  // Answered last to first, with a failure in the middle. The results must come back in the order
  // of the commands, and B.two's error must leave its neighbours' results alone.
  fake_.send(json{{"id", sent[2]["id"]}, {"result", {{"n", 3}}}});
  fake_.send(json{{"id", sent[1]["id"]}, {"error", {{"message", "no"}}}});
  fake_.send(json{{"id", sent[0]["id"]}, {"result", {{"n", 1}}}});
  ASSERT_EQ(results.wait_for(10s), std::future_status::ready);
  auto r = results.get();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (json{{"n", 1}}));
  EXPECT_EQ(r[1], std::unexpected(CdpError::protocol("B.two", "no")));
  EXPECT_EQ(r[2], (json{{"n", 3}}));
}

TEST_F(CdpTest, GarbageIsDroppedAndBinaryJsonIsRouted) {
  auto c = connect();
  auto f = start(c, std::nullopt, "A.b");
  auto cmd = fake_.next_command();
  ASSERT_TRUE(cmd);
  // Frames on one connection are read in order, so the valid answer sent last proves that the four
  // before it were read and passed over without ending the connection or resolving the command.
  fake_.send_raw({FakeDevtools::Frame::Text, "this is not json"});
  // Sent as binary because Beast checks text messages for valid UTF-8 and would fail the whole
  // connection on these bytes before the JSON reader saw them. The explicit length makes the
  // string exactly three bytes.
  fake_.send_raw({FakeDevtools::Frame::Binary, std::string("\xff\xfe{", 3)});
  fake_.send_raw({FakeDevtools::Frame::Text, R"({"id":99999,"result":{}})"});  // nobody waits
  fake_.send_raw({FakeDevtools::Frame::Text, R"({"id":-1,"result":{}})"});     // not an answer
  fake_.send_raw(
      {FakeDevtools::Frame::Binary,
       R"({"id":)" + std::to_string((*cmd)["id"].get<int>()) + R"(,"result":{"s":"é\u00e9"}})"});
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().text();
  // The answer holds the letter once as raw UTF-8 and once as a JSON escape; both must decode to
  // the same character.
  EXPECT_EQ((*r)["s"], "éé");
  EXPECT_FALSE(c.is_closed());
}

// One message read on its own: what makes an answer, an event, or nothing to act on.
TEST(CdpMessage, Reading) {
  using Kind = CdpMessage::Kind;
  // The defaults are what read_cdp_message must leave in the fields a message doesn't fill, and
  // every field is compared for each row. A row that names only its kind therefore also demands
  // that nothing else was set.
  struct Case {
    std::string text;
    bool binary;
    Kind kind;
    std::uint64_t id = 0;
    std::optional<std::string> error;
    json result = nullptr;
    std::string method = {};
    std::optional<std::string> session = std::nullopt;
    json params = nullptr;
  };
  // Some rows pin down less obvious rules: an answer's sessionId is not reported, an error leaves
  // the result null even when one was sent, and a sessionId inside `params` stays there and is not
  // taken for the message's own session. A sessionId or method that isn't a string makes the whole
  // message ignored.
  const Case cases[] = {
      {R"({"id":3,"result":{"a":1},"sessionId":"S"})", false, Kind::Answer, 3, std::nullopt, json{{"a", 1}}},
      {R"({"id":4})", false, Kind::Answer, 4},
      {R"({"id":5,"error":{"code":-32000,"message":"No node"},"result":{}})", false, Kind::Answer, 5, "No node"},
      {R"({"id":6,"error":{"code":1}})", false, Kind::Answer, 6, "error"},
      {R"({"id":7,"error":"text"})", false, Kind::Answer, 7, "error"},
      // An id that is no command's number leaves the message to be read as an event.
      {R"({"id":-1,"method":"A.b","sessionId":"S"})", false, Kind::Event, 0, std::nullopt, nullptr, "A.b", "S"},
      {R"({"id":1.5,"result":{}})", false, Kind::Ignored},
      {R"({"method":"Page.loadEventFired","params":{"timestamp":1},"sessionId":"S"})", false, Kind::Event, 0,
       std::nullopt, nullptr, "Page.loadEventFired", "S", json{{"timestamp", 1}}},
      {R"({"method":"Target.detachedFromTarget","params":{"sessionId":"C"}})", false, Kind::Event, 0, std::nullopt,
       nullptr, "Target.detachedFromTarget", std::nullopt, json{{"sessionId", "C"}}},
      {R"({"method":"A.b","sessionId":7})", false, Kind::Ignored},
      {R"({"method":7})", false, Kind::Ignored},
      {R"([{"id":1}])", false, Kind::Ignored},
      {"this is not json", false, Kind::Ignored},
      // A binary frame's bad bytes are replaced; a text frame with them is not read.
      {"{\"method\":\"A.\xff\",\"sessionId\":\"S\"}", true, Kind::Event, 0, std::nullopt, nullptr,
       "A.\xEF\xBF\xBD", "S"},
      {"{\"method\":\"A.\xff\",\"sessionId\":\"S\"}", false, Kind::Ignored},
  };
  for (const auto& c : cases) {
    // Calls the reader directly with no connection, so invalid UTF-8 in a text message can be
    // tried here, which the WebSocket layer would refuse to deliver.
    const CdpMessage m = read_cdp_message(c.text, c.binary);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(m.error, c.error) << c.text;
    EXPECT_EQ(m.result, c.result) << c.text;
    EXPECT_EQ(m.method, c.method) << c.text;
    EXPECT_EQ(m.session, c.session) << c.text;
    EXPECT_EQ(m.params, c.params) << c.text;
  }
}

TEST_F(CdpTest, EventsFollowSessionsAndTheirChildren) {
  auto c = connect();
  // Two queues stand for two pages on one connection, so the test can tell an event that was
  // dropped from one that went to the other page.
  auto q1 = std::make_shared<EventQueue>(c.executor());
  auto q2 = std::make_shared<EventQueue>(c.executor());
  subscribe_session(c, "P1", std::make_shared<EventSink>(q1));
  subscribe_session(c, "P2", std::make_shared<EventSink>(q2));

  // Neither this event nor the next may reach a queue. The check is that X.negative, sent third,
  // is the first event to come out of `q1`.
  fake_.send(json{{"method", "Page.x"}, {"sessionId", "NOROUTE"}, {"params", {}}});
  fake_.send(json{{"method", "Browser.y"}});  // the browser's own: dropped
  fake_.send(json{{"id", -1}, {"method", "X.negative"}, {"sessionId", "P1"}});
  auto e = next_event(*q1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->method, "X.negative");
  // An event sent without `params` arrives with null, not with an empty object.
  EXPECT_TRUE(e->params.is_null());

  // An attach event seen on a routed session adds a route from the new child session to the same
  // queue. C1 hangs off P1 and C2 off C1, so all three feed `q1`, while each event keeps the id of
  // the session it came from.
  fake_.send(json{{"method", "Target.attachedToTarget"},
                  {"sessionId", "P1"},
                  {"params", {{"sessionId", "C1"}, {"targetInfo", json::object()}}}});
  fake_.send(json{{"method", "Target.attachedToTarget"},
                  {"sessionId", "C1"},
                  {"params", {{"sessionId", "C2"}}}});  // a child of the child
  fake_.send(json{{"method", "Child.event"}, {"sessionId", "C2"}, {"params", {{"k", 1}}}});
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto ev = next_event(*q1);
    ASSERT_TRUE(ev);
    seen.push_back(ev->method + "@" + ev->session_id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Target.attachedToTarget@P1",
                                            "Target.attachedToTarget@C1", "Child.event@C2"}));
  // The four routes are P1, P2, C1 and C2.
  EXPECT_EQ(c.route_count(), 4u);

  fake_.send(json{{"method", "Target.detachedFromTarget"},
                  {"sessionId", "C1"},
                  {"params", {{"sessionId", "C2"}}}});
  // The detach event itself is still delivered, on C1; only what C2 sends after it is dropped.
  ASSERT_TRUE(next_event(*q1));
  fake_.send(json{{"method", "Child.after"}, {"sessionId", "C2"}});  // dropped: route gone
  // Serves as a marker: once `q2` has it, the Child.after sent before it has been read as well, so
  // finding `q1` empty really means that event was dropped and not merely late.
  fake_.send(json{{"method", "Own.p2"}, {"sessionId", "P2"}});
  auto p2 = next_event(*q2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->method, "Own.p2");
  EXPECT_FALSE(q1->try_pop());

  // An unknown session is a no-op. P1, P2 and C1 remain, and removing P1 then takes its child C1
  // with it, closes its queue and leaves P2 untouched.
  unsubscribe_session(c, "UNKNOWN");
  EXPECT_EQ(c.route_count(), 3u);
  unsubscribe_session(c, "P1");  // P1 and C1 go together
  EXPECT_EQ(c.route_count(), 1u);
  EXPECT_TRUE(q1->is_closed());
  EXPECT_FALSE(q2->is_closed());
}

// What the browser attaches by itself: one in a page's context joins that page's events, any
// other is released and let go; a detached session fails the commands still waiting on it.
TEST_F(CdpTest, BrowserAttachedTargetsFollowTheirContextAndDetachedSessionsFailTheirCommands) {
  auto c = connect();
  auto q1 = std::make_shared<EventQueue>(c.executor());
  subscribe_session(c, "P1", std::make_shared<EventSink>(q1));
  subscribe_context(c, "CTX1", "P1");
  // The message has no sessionId of its own, only one inside `params`, which is the form for
  // targets the browser attaches by itself. The context id is then the only link to a page.
  auto attached = [](const char* session, const char* context, bool waiting) {
    return json{{"method", "Target.attachedToTarget"},
                {"params",
                 {{"sessionId", session},
                  {"waitingForDebugger", waiting},
                  {"targetInfo", {{"targetId", "T"}, {"browserContextId", context}}}}}};
  };
  fake_.send(attached("S-OWN", "CTX1", false));  // an attach the page asked for: left alone
  fake_.send(attached("W1", "CTX1", true));
  // W1 must be the first event in the queue, which shows that S-OWN, attached with `waiting`
  // false, produced neither an event nor, by the count below, a route.
  auto ev = next_event(*q1);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->method, "Target.attachedToTarget");
  EXPECT_EQ(ev->params["sessionId"], "W1");
  EXPECT_EQ(c.route_count(), 2u);

  // No page subscribed to CTX2, so W2 is first let run, so it doesn't stay paused, and then
  // detached. The route count stays at 2, P1 and W1.
  fake_.send(attached("W2", "CTX2", true));
  auto run = fake_.wait_for_method("Runtime.runIfWaitingForDebugger");
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["sessionId"], "W2");
  auto detach = fake_.wait_for_method("Target.detachFromTarget");
  ASSERT_TRUE(detach);
  EXPECT_EQ((*detach)["params"], (json{{"sessionId", "W2"}}));
  EXPECT_EQ(c.route_count(), 2u);

  // Detached by the browser (no session) and by a parent session: both fail their waiters.
  auto on_w1 = start(c, "W1", "Fetch.enable");
  // P9 has no route. Its command must fail on detach all the same, so waiting commands are found
  // by the session they were sent on and not through the event routes.
  auto on_p9 = start(c, "P9", "Page.enable");
  auto on_p1 = start(c, "P1", "Page.enable");
  auto commands_seen = [&](std::size_t n) {
    for (int i = 0; i < 200 && fake_.all_commands().size() < n; ++i)
      std::this_thread::sleep_for(25ms);
    return fake_.all_commands().size() >= n;
  };
  // Five commands: the two sent to release W2 and the three started just above. Detaching earlier
  // could miss a command that wasn't yet waiting.
  ASSERT_TRUE(commands_seen(5));
  fake_.send(json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "P9"}}}});
  fake_.send(json{{"method", "Target.detachedFromTarget"},
                  {"sessionId", "P1"},
                  {"params", {{"sessionId", "W1"}}}});
  ASSERT_EQ(on_p9.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(on_p9.get(), std::unexpected(CdpError::protocol("Page.enable", "session detached")));
  ASSERT_EQ(on_w1.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(on_w1.get(), std::unexpected(CdpError::protocol("Fetch.enable", "session detached")));
  // The control case: P1 was only the parent that reported the detach, so its own command must
  // still be waiting.
  EXPECT_EQ(on_p1.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(c.route_count(), 1u);
  unsubscribe_session(c, "P1");  // its context goes with it
  fake_.send(attached("W3", "CTX1", true));
  // Two more commands, for seven in all. The detach is the last of them, at index 6, after the one
  // that lets W3 run.
  ASSERT_TRUE(commands_seen(7));
  EXPECT_EQ(fake_.all_commands()[6]["params"], (json{{"sessionId", "W3"}}));
  EXPECT_EQ(c.route_count(), 0u);
}

TEST_F(CdpTest, ClosingFailsWaitingAndLaterCommandsAndEndsEventStreams) {
  for (auto how : {FakeDevtools::Frame::Close, FakeDevtools::Frame::Drop}) {
    SCOPED_TRACE(how == FakeDevtools::Frame::Close ? "close frame" : "dropped socket");
    // A new peer for each round, since one peer serves one connection and ends it once.
    FakeDevtools fake;
    auto conn = block(connect_cdp(fake.url()));
    ASSERT_TRUE(conn);
    connections_.push_back(*conn);
    auto q = std::make_shared<EventQueue>(conn->executor());
    subscribe_session(*conn, "P", std::make_shared<EventSink>(q));
    auto waiting = start(*conn, std::nullopt, "Never.answered");
    // Makes sure the command has reached the peer and is waiting for an answer, so the closing has
    // to fail it there and not while it is being sent.
    ASSERT_TRUE(fake.next_command());
    fake.send_raw({how, ""});
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "browser connection closed");
    EXPECT_TRUE(conn->is_closed());
    // The routes go right after the waiting commands have been failed.
    for (int i = 0; i < 400 && !q->is_closed(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(q->is_closed());
    EXPECT_EQ(conn->route_count(), 0u);
    // Commands sent after the closing must fail at once with the same error, without touching the
    // dead socket and whether the peer said goodbye or just vanished.
    auto later = block(send_cdp_command(*conn, std::nullopt, "Later.one", json::object()));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), CdpError::closed());
  }
}

TEST_F(CdpTest, CommandsRacingTheCloseNeverHang) {
  auto c = connect();
  std::vector<std::future<CdpResult>> futures;
  // The drop is queued after the 101st start, so commands meet the closing at different stages:
  // already written, about to be written, or not yet sent. No responder is set, so none can
  // succeed, and each one has to end with Closed.
  for (int i = 0; i < 200; ++i) {
    futures.push_back(start(c, std::nullopt, "Race.cmd"));
    if (i == 100) fake_.send_raw({FakeDevtools::Frame::Drop, ""});
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CdpError::Kind::Closed);
  }
  EXPECT_EQ(c.pending_count(), 0u);
}

TEST_F(CdpTest, ConnectFailureIsATransportError) {
  // A port that was just free: nobody listens there.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  auto c = block(connect_cdp("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, CdpError::Kind::Transport);
  // Only the prefix is compared, because the rest of the text comes from the system's own error
  // message.
  EXPECT_TRUE(c.error().text().starts_with("browser connection: ")) << c.error().text();
}

TEST_F(CdpTest, ABigMessageArrivesWhole) {
  auto c = connect();
  auto f = start(c, std::nullopt, "Page.captureScreenshot");
  auto cmd = fake_.next_command();
  ASSERT_TRUE(cmd);
  // 20 MiB is above Beast's default limit of 16 MiB for one incoming message, so this passes only
  // if the connection has raised that limit.
  std::string data(20 * 1024 * 1024, 'A');
  fake_.send(answer_ok(*cmd, json{{"data", data}}));
  // 20 MiB through a sanitized WebSocket on a loaded machine can take a while; the bound is
  // only there so a lost answer fails the test before ctest's own limit.
  ASSERT_EQ(f.wait_for(240s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r);
  // get_ref reads the string in place; taking it by value would copy another 20 MiB just to learn
  // its size.
  EXPECT_EQ((*r)["data"].get_ref<const std::string&>().size(), data.size());
  // The room the big answer needed is given back.
  EXPECT_LE(c.read_buffer_capacity(), 1u << 20);
}

// ---------------------------------------------------------------------------------------------
// Page opening and page events against the scripted peer.

class PageOpenTest : public CdpTest {
 protected:
  // Answers every command; the opening's ids come from fixed names.
  void answer_everything(std::string fail_method = "") {
    // With the default empty name nothing fails, as no command has an empty method. The name is
    // captured by value because the responder outlives this call.
    fake_.set_responder([fail_method](const json& cmd) -> std::optional<json> {
      std::string m = cmd["method"];
      if (m == fail_method)
        return json{{"id", cmd["id"]}, {"error", {{"code", -32000}, {"message", "boom"}}}};
      // The three ids come back in the commands that follow, for example CTX in
      // Target.createTarget and S1 as the later commands' sessionId, so the tests can check that
      // the opening passes on what it was given.
      if (m == "Target.createBrowserContext") return answer_ok(cmd, {{"browserContextId", "CTX"}});
      if (m == "Target.createTarget") return answer_ok(cmd, {{"targetId", "T1"}});
      if (m == "Target.attachToTarget") return answer_ok(cmd, {{"sessionId", "S1"}});
      return answer_ok(cmd);
    });
  }
  OpResult<Page> open(Viewport v = {1280, 800}) {
    // Opens a fresh connection to the peer, so it can be called once per test. `a.test` is the
    // only allowed host, which the request tests rely on.
    return block(open_page(connect(), v, {"a.test"}, run_));
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& c : fake_.all_commands()) out.push_back(c["method"]);
    return out;
  }
  // Shared with the opened page, so the tests can read here what the page did to its run: the
  // reason it ended and the hosts it blocked.
  std::shared_ptr<RunControl> run_ = RunControl::create(ql_core::Duration{60, 0});
};

TEST_F(PageOpenTest, OpeningSendsItsCommandsInOrder) {
  answer_everything();
  auto page = open();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->session_id, "S1");
  EXPECT_EQ(page->target_id, "T1");
  EXPECT_EQ(page->browser_context_id, "CTX");
  EXPECT_EQ(
      methods(),
      (std::vector<std::string>{
          "Target.createBrowserContext", "Target.createTarget", "Target.attachToTarget",
          "Page.enable", "Page.setLifecycleEventsEnabled", "DOM.enable", "Accessibility.enable",
          "Network.enable", "Emulation.setDeviceMetricsOverride", "Page.addScriptToEvaluateOnNewDocument",
          "Fetch.enable", "Target.setAutoAttach"}));
  // Entry i holds the command with id i + 1, so raw[7] is id 8. Creating the target is addressed
  // to the browser and has no sessionId; the page's commands carry S1.
  auto raw = fake_.raw_texts();
  EXPECT_EQ(
      raw[1],
      R"({"id":2,"method":"Target.createTarget","params":{"browserContextId":"CTX","height":800,"url":"about:blank","width":1280}})");
  // The network's events, without the bodies the protocol could keep for reading.
  EXPECT_EQ(
      raw[7],
      R"({"id":8,"method":"Network.enable","params":{"maxResourceBufferSize":0,"maxTotalBufferSize":0},"sessionId":"S1"})");
  EXPECT_EQ(
      raw[8],
      R"({"id":9,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":800,"mobile":false,"width":1280},"sessionId":"S1"})");
  // The press watch, in a world of ours, for every document the page navigates to.
  EXPECT_EQ(json::parse(raw[9])["params"],
            (json{{"source", press_watch_script()},
                  {"worldName", std::string(press_watch_world())}}));
  EXPECT_EQ(
      raw[10],
      R"({"id":11,"method":"Fetch.enable","params":{"handleAuthRequests":true,"patterns":[{"requestStage":"Request","urlPattern":"*"}]},"sessionId":"S1"})");
  page->events.stop();
}

TEST_F(PageOpenTest, AFailedOpeningReportsTheCommandAndClosesWhatItMade) {
  // Fetch.enable comes late in the opening, when the context, the target and the session already
  // exist, so there is something to clean up.
  answer_everything("Fetch.enable");
  auto page = open();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), OpError::error("browser: Fetch.enable: boom"));
  // The closing commands may arrive after open() has returned, so they are awaited. Finding
  // Target.closeTarget in the log once the disposal has been seen also shows that the target is
  // closed before its context, and exactly once.
  auto close = fake_.wait_for_method("Target.disposeBrowserContext");
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["params"], json({{"browserContextId", "CTX"}}));
  auto m = methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Target.closeTarget"), 1);
}

TEST_F(PageOpenTest, AnAbandonedOpeningClosesWhatItMade) {
  // The target is never answered: the caller gives up while the opening waits for it.
  fake_.set_responder([](const json& cmd) -> std::optional<json> {
    if (cmd["method"] == "Target.createBrowserContext")
      return answer_ok(cmd, {{"browserContextId", "CTX"}});
    if (cmd["method"] == "Target.createTarget") return std::nullopt;
    return answer_ok(cmd);
  });
  auto c = connect();
  // After 300 ms the caller stops waiting while the opening is still held up on
  // Target.createTarget, whose answer the responder withholds.
  auto r = block(ql_core::with_timeout(open_page(c, {800, 600}, {}, run_), 300ms));
  EXPECT_FALSE(r);
  auto target = fake_.wait_for_method("Target.createTarget");
  ASSERT_TRUE(target);
  // The answer arrives after the caller has gone. Its target id is known only from this answer, so
  // the clean-up has to keep waiting for it, or the target would be left open in the browser.
  fake_.send(answer_ok(*target, {{"targetId", "LATE"}}));
  auto closed = fake_.wait_for_method("Target.closeTarget");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["params"]["targetId"], "LATE");
  EXPECT_TRUE(fake_.wait_for_method("Target.disposeBrowserContext"));
}

// A renderer that dies during the set-up never answers it: the opening fails at once, closes
// the target and the context, and leaves the run to its caller.
TEST_F(PageOpenTest, ACrashDuringTheSetUpFailsTheOpeningAtOnce) {
  fake_.set_responder([this](const json& cmd) -> std::optional<json> {
    std::string m = cmd["method"];
    if (m == "Target.createBrowserContext") return answer_ok(cmd, {{"browserContextId", "CTX"}});
    if (m == "Target.createTarget") return answer_ok(cmd, {{"targetId", "T1"}});
    if (m == "Target.attachToTarget") return answer_ok(cmd, {{"sessionId", "S1"}});
    if (m == "DOM.enable") {
      // Called from the responder with the peer's mutex held, which is fine because send() only
      // uses the output queue. DOM.enable is then left unanswered, so only this event can end the
      // opening's wait.
      fake_.send(json{{"method", "Inspector.targetCrashed"}, {"sessionId", "S1"}, {"params", json::object()}});
      return std::nullopt;
    }
    return answer_ok(cmd);
  });
  // Two layers of result: the outer one is empty if the 20 s ran out, the inner one is the
  // opening's own outcome. The first check fails on a hang and the second on an opening that
  // wrongly succeeded.
  auto page = block(ql_core::with_timeout(open_page(connect(), {800, 600}, {"a.test"}, run_), 20s));
  ASSERT_TRUE(page) << "the opening waits for a dead page";
  ASSERT_FALSE(*page);
  EXPECT_EQ(page->error(), OpError::error("browser: the page crashed"));
  auto close = fake_.wait_for_method("Target.disposeBrowserContext");
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["params"], json({{"browserContextId", "CTX"}}));
  auto m = methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Target.closeTarget"), 1);
  // A crash while opening is only reported to the caller. The same crash on an opened page ends
  // the run, which the next test checks.
  EXPECT_FALSE(run_->end_reason());
}

TEST_F(PageOpenTest, PageEventsDriveStateRunAndAnswers) {
  answer_everything();
  auto page = open();
  ASSERT_TRUE(page);
  auto& st = *page->state;
  auto event = [&](const std::string& session, const std::string& method, json params) {
    fake_.send(json{{"method", method}, {"sessionId", session}, {"params", std::move(params)}});
  };
  // The number of marker dialogs sent so far on each session; settle() compares it with the number
  // of answers seen there.
  std::map<std::string, int> markers;
  auto settle = [&](const std::string& session = "S1") {
    // A dialog answer is a round trip through the event task: once it arrives, every event
    // sent before it has been handled.
    const int n = ++markers[session];
    event(session, "Page.javascriptDialogOpening", {{"message", "m" + std::to_string(n)}});
    for (int i = 0; i < 400; ++i) {
      int answers = 0;
      for (auto& c : fake_.all_commands())
        answers += c["method"] == "Page.handleJavaScriptDialog" && c["sessionId"] == session;
      if (answers >= n) return;
      std::this_thread::sleep_for(25ms);
    }
    // Inside a lambda FAIL() leaves only the lambda: the test is marked as failed but goes on.
    FAIL() << "event task did not answer";
  };

  // Three events that must change nothing: another frame's load, a loading event with no frame,
  // and a method name with the wrong letter case. The page's own frame id is its target id, T1.
  event("S1", "Page.lifecycleEvent", {{"frameId", "OTHER"}, {"name", "load"}});
  event("S1", "Page.frameStartedLoading", json::object());                    // no frameId
  event("S1", "Page.lifecycleevent", {{"frameId", "T1"}, {"name", "init"}});  // wrong case
  settle();
  EXPECT_EQ(st.loads.value(), 0u);
  EXPECT_FALSE(st.loading);

  event("S1", "Page.lifecycleEvent", {{"frameId", "T1"}, {"name", "init"}});
  settle();
  EXPECT_TRUE(st.loading);
  event("S1", "Page.lifecycleEvent", {{"frameId", "T1"}, {"name", "DOMContentLoaded"}});
  event("S1", "Page.lifecycleEvent", {{"frameId", "T1"}, {"name", "load"}});
  event("S1", "Page.loadEventFired", json::object());
  settle();
  EXPECT_FALSE(st.loading);
  // The counter was 0 before the init event and is 2 now. The test fixes only this total, not
  // which of the events raised it.
  EXPECT_EQ(st.loads.value(), 2u);

  // Child targets: one without a session id starts nothing; one with it gets its set-up,
  // and its own events (a dialog, a paused request, a crash) come to this page.
  event("S1", "Target.attachedToTarget", {{"sessionId", 5}});
  event("S1", "Target.attachedToTarget", {{"sessionId", "CH"}});
  // The child has to be set up before its events are sent, so that they find a route to this page.
  auto run_child = fake_.wait_for_method("Runtime.runIfWaitingForDebugger");
  ASSERT_TRUE(run_child);
  EXPECT_EQ((*run_child)["sessionId"], "CH");
  event("CH", "Page.javascriptDialogOpening", {{"message", "child"}});
  event("CH", "Fetch.requestPaused",
        {{"requestId", "R1"},
         {"request", {{"url", "http://b.test/x.png"}}},
         {"frameId", "F2"},
         {"resourceType", "Image"}});
  // The allowed host is `a.test` without a port; the request goes to port 8080 and must still be
  // let through, so the port takes no part in the match.
  event("S1", "Fetch.requestPaused",
        {{"requestId", "R2"},
         {"request", {{"url", "http://a.test:8080/ok"}}},
         {"frameId", "T1"},
         {"resourceType", "Document"}});
  // A paused request with no requestId still gets an answer, with a null id, and its host is
  // checked like any other.
  event("S1", "Fetch.requestPaused", {{"request", {{"url", "http://b.test/y.png"}}}});
  // A child's renderer going, or another target's, leaves the page; its own ends the run.
  event("CH", "Inspector.targetCrashed", json::object());
  event("S1", "Target.targetCrashed", {{"targetId", "CT"}});
  settle();
  EXPECT_FALSE(run_->end_reason()) << run_->end_reason()->message;
  event("S1", "Inspector.targetCrashed", json::object());
  // The page's own session answers nothing more: its commands fail at once.
  settle("CH");
  EXPECT_EQ(block(page_command(*page, "Runtime.evaluate", json::object())).error(),
            OpError::error("browser: Runtime.evaluate: the page crashed"));
  // The answers are detached tasks: wait until the three requests and the child's two dialogs
  // have been answered.
  for (int i = 0; i < 400; ++i) {
    // Five answers are expected: three requests and two dialogs on CH, one sent above and one from
    // settle("CH"). The S1 dialogs are left out, since their number depends on how often settle()
    // ran.
    int answers = 0;
    for (auto& c : fake_.all_commands()) {
      std::string m = c["method"];
      answers += m == "Fetch.continueRequest" || m == "Fetch.failRequest" ||
                 (m == "Page.handleJavaScriptDialog" && c["sessionId"] == "CH");
    }
    if (answers >= 5) break;
    std::this_thread::sleep_for(25ms);
  }

  std::vector<json> fetch, dialogs_on_child;
  int child_setups = 0;
  for (auto& c : fake_.all_commands()) {
    std::string m = c["method"];
    if (m.starts_with("Fetch.") && m != "Fetch.enable") fetch.push_back(c);
    if (m == "Page.handleJavaScriptDialog" && c["sessionId"] == "CH") dialogs_on_child.push_back(c);
    if (m == "Fetch.enable" && c["sessionId"] == "CH") ++child_setups;
  }
  // One set-up for two attach events: the one whose sessionId was the number 5 started nothing.
  EXPECT_EQ(child_setups, 1);
  ASSERT_EQ(dialogs_on_child.size(), 2u);
  EXPECT_EQ(dialogs_on_child[0]["params"], json({{"accept", true}}));
  ASSERT_EQ(fetch.size(), 3u);
  // The answers may arrive in any order, so they are sorted by id. In dumped form "R1" and "R2"
  // begin with a quotation mark, which sorts before the `n` of null, so the request without an id
  // ends up last.
  std::sort(fetch.begin(), fetch.end(), [](const json& a, const json& b) {
    return a["params"]["requestId"].dump() < b["params"]["requestId"].dump();
  });
  EXPECT_EQ(fetch[0]["params"], json({{"requestId", "R1"}, {"errorReason", "BlockedByClient"}}));
  EXPECT_EQ(fetch[0]["method"], "Fetch.failRequest");
  EXPECT_EQ(fetch[0]["sessionId"], "CH");
  EXPECT_EQ(fetch[1]["method"], "Fetch.continueRequest");
  EXPECT_EQ(fetch[1]["params"], json({{"requestId", "R2"}}));
  EXPECT_TRUE(fetch[2]["params"]["requestId"].is_null());

  // Two requests to b.test were blocked, yet the host is listed once.
  EXPECT_EQ(run_->blocked_hosts(), std::vector<std::string>{"b.test"});
  auto reason = run_->end_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message, "the page crashed");
  EXPECT_EQ(reason->result, ql_core::RunResult::Error);
  EXPECT_FALSE(reason->line);
  page->events.stop();
}

TEST_F(PageOpenTest, PageScriptsReadTheirAnswers) {
  answer_everything();
  auto page = open();
  ASSERT_TRUE(page);
  struct Case {
    const char* name;
    json answer;
    OpResult<json> expected;
  };
  // Exception details win over a result. The message is the first line of the exception's
  // description, cut before "\n" or "\r\n"; without a description it is `text`, and without either
  // the word "exception". An empty description counts as present and gives an empty message, with
  // no fallback.
  const std::vector<Case> cases = {
      {"value", {{"result", {{"type", "number"}, {"value", 2}}}}, json(2)},
      {"undefined", {{"result", {{"type", "undefined"}}}}, json(nullptr)},
      {"two-line description",
       {{"result", json::object()},
        {"exceptionDetails",
         {{"text", "Uncaught"},
          {"exception", {{"description", "Error: boom\n    at <anonymous>:1:7"}}}}}},
       op_error("page script: Error: boom")},
      {"text only",
       {{"exceptionDetails", {{"text", "Uncaught"}}}},
       op_error("page script: Uncaught")},
      {"nothing", {{"exceptionDetails", json::object()}}, op_error("page script: exception")},
      {"crlf",
       {{"exceptionDetails", {{"exception", {{"description", "E: x\r\nstack"}}}}}},
       op_error("page script: E: x")},
      {"empty",
       {{"exceptionDetails", {{"exception", {{"description", ""}}}}}},
       op_error("page script: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(script_answer_value(c.answer), c.expected);
  }

  // Replaces the opening's responder: evaluation now yields a number where page_url() needs a
  // string, and other commands get a plain string value.
  fake_.set_responder([](const json& cmd) -> std::optional<json> {
    if (cmd["method"] == "Runtime.evaluate") return answer_ok(cmd, {{"result", {{"value", 42}}}});
    return answer_ok(cmd, {{"result", {{"value", "ok"}}}});
  });
  auto url = block(page_url(*page));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");  // a number is not an address
  auto v = block(call_function_on(*page, "OBJ", "function(){}", {}));
  ASSERT_TRUE(v);
  auto w = block(call_function_on(*page, "OBJ", "function(a,b){}", {"abc", 3}));
  ASSERT_TRUE(w);
  auto cmds = fake_.all_commands();
  // The last three commands are the evaluation and the two calls, counted from the end because the
  // opening's commands come before them in the log.
  auto call1 = cmds[cmds.size() - 2], call2 = cmds.back();
  EXPECT_EQ(call1["params"]["arguments"], json::array());
  // Each argument is wrapped in its own object with a `value` member, in the order given; no
  // arguments at all still send an empty array.
  EXPECT_EQ(call2["params"]["arguments"], json::parse(R"([{"value":"abc"},{"value":3}])"));
  EXPECT_EQ(call2["params"]["returnByValue"], true);
  EXPECT_EQ(call2["params"]["awaitPromise"], true);
  EXPECT_EQ(call2["params"]["objectId"], "OBJ");
  auto eval = cmds[cmds.size() - 3];
  EXPECT_EQ(
      eval["params"],
      json::parse(R"({"awaitPromise":true,"expression":"location.href","returnByValue":true})"));
  EXPECT_EQ(eval["sessionId"], "S1");

  fake_.send_raw({FakeDevtools::Frame::Drop, ""});
  for (int i = 0; i < 200 && !page->connection.is_closed(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(block(evaluate(*page, "1")), op_error("browser: browser connection closed"));
  // A lost connection comes back from page_url() as an error, unlike the unusable answer above,
  // which gave an empty address.
  EXPECT_EQ(block(page_url(*page)), op_error("browser: browser connection closed"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The page operations' exact DevTools parameters, recorded by the scripted peer.

class PageOpsWireTest : public CdpTest {
 protected:
  Page page() {
    fake_.set_responder([](const json& cmd) -> std::optional<json> {
      std::string m = cmd["method"];
      if (m == "Page.captureScreenshot") return answer_ok(cmd, {{"data", "iVBORw=="}});
      // The first entry has only two numbers and has to be skipped. The second is a 10 by 20
      // rectangle with its centre at (5, 10); the third is also valid and would give (55, 55), so
      // the result shows which one was used.
      if (m == "DOM.getContentQuads")
        return answer_ok(cmd, {{"quads", json::array({json::array({1, 2}),
                                                      json::array({0, 0, 10, 0, 10, 20, 0, 20}),
                                                      json::array({50, 50, 60, 50, 60, 60, 50, 60})})}});
      return answer_ok(cmd);
    });
    // The page is put together by hand and not through open_page(), so no opening commands are
    // sent and the first command in the log, id 1, is the operation under test.
    Page p;
    p.session_id = "S1";
    p.target_id = "T1";
    p.browser_context_id = "CTX";
    p.connection = connect();
    p.state = std::make_shared<PageState>();
    p.allow_hosts = std::make_shared<const std::vector<std::string>>();
    p.run = RunControl::create(ql_core::Duration{60, 0});
    return p;
  }
  // The commands sent on the page's session, as method and parameters.
  std::vector<std::pair<std::string, json>> sent() {
    std::vector<std::pair<std::string, json>> out;
    for (auto& c : fake_.all_commands()) out.emplace_back(c["method"], c["params"]);
    return out;
  }
};

TEST_F(PageOpsWireTest, MouseKeysAndScreenshots) {
  auto p = page();
  BrowserPage ops(p);
  // A click count of 0 still clicks once: move, press, release. A count of 2 moves once and then
  // sends two press and release pairs numbered 1 and 2, so the two calls make 3 + 5 = 8 commands.
  ASSERT_TRUE(block(ops.click_at(5, 6.5, 0)));
  ASSERT_TRUE(block(ops.click_at(1, 1, 2)));
  // Without a count this is a plain move, with button "none" and no clickCount key at all; with
  // one it is a press or release of the left button.
  auto mouse = [](const char* type, double x, double y, std::optional<int> count) {
    json j = {{"type", type}, {"x", x}, {"y", y}, {"button", count ? "left" : "none"}};
    if (count) j["clickCount"] = *count;
    return std::pair<std::string, json>{"Input.dispatchMouseEvent", j};
  };
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, json>>{
                        mouse("mouseMoved", 5, 6.5, {}), mouse("mousePressed", 5, 6.5, 1),
                        mouse("mouseReleased", 5, 6.5, 1), mouse("mouseMoved", 1, 1, {}),
                        mouse("mousePressed", 1, 1, 1), mouse("mouseReleased", 1, 1, 1),
                        mouse("mousePressed", 1, 1, 2), mouse("mouseReleased", 1, 1, 2)}));
  // The move carries no clickCount, on the wire too.
  EXPECT_EQ(fake_.raw_texts()[0],
            R"({"id":1,"method":"Input.dispatchMouseEvent","params":{"button":"none","type":"mouseMoved","x":5.0,"y":6.5},"sessionId":"S1"})");

  // sent() returns the whole log, so each part of the test remembers where it started and looks at
  // its commands from there.
  std::size_t before = sent().size();
  ASSERT_TRUE(block(ops.drag_mouse(Point{0, 0}, Point{100, 50})));
  auto all = sent();
  // Thirteen commands: one before the press, the press, ten moves and the release. Move k goes to
  // (10k, 5k), a tenth of the way at a time, so the first is at (10, 5) and the tenth lands on the
  // target (100, 50) before the button is let go.
  ASSERT_EQ(all.size() - before, 13u);
  EXPECT_EQ(all[before + 1], mouse("mousePressed", 0, 0, 1));
  EXPECT_EQ(all[before + 2], mouse("mouseMoved", 10, 5, {}));
  EXPECT_EQ(all[before + 11], mouse("mouseMoved", 100, 50, {}));
  EXPECT_EQ(all[before + 12], mouse("mouseReleased", 100, 50, 1));

  before = sent().size();
  ASSERT_TRUE(block(ops.send_key_chord(*parse_key("Enter"))));
  ASSERT_TRUE(block(ops.send_key_chord(*parse_key("Control+a"))));
  ASSERT_TRUE(block(ops.insert_text("a\nb")));
  all = sent();
  // A key that types something is sent as keyDown with its text. Control+a types nothing, so it
  // goes as rawKeyDown without text. Each chord takes two commands, which puts the inserted text
  // at offset 4.
  EXPECT_EQ(all[before].second, json::parse(R"({"code":"Enter","key":"Enter","modifiers":0,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})"));
  EXPECT_EQ(all[before + 1].second, json::parse(R"({"code":"Enter","key":"Enter","modifiers":0,"type":"keyUp","windowsVirtualKeyCode":13})"));
  EXPECT_EQ(all[before + 2].second, json::parse(R"({"code":"KeyA","key":"a","modifiers":2,"type":"rawKeyDown","windowsVirtualKeyCode":65})"));
  // The line break stays inside the one Input.insertText command; the text is not split or turned
  // into an Enter key.
  EXPECT_EQ(all[before + 4], (std::pair<std::string, json>{"Input.insertText", {{"text", "a\nb"}}}));

  before = sent().size();
  auto png = block(ops.capture_screenshot(ImageFormat::png()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  auto jpeg = block(ops.capture_screenshot(ImageFormat::jpeg(60)));
  ASSERT_TRUE(jpeg);
  all = sent();
  // `quality` is sent for JPEG only; the PNG request leaves the key out altogether.
  EXPECT_EQ(all[before].second, json::parse(R"({"format":"png"})"));
  EXPECT_EQ(all[before + 1].second, json::parse(R"({"format":"jpeg","quality":60})"));

  // The first quad of eight numbers; its corners' mean.
  auto centre = block(ops.element_center(PageElement{"obj", true}));
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, (Point{5, 10}));
  // No usable quad gives nullopt, not the point (0, 0). The tilted quad below is averaged over its
  // corners: x is (0 + 10 + 12 + 2) / 4 = 6 and y is (0 + 2 + 12 + 10) / 4 = 6.
  EXPECT_EQ(first_quad_center(json{{"quads", json::array()}}), std::nullopt);
  EXPECT_EQ(first_quad_center(json::parse(R"({"quads":[[0,0,10,2,12,12,2,10]]})")), (Point{6, 6}));
}
