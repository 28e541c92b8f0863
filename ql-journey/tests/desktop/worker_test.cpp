// The run's view of a real desktop client: requests made of an operation and its fields, and
// the worker's failures as the journey's outcomes.
#include "ql_journey/desktop/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_journey/run/evidence.h"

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

// A worker on pipes that greets, then answers each request with the members `answer` gives
// it ("ok" or "err"), or not at all when it gives none.
class ScriptedWorker {
 public:
  using Answer = std::function<std::optional<json>(const json& request)>;

  explicit ScriptedWorker(Answer answer) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    input_.reset(in[1]);
    output_.reset(out[0]);
    thread_ = std::thread([r = in[0], w = out[1], answer = std::move(answer)] {
      std::string buffer;
      char chunk[4096];
      for (ssize_t n; (n = ::read(r, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
          auto request = json::parse(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
          std::optional<json> members =
              request["op"] == "hello"
                  ? json{{"ok", json::parse(R"({"protocol":1,"version":"t","session":1,"user":"u",)"
                                            R"("interactive":true,"screen":{"x":0,"y":0,"width":1,"height":1}})")}}
                  : answer(request);
          if (!members) continue;
          (*members)["id"] = request["id"];
          const auto line = members->dump() + "\n";
          if (::write(w, line.data(), line.size()) < 0) break;
        }
      }
      ::close(r);
      ::close(w);
    });
  }
  ~ScriptedWorker() {
    input_.reset();  // ends the worker when no client took its input
    thread_.join();
  }

  // The client of this worker, greeted; null when it was refused.
  std::shared_ptr<ql_desktop::DesktopClient> client(ql_core::Runtime& runtime) {
    auto c = asio::co_spawn(runtime.io(),
                            ql_desktop::DesktopClient::connect(std::move(input_), std::move(output_), {}, nullptr),
                            asio::use_future)
                 .get();
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : nullptr;
  }

 private:
  ql_core::UniqueFd input_, output_;
  std::thread thread_;
};

// Each request line comes back as its own value; "close" is refused.
std::optional<json> echo(const json& request) {
  if (request["op"] == "close") return json{{"err", {{"kind", "fail"}, {"message", "it refused"}}}};
  return json{{"ok", request}};
}

TEST(WorkerDesktop, SendsWhatTheWorkerReadsAndRefusesTheRest) {
  auto runtime = std::move(*ql_core::Runtime::create({2, 2}));
  ScriptedWorker worker(echo);
  {
    auto client = worker.client(*runtime);
    ASSERT_TRUE(client);
    auto ops = worker_desktop(client);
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

// Never answers read_text; answers the captures at once.
std::optional<json> captures(const json& request) {
  if (request["op"] == "read_text") return std::nullopt;
  if (request["op"] == "screenshot")
    return json{{"ok", {{"data", "UE5H"}, {"media_type", "image/png"}, {"width", 1}, {"height", 1}}}};
  if (request["op"] == "snapshot") return json{{"ok", {{"role", "window"}, {"name", "Notes"}}}};
  return json{{"ok", json::array()}};
}

TEST(WorkerDesktop, EveryCaptureIsTriedWhateverAnEarlierRequestOwes) {
  auto runtime = std::move(*ql_core::Runtime::create({2, 2}));
  ScriptedWorker worker(captures);
  {
    auto client = worker.client(*runtime);
    ASSERT_TRUE(client);
    // A request given up on: the worker still owes its answer.
    auto ops = worker_desktop(client);
    auto abandoned = asio::co_spawn(runtime->io(),
                                    ql_core::with_timeout(ops->request("read_text", json{{"element", nullptr}}),
                                                          std::chrono::milliseconds(50)),
                                    asio::use_future)
                         .get();
    EXPECT_FALSE(abandoned);
    EXPECT_EQ(client->unanswered(), 1u);

    Surface surface{DesktopSurface{"notes", ops, RunControl::create(ql_core::Duration{60, 0})}};
    JourneyEntry journey;
    RunLimits limits;
    RunState state(Clock::now(), surface, surface.desktop()->control, journey, limits, "run");
    state.steps.push_back(ql_core::StepRecord{"start"});
    asio::co_spawn(runtime->io(), capture_evidence(state, 0, std::nullopt, true), asio::use_future).get();
    std::vector<std::string> kinds;
    for (const auto& e : state.evidence) kinds.push_back(e.media_type);
    EXPECT_EQ(kinds, (std::vector<std::string>{"image/png", "application/json"}));
  }
}

}  // namespace
