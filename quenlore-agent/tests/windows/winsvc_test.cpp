// The service's pieces on their own: the control handler's answers, the log file and its
// rotation, and the race between a stop request and the service loop.
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "http_server.h"
#include "ql_core/log.h"
#include "ql_winapi/services.h"
#include "quenlore_agent/windows/winsvc.h"

namespace {

using namespace quenlore_agent;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Calls the handler directly with a local channel as its context, checks each returned code, then
// counts what reached the channel. A control outside the known set, such as 0x7777, gets the same
// 120 as the unsupported ones.
TEST(WinsvcTest, TheHandlerAnswersEachControl) {
  StopChannel channel;
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  };
  const Case cases[] = {
      {ql_winapi::kServiceControlStop, 0, true},
      {ql_winapi::kServiceControlShutdown, 0, true},
      {ql_winapi::kServiceControlInterrogate, 0, false},
      {ql_winapi::kServiceControlPause, 120, false},
      {ql_winapi::kServiceControlContinue, 120, false},
      {ql_winapi::kServiceControlParamChange, 120, false},
      {ql_winapi::kServiceControlPreshutdown, 120, false},
      {ql_winapi::kServiceControlDeviceEvent, 120, false},
      {ql_winapi::kServiceControlPowerEvent, 120, false},
      {ql_winapi::kServiceControlSessionChange, 120, false},
      {ql_winapi::kServiceControlTimeChange, 120, false},
      {ql_winapi::kServiceControlTriggerEvent, 120, false},
      {0x7777, 120, false},
  };
  // Two rows have stops set, so this ends at 2 and the loop below makes two receives. A request
  // that was never queued shows up as a hang there, not as a failed expectation.
  int expected_stops = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(handle_service_control(c.control, 0, nullptr, &channel), c.answer) << c.control;
    expected_stops += c.stops;
  }
  // Each stop or shutdown queued one request, and only those.
  for (int i = 0; i < expected_stops; ++i) channel.receive();
  std::atomic<bool> more{false};
  // Receive blocks while the channel is empty, so the third one needs its own thread. If the
  // handler had queued a request for, say, Interrogate, this receive would return at once and set
  // the flag early.
  std::thread extra([&] {
    channel.receive();
    more = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(more.load());
  // Must come before the join: the extra thread can only finish once it has a request to take.
  channel.send();
  extra.join();
  EXPECT_TRUE(more.load());
}

class ServiceLogTest : public ::testing::Test {
 protected:
  ql_test::TempDir dir_;
  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  // Truncates both files on each call, so a test can call it twice. The empty agent.log has to
  // exist before resize_file, which then sets the length without the test writing megabytes.
  void make_log(std::uintmax_t size) {
    std::filesystem::create_directories(logs());
    std::ofstream(logs() / "agent.log.1") << "older";
    std::ofstream(logs() / "agent.log").close();
    std::filesystem::resize_file(logs() / "agent.log", size);
  }
};

TEST_F(ServiceLogTest, RotatesOnlyAboveSixteenMebibytes) {
  make_log(16'777'216);
  auto kept = open_service_log(dir_.path());
  ASSERT_TRUE(kept);
  // Lets go of the log before the second half rebuilds and rotates it, since Windows can refuse to
  // rename a file that is still open.
  kept.reset();
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.log"), 16'777'216u);
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.log.1"), 5u);

  make_log(16'777'217);
  auto moved = open_service_log(dir_.path());
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.log.1"), 16'777'217u);
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.log"), 0u);
}

// Both obstacles must come back as a null sink, not as an exception, which would fail the test.
TEST_F(ServiceLogTest, AnUnusableLogPlaceGivesNoLog) {
  // A file where the folder belongs.
  std::ofstream(dir_.path() / "logs") << "x";
  EXPECT_EQ(open_service_log(dir_.path()), nullptr);
  // A folder where the file belongs.
  std::filesystem::remove(dir_.path() / "logs");
  std::filesystem::create_directories(logs() / "agent.log");
  EXPECT_EQ(open_service_log(dir_.path()), nullptr);
}

TEST_F(ServiceLogTest, LinesCarryTimeLevelTargetAndMessageWithoutColour) {
  auto sink = open_service_log(dir_.path());
  ASSERT_TRUE(sink);
  spdlog::logger logger("quenlore_agent::winsvc", sink);
  logger.info("stopping");
  // The sink is still open when the file is read back, so the line has to be pushed out of its
  // buffer first.
  logger.flush();
  std::ifstream in(logs() / "agent.log");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with("Z info quenlore_agent::winsvc: stopping")) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Records "{level} {target}: {message}" lines, whatever formatter the loggers give it.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::ostringstream& out) : out_(out) {}

 protected:
  // The base class calls this with its mutex held, so lines from different threads do not mix.
  // Name and payload are views with a length and no promised terminator, hence the sized strings.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    out_ << spdlog::level::to_string_view(msg.level).data() << " " << std::string(msg.logger_name.data(), msg.logger_name.size())
         << ": " << std::string(msg.payload.data(), msg.payload.size()) << "\n";
  }
  void flush_() override {}

 private:
  std::ostringstream& out_;
};

class RunUntilStoppedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ql_core::install_log_sinks({std::make_shared<LineSink>(log_)}, spdlog::level::info);
    runtime_ = ql_core::Runtime::create().value();
  }
  // The sinks go first, so nothing logged while the runtime shuts down reaches log_ through them.
  void TearDown() override {
    ql_core::install_log_sinks({}, spdlog::level::off);
    ql_core::Runtime::shutdown(std::move(runtime_), 5s);
  }
  std::ostringstream log_;
  std::unique_ptr<ql_core::Runtime> runtime_;
};

// A loop that runs until it is asked to stop.
asio::awaitable<ql_core::Status> endless_loop(ServiceConfig, std::shared_ptr<ServiceStop> stop) {
  co_await stop->wait();
  co_return ql_core::Status{};
}

// Ends at once without looking at the stop object, so the outcome must carry the error while
// stop_requested stays false.
asio::awaitable<ql_core::Status> failing_loop(ServiceConfig, std::shared_ptr<ServiceStop>) {
  co_return ql_core::fail("building the client: bad CA");
}

TEST_F(RunUntilStoppedTest, AStopRequestEndsAWaitingLoop) {
  auto stop = std::make_shared<StopChannel>();
  // Sends from a second thread because run_until_stopped holds this one until the loop ends; the
  // 100 ms gives the loop time to start waiting.
  std::thread controller([stop] {
    std::this_thread::sleep_for(100ms);
    stop->send();
  });
  auto outcome = run_until_stopped(*runtime_, ServiceConfig{}, stop, endless_loop);
  controller.join();
  EXPECT_TRUE(outcome.stop_requested);
  // Compares the whole log, so a loop that ends cleanly after a stop must add no line of its own.
  EXPECT_EQ(log_.str(), "info quenlore_agent::winsvc: stopping\n");
}

TEST_F(RunUntilStoppedTest, ALoopThatEndsWithAnErrorIsLogged) {
  auto stop = std::make_shared<StopChannel>();
  auto outcome = run_until_stopped(*runtime_, ServiceConfig{}, stop, failing_loop);
  EXPECT_FALSE(outcome.stop_requested);
  ASSERT_FALSE(outcome.loop_result);
  EXPECT_EQ(log_.str(), "error quenlore_agent::winsvc: building the client: bad CA\n");
  // The waiter still blocks in its receive: give it its request so the runtime can end.
  stop->send();
}

}  // namespace
