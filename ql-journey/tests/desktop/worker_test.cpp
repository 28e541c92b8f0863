// The run's view of a real desktop client: requests made of an operation and its fields, and
// the worker's failures as the journey's outcomes.
#include "ql_journey/desktop/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ql_core/runtime.h"

namespace {

using namespace ql_journey;
using nlohmann::json;
namespace asio = boost::asio;

TEST(DesktopContext, KeepsTheWorkersKindAndPrefixesTransportFailures) {
  using ql_desktop::DesktopError;
  using ql_desktop::Failure;
  using ql_desktop::FailureKind;
  const std::pair<DesktopError, OpError> cases[] = {
      {DesktopError::failed(Failure{FailureKind::Fail, "no element matches"}), OpError::fail("no element matches")},
      {DesktopError::failed(Failure{FailureKind::Error, "no app is open"}), OpError::error("no app is open")},
      {DesktopError::worker("the worker has stopped"), OpError::error("desktop: the worker has stopped")},
      {DesktopError::worker("unexpected answer: x"), OpError::error("desktop: unexpected answer: x")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(with_desktop_context(in), out) << out.message;
}

// A worker that answers each request line with the line itself as its value, or with a
// failure for "close".
class EchoWorker {
 public:
  EchoWorker() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    input.reset(in[1]);
    output.reset(out[0]);
    thread_ = std::thread([r = in[0], w = out[1]] {
      std::string buffer;
      char chunk[4096];
      for (ssize_t n; (n = ::read(r, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
          auto request = json::parse(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
          json answer{{"id", request["id"]}};
          if (request["op"] == "hello")
            answer["ok"] = json::parse(R"({"protocol":1,"version":"t","session":1,"user":"u","interactive":true,)"
                                       R"("screen":{"x":0,"y":0,"width":1,"height":1}})");
          else if (request["op"] == "close")
            answer["err"] = {{"kind", "fail"}, {"message", "it refused"}};
          else
            answer["ok"] = request;
          const auto line = answer.dump() + "\n";
          if (::write(w, line.data(), line.size()) < 0) break;
        }
      }
      ::close(r);
      ::close(w);
    });
  }
  ~EchoWorker() { thread_.join(); }
  ql_core::UniqueFd input, output;

 private:
  std::thread thread_;
};

TEST(WorkerDesktop, SendsWhatTheWorkerReadsAndRefusesTheRest) {
  auto runtime = std::move(*ql_core::Runtime::create({2, 2}));
  EchoWorker worker;
  {
    auto client = asio::co_spawn(runtime->io(),
                                 ql_desktop::DesktopClient::connect(std::move(worker.input), std::move(worker.output), {},
                                                                    nullptr),
                                 asio::use_future)
                      .get();
    ASSERT_TRUE(client) << client.error().display();
    auto ops = worker_desktop(*client);
    auto ask = [&](std::string op, json fields) {
      return asio::co_spawn(runtime->io(), ops->request(std::move(op), std::move(fields)), asio::use_future).get();
    };
    auto sent = ask("click", json{{"element", 4}, {"count", 2}});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, (json{{"id", 2}, {"op", "click"}, {"element", 4}, {"count", 2}}));
    auto read = ask("read_text", json{{"element", nullptr}});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["element"], nullptr);
    EXPECT_EQ(ask("close", json::object()), std::unexpected(OpError::fail("it refused")));
    // Not a request the worker would read: refused here, nothing sent (hello, click, read_text
    // and close had ids 1 to 4).
    auto bad = ask("click", json{{"element", "four"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, OpErrorKind::Error);
    EXPECT_TRUE(bad.error().message.starts_with("desktop: ")) << bad.error().message;
    EXPECT_EQ((*ask("windows", json::object()))["id"], 5);
    EXPECT_TRUE(ops->is_alive());
  }
  // Dropping the client closed the worker's input; the echo thread ends.
}

}  // namespace
