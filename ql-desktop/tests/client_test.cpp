// The desktop client against scripted workers: the test plays the worker on the pipes it
// hands to `connect`, or is a small script that `start` runs.
#include "ql_desktop/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ql_core/log.h"
#include "ql_core/runtime.h"

namespace {

using namespace ql_desktop;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The doubled backslash is JSON's escape, so the user reads back as PC\ann. `greet` parses this
// text, and `write_script` sets it between single quotes in a shell script, so it must hold no
// single quote.
const char* kHello = R"({"protocol":1,"version":"1.0","session":3,"user":"PC\\ann","interactive":true,)"
                     R"("screen":{"x":0,"y":0,"width":800,"height":600}})";

// Counts how often the client ended its worker.
struct TestProcess : WorkerProcess {
  // The count is shared with the test because the client owns this object, and the test reads the
  // count after the object is gone.
  explicit TestProcess(std::shared_ptr<std::atomic<int>> ended) : ended_(std::move(ended)) {}
  // The destructor is the counting point: however the client lets go of its process, by a failed
  // greeting or by its own end, the count rises by one.
  ~TestProcess() override { ++*ended_; }
  std::shared_ptr<std::atomic<int>> ended_;
};

// The worker's side of the three pipes.
class Peer {
 public:
  // `pipe2` puts the read end at index 0 and the write end at index 1. Requests flow from client
  // to worker, so the peer keeps in[0] and the client gets in[1]; for answers and log lines it is
  // the other way round. O_CLOEXEC keeps the ends out of programs the process starts, where a
  // stray copy of a write end would hold off the end of input.
  Peer() {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    requests_.reset(in[0]);
    client_input.reset(in[1]);
    client_output.reset(out[0]);
    answers_.reset(out[1]);
    client_error.reset(err[0]);
    log_.reset(err[1]);
  }

  // The next request line; "" when none came in time or the input ended.
  std::string request(std::chrono::milliseconds within = 20s) {
    // The deadline is fixed once, so a line that arrives in pieces does not stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // The buffer is looked at before the pipe: one read can bring two requests, and the second
      // must be handed out by the next call without waiting for more bytes.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // The cast rounds towards zero, so less than a millisecond left counts as time up.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{requests_.get(), POLLIN, 0};
      // A timeout and an interrupted wait both go round again, where the time left is worked out
      // afresh and ends the loop when it is used up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(requests_.get(), chunk, sizeof chunk);
      // At the end of input a line without its newline is dropped, not returned.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The id of the next request, after checking its operation.
  std::uint64_t expect(std::string_view op) {
    // Parsing runs without exceptions, so an empty or broken line gives a value that is not an
    // object. The object test must come first in both places, as looking up a key in such a value
    // would throw. On failure the line is shown and the id is 0.
    auto line = request();
    auto j = json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["op"] == op) << line;
    return j.is_object() && j["id"].is_number() ? j["id"].get<std::uint64_t>() : 0;
  }
  // A pipe may take just part of the text, so the rest is offered again until nothing is left, and
  // the call blocks while the pipe is full. The assertion also leaves the loop: a result of -1
  // turned into a size would be a huge count to remove.
  void write(std::string_view text, const ql_core::UniqueFd& fd) {
    while (!text.empty()) {
      const auto n = ::write(fd.get(), text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void answer(std::string_view line) { write(line, answers_); }
  void log(std::string_view line) { write(line, log_); }
  // The hello is read before it is answered, and its own id is sent back. Another `protocol`
  // replaces that one member and leaves the rest of the greeting valid, so a refusal can be due to
  // the number alone.
  void greet(std::uint32_t protocol = 1) {
    const auto id = expect("hello");
    auto hello = json::parse(kHello);
    hello["protocol"] = protocol;
    answer(json{{"id", id}, {"ok", hello}}.dump() + "\n");
  }
  // The worker exits: its ends close.
  void exit() {
    // Closing the two write ends gives the client the end of its answers and log. Closing the read
    // end makes its later requests fail instead of sitting unread in the pipe.
    answers_.reset();
    log_.reset();
    requests_.reset();
  }

  // `ClientTest::connect` moves these out, so a peer serves one connection, and afterwards the
  // client is the sole holder of its ends.
  ql_core::UniqueFd client_input, client_output, client_error;

 private:
  ql_core::UniqueFd requests_, answers_, log_;
  // Holds bytes read beyond the last line handed out, kept between calls of `request`.
  std::string buffer_;
};

// Client coroutines run on the runtime's threads while the test's own thread plays the worker and
// blocks on futures. The log is captured in a string so that tests can check what was written and
// what was kept out.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    ql_core::install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)}, spdlog::level::info);
  }
  // The sink refers to `log_`, a member of this fixture, so it must not stay installed once the
  // fixture is destroyed.
  void TearDown() override { ql_core::install_log_sinks({}, spdlog::level::info); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    // The operation starts on the runtime at once, and an exception in it comes out of the
    // future's `get`. Unlike a future from std::async, this one does not wait when it is dropped,
    // which lets a test abandon a request that has no answer yet.
    return asio::co_spawn(runtime_->io(), std::move(op), asio::use_future);
  }
  // Connects over the peer's pipes while the test greets (or not) as the worker.
  std::future<DesktopResult<std::shared_ptr<DesktopClient>>> connect(Peer& peer, ClientOptions options = {}) {
    // The result does not come until the hello is answered, refused or timed out, so the test must
    // act as the worker before it calls `get`.
    return spawn(DesktopClient::connect(std::move(peer.client_input), std::move(peer.client_output),
                                        std::move(peer.client_error), std::make_unique<TestProcess>(ended_), options));
  }
  // The order matters: `greet` waits for a hello that exists once connecting has begun, and `get`
  // would wait for a greeting not yet sent. The hello uses id 1, so the first request of a test
  // has id 2.
  std::shared_ptr<DesktopClient> ready(Peer& peer) {
    auto pending = connect(peer);
    peer.greet();
    auto client = pending.get();
    EXPECT_TRUE(client) << client.error().display();
    return client ? *client : nullptr;
  }
  std::future<DesktopResult<json>> request(const std::shared_ptr<DesktopClient>& client, Op op) {
    // Client and operation are passed as parameters, not captured. Parameters are kept in the
    // coroutine's frame, while captures would live in the lambda object, which is gone at the end
    // of this statement with the coroutine still running.
    return spawn([](std::shared_ptr<DesktopClient> c, Op o) -> asio::awaitable<DesktopResult<json>> {
      co_return co_await c->request(std::move(o));
    }(client, std::move(op)));
  }
  std::string logged() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    return log_.str();
  }

  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
  std::ostringstream log_;
  // Declared last and so destroyed first: the runtime goes before the log stream and the counter
  // that its threads may still use.
  std::unique_ptr<ql_core::Runtime> runtime_;
};

// Takes no parameters, so it stands in wherever a test needs some request and its kind does not
// matter.
const Op kWindows{Op::Windows{}};

TEST_F(ClientTest, GreetsThenNumbersRequestsAndMatchesAnswersInAnyOrder) {
  Peer peer;
  auto client = ready(peer);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->worker_hello().user, "PC\\ann");
  EXPECT_EQ(client->worker_hello().session, 3u);
  EXPECT_TRUE(client->is_alive());

  // The first request is read off the pipe before the second is made. With two runtime threads,
  // that is what settles which of them gets id 2 and which id 3.
  auto first = request(client, Op{Op::Open{"notes", "journey j"}});
  EXPECT_EQ(peer.request(), R"({"id":2,"op":"open","app":"notes","context":"journey j"})");
  auto second = request(client, kWindows);
  EXPECT_EQ(peer.expect("windows"), 3u);
  // Answered the other way round, among answers for nobody (id 0, an unknown id), one line
  // that is not an answer, an empty one and one ended by CRLF.
  peer.answer("{\"id\":0,\"err\":{\"kind\":\"error\",\"message\":\"unreadable request: x\"}}\n"
              "{\"id\":99,\"ok\":1}\n"
              "garbage with a secret\n"
              "\n"
              "{\"id\":3,\"ok\":[]}\r\n"
              "{\"id\":2,\"ok\":true,\"err\":{\"kind\":\"fail\",\"message\":\"m\"}}\n");
  auto w = second.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, json::array());
  // This answer carries both ok and err, and err wins: the request fails although ok is true.
  auto o = first.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), DesktopError::failed(Failure{FailureKind::Fail, "m"}));
  EXPECT_EQ(o.error().display(), "m");
  EXPECT_EQ(client->unanswered(), 0u);

  const auto log = logged();
  // The unreadable line leaves a notice in the log, but its text must not appear there, since an
  // answer may hold private content.
  EXPECT_THAT(log, HasSubstr("desktop worker: unreadable answer: "));
  EXPECT_THAT(log, Not(HasSubstr("garbage")));
  EXPECT_THAT(log, Not(HasSubstr("\"id\":99")));  // not the bare 99 a time stamp can hold
  EXPECT_THAT(log, Not(HasSubstr("unreadable request")));
  EXPECT_THAT(log, Not(HasSubstr("\"op\"")));  // request lines are never logged
  // The count is read straight after the reset, so letting go of the client must end the worker
  // before the call returns.
  client.reset();
  EXPECT_EQ(*ended_, 1);
}

TEST_F(ClientTest, TypedCallsReadTheirRecords) {
  Peer peer;
  auto client = ready(peer);
  ASSERT_TRUE(client);
  struct Case {
    // An empty text drops the comma as well, so for id 4 the line is {"id":4}, while "ok":null
    // gives {"id":3,"ok":null}. A windows call must refuse both, because null is not a list of
    // windows.
    const char* ok;  // the answer's members after the id
    bool reads;
  };
  const Case cases[] = {
      {R"("ok":[{"title":"Notes","process_id":7,"process":"C:\\n.exe","bounds":{"x":0,"y":0,"width":1,"height":1}}])", true},
      {R"("ok":null)", false},
      {"", false},  // no ok: null
      {R"("ok":{"title":"Notes"})", false},
  };
  for (const auto& c : cases) {
    auto windows = spawn([](std::shared_ptr<DesktopClient> cl) { return cl->windows(); }(client));
    const auto id = peer.expect("windows");
    peer.answer(fmt::format("{{\"id\":{}{}{}}}\n", id, *c.ok ? "," : "", c.ok));
    auto got = windows.get();
    EXPECT_EQ(got.has_value(), c.reads) << c.ok;
    if (got) EXPECT_EQ(got->at(0).process_id, 7u);
    else EXPECT_THAT(got.error().display(), HasSubstr("desktop worker: unexpected answer: ")) << c.ok;
  }
  // An answer without ok is null to a plain request.
  auto plain = request(client, Op{Op::Close{}});
  // The request is read while the answer's text is being built, so the answer cannot go out before
  // its request exists.
  peer.answer(fmt::format("{{\"id\":{}}}\n", peer.expect("close")));
  auto value = plain.get();
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
}

TEST_F(ClientTest, RefusesAWorkerThatFailsTheGreeting) {
  struct Case {
    std::function<void(Peer&)> worker;
    std::string error;
    // Long by default, so that a slow machine does not turn another failure into a timeout. The
    // silent worker alone shortens it, to 300 ms, because it has to wait it out.
    std::chrono::milliseconds hello_timeout = 20s;
  };
  // The worker answers only once it has read the hello: an answer before the request exists
  // is for nobody.
  const Case cases[] = {
      {[](Peer& p) { p.greet(2); }, "desktop worker: the worker speaks protocol 2, this binary 1"},
      {[](Peer& p) { (void)p.request(); }, "desktop worker: the worker did not answer", 300ms},
      {[](Peer& p) {
         (void)p.request();
         p.exit();
       },
       "desktop worker: the worker has stopped"},
      {[](Peer& p) {
         (void)p.request();
         p.answer("{\"id\":1,\"err\":{\"kind\":\"error\",\"message\":\"no desktop\"}}\n");
       },
       "no desktop"},
      {[](Peer& p) {
         (void)p.request();
         p.answer("{\"id\":1,\"ok\":{\"protocol\":1}}\n");
       },
       "desktop worker: unexpected answer: "},
  };
  for (const auto& c : cases) {
    Peer peer;
    // The counter runs on through all the cases of the test, so each case compares with its value
    // beforehand.
    const int before = *ended_;
    auto client = connect(peer, {.hello_timeout = c.hello_timeout});
    c.worker(peer);
    auto got = client.get();
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().display(), HasSubstr(c.error));
    // Read right after the result arrives, so a failed connect must have ended its worker by the
    // time it reports the error.
    EXPECT_EQ(*ended_, before + 1) << c.error;  // the worker is ended
  }
}

TEST_F(ClientTest, AWorkerThatStopsReleasesEveryWaitingRequest) {
  Peer peer;
  auto client = ready(peer);
  ASSERT_TRUE(client);
  auto a = request(client, kWindows);
  auto b = request(client, Op{Op::Close{}});
  (void)peer.request();
  (void)peer.request();
  // Both requests have been read from the pipe by now, so both are waiting for answers when the
  // worker goes.
  peer.exit();
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DesktopError::worker(kWorkerStopped));
  }
  EXPECT_FALSE(client->is_alive());
  // Nothing is written any more, and the answer is at once.
  auto late = request(client, kWindows).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "desktop worker: the worker has stopped");
}

TEST_F(ClientTest, ManyRequestsRacingTheWorkersEndNeverHang) {
  // Requests made while the answer reader ends must never register after it emptied the table.
  for (int round = 0; round < 20; ++round) {
    Peer peer;
    auto client = ready(peer);
    ASSERT_TRUE(client);
    std::vector<std::future<DesktopResult<json>>> waiting;
    // Half of the requests start before the pipes close and half after. As they run on two other
    // threads, they meet the end of the worker at different points: before being registered, while
    // being written or while waiting.
    for (int i = 0; i < 20; ++i) waiting.push_back(request(client, kWindows));
    peer.exit();
    for (int i = 0; i < 20; ++i) waiting.push_back(request(client, kWindows));
    for (auto& f : waiting) {
      // The limit turns a request that is stuck into a failed test instead of a test run that
      // stands still. No answer is ever sent, so each request must end in an error.
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(f.get());
    }
  }
}

TEST_F(ClientTest, AnOverlongAnswerFailsItsRequestAndReadingGoesOn) {
  Peer peer;
  auto client = ready(peer);
  ASSERT_TRUE(client);
  struct Case {
    // These are format strings, so a doubled brace stands for one brace: for id 2 the first gives
    // {"id":2,"ok":" and the rest of the line follows.
    const char* start;  // the answer's start, {} its id
    bool names_its_request;
  } cases[] = {
      {R"({{"id":{},"ok":")", true},
      {R"( {{ "id" : {} , "ok":")", true},
      {R"([{},")", false},  // no id to read: dropped, and the request waits for a later answer
  };
  for (const auto& c : cases) {
    auto r = request(client, kWindows);
    const auto id = peer.expect("windows");
    // The line is far larger than a pipe holds, so writing it blocks until the client has drained
    // it. It is written on a thread of its own while the test waits for the request.
    std::thread writer([&] {
      std::string huge = fmt::format(fmt::runtime(c.start), id);
      // The filling alone is as long as the limit, so the start and the end of the line push it
      // over whatever the length of the id.
      huge.append(kMaxAnswerLine, 'x');
      huge += "\"}\n";
      peer.answer(huge);
      // The dropped line released nobody. This short answer does, and it also shows that reading
      // picks up at the start of the next line.
      if (!c.names_its_request) peer.answer(fmt::format("{{\"id\":{},\"ok\":[]}}\n", id));
    });
    const bool answered = r.wait_for(60s) == std::future_status::ready;
    // Joined before the assertion, which may leave the function: destroying a thread that is not
    // joined ends the program, and this one uses local variables by reference.
    writer.join();
    ASSERT_TRUE(answered) << c.start;
    auto got = r.get();
    if (c.names_its_request) {
      ASSERT_FALSE(got) << c.start;
      EXPECT_EQ(got.error().display(), "desktop worker: the answer is longer than 64 MiB");
    } else {
      ASSERT_TRUE(got) << c.start;
      EXPECT_EQ(*got, json::array());
    }
    EXPECT_EQ(client->unanswered(), 0u) << c.start;
  }
  EXPECT_TRUE(client->is_alive());
  EXPECT_THAT(logged(), HasSubstr("desktop worker: unreadable answer: the line is longer than"));
}

TEST_F(ClientTest, AWaiterThatGivesUpLeavesItsEntryUntilTheAnswerComes) {
  Peer peer;
  auto client = ready(peer);
  ASSERT_TRUE(client);
  auto gave_up = spawn([](std::shared_ptr<DesktopClient> c) -> asio::awaitable<bool> {
    // The peer reads this request but holds back the answer, so the 100 ms run out with the
    // request already sent.
    auto r = co_await ql_core::with_timeout(c->request(kWindows), 100ms);
    co_return r.has_value();
  }(client));
  const auto id = peer.expect("windows");
  EXPECT_FALSE(gave_up.get());
  EXPECT_EQ(client->unanswered(), 1u);
  peer.answer(fmt::format("{{\"id\":{},\"ok\":[]}}\n", id));
  // Nobody waits for this answer any more, so there is no future to watch. The table is polled
  // instead, for about two seconds at most.
  for (int i = 0; i < 200 && client->unanswered() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->unanswered(), 0u);
  EXPECT_TRUE(client->is_alive());
}

TEST_F(ClientTest, LogsTheWorkersErrorLinesButOnlyItsOwnChildMayStopSharing) {
  Peer peer;
  auto client = ready(peer);
  ASSERT_TRUE(client);
  peer.log("starting\nquenlore-agent: stop sharing this desktop\n");
  // The line passes through the client's log reader on another thread, so the test polls for it.
  // The flag is checked after the line is seen, as an earlier look would prove nothing.
  for (int i = 0; i < 200 && logged().find("stop sharing") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(logged(), HasSubstr("starting"));
  EXPECT_THAT(logged(), HasSubstr("quenlore-agent: stop sharing this desktop"));
  EXPECT_FALSE(client->stop_requested());
}

TEST_F(ClientTest, AClientOutlivesItsRuntime) {
  // Requests still wait when the runtime stops; the client is dropped after it has gone.
  for (const bool waiting : {false, true}) {
    Peer peer;
    auto client = ready(peer);
    ASSERT_TRUE(client);
    if (waiting) {
      // The future is dropped at the closing brace but the request goes on waiting. Reading it
      // from the pipe makes sure that it was sent before the runtime stops.
      auto left = request(client, kWindows);
      (void)peer.expect("windows");
    }
    runtime_.reset();
    // Taken after the runtime has gone, so the next check shows that dropping the client is what
    // ends the worker, with no runtime thread left to help.
    const int before = *ended_;
    client.reset();
    EXPECT_EQ(*ended_, before + 1);
    auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }
}

// A worker script for `start`: it notes its arguments and environment, greets, writes the
// stop-sharing line in the given form and then serves nothing until its input ends.
fs::path write_script(const fs::path& dir, std::string_view stop_line) {
  const auto path = dir / "worker.sh";
  std::ofstream out(path);
  // The stop line is used as printf's format, so the shell turns its \r and \n into bytes, and it
  // must hold no percent sign. The greeting goes through %s to keep its backslashes. ${NAME-unset}
  // prints "unset" just for a variable that does not exist. The script reads a line before it
  // greets, because an earlier answer would match no request.
  out << "#!/bin/sh\n"
      << "echo \"args: $*\" >&2\n"
      << "echo \"token: ${QUENLORE_AGENT_TOKEN-unset} ${QUENLORE_SECRET_X-unset} root: ${QUENLORE_WINAPI_ROOT-unset}\" >&2\n"
      << "read line\n"
      << "printf '%s\\n' '{\"id\":1,\"ok\":" << kHello << "}'\n"
      << "printf '" << stop_line << "' >&2\n"
      << "cat >/dev/null\n";
  // Closing writes out the script and gives up the write access, as Linux can refuse to run a file
  // that is still open for writing.
  out.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class StartTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("ql_client_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("QUENLORE_AGENT_TOKEN", "tok", 1);
    ::setenv("QUENLORE_SECRET_X", "sec", 1);
    ::setenv("QUENLORE_WINAPI_ROOT", "/sim/root", 1);
  }
  void TearDown() override {
    ::unsetenv("QUENLORE_AGENT_TOKEN");
    ::unsetenv("QUENLORE_SECRET_X");
    ::unsetenv("QUENLORE_WINAPI_ROOT");
    fs::remove_all(dir_);
    ClientTest::TearDown();
  }
  fs::path dir_;
};

TEST_F(StartTest, StartsTheWorkerWithoutTheAgentsSecretsAndWatchesForStopSharing) {
  struct Case {
    // Written in raw strings, so the backslashes reach the shell's printf. The cases show that
    // either line ending is accepted, while a capital letter or a trailing space makes it another
    // line.
    std::string stop_line;
    bool paired;
    bool stops;
  };
  const Case cases[] = {
      {R"(quenlore-agent: stop sharing this desktop\r\n)", true, true},
      {R"(quenlore-agent: stop sharing this desktop\n)", false, true},
      {R"(Quenlore-agent: stop sharing this desktop\n)", false, false},
      {R"(quenlore-agent: stop sharing this desktop \n)", false, false},
  };
  for (const auto& c : cases) {
    // Text from the round before would satisfy the wait below at once and the checks after it.
    log_.str("");
    auto script = write_script(dir_, c.stop_line);
    auto client = spawn(DesktopClient::start(script, c.paired)).get();
    ASSERT_TRUE(client) << client.error().display();
    for (int i = 0; i < 300 && logged().find("stop sharing") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    // Checked as soon as the line shows up in the log, so the flag must be set by the time the
    // line is logged.
    EXPECT_EQ((*client)->stop_requested(), c.stops) << c.stop_line;
    const auto log = logged();
    // Without pairing, the line break straight after the name shows that no further argument was
    // passed.
    EXPECT_THAT(log, HasSubstr(c.paired ? "args: desktop-worker --paired" : "args: desktop-worker\n"));
    EXPECT_THAT(log, HasSubstr("token: unset unset root: /sim/root"));
    EXPECT_THAT(log, HasSubstr("stop sharing this desktop"));  // logged in every form
  }
}

TEST_F(StartTest, AProgramThatCannotStartIsNamed) {
  const auto missing = dir_ / "no-such-worker";
  auto client = spawn(DesktopClient::start(missing, false)).get();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "desktop worker: starting " + missing.string() + ": No such file or directory");
}

}  // namespace
