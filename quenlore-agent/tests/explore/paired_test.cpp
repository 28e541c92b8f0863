// Paired mode's two services: the check-in against the fake agent listener over HTTPS on a
// skipping clock (its body, its fixed period, failures logged and retried), and the wait for
// the user's stop: Ctrl-C, or the stop-sharing line of a worker in the desktop slot, looked
// at only while the slot's lock is free.
#include "quenlore_agent/explore/paired.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_listener.h"
#include "explore_fakes.h"
#include "ql_desktop/client.h"

namespace quenlore_agent::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class PairedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 4}));
    TlsFiles tls;
    tls.ca_cert = listener_.ca_file();
    client_ = std::move(*build_http_client(listener_.url(), tls));
    token_ = listener_.issue_token("paired-1");
  }
  void TearDown() override {
    presses_.press();  // a wait a failed check left behind ends
    checkin_.reset();
    for (auto& e : engines_) runtime_->block_on(close_engines(e));
    engines_.clear();
    client_ = ApiClient{};  // its pooled connections belong to the runtime
    runtime_.reset();
  }

  std::shared_ptr<Engines> engines(DesktopMode mode) {
    auto e = Engines::create(runtime_->executor(), {}, 1, std::move(mode), {"*"});
    engines_.push_back(e);
    return e;
  }
  // A paired worker whose tray choice is made by creating the file `stop` beside it.
  std::shared_ptr<Engines> paired_desktop() {
    const auto script = dir_.path() / "worker.sh";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "read line\n"
        << "printf '%s\\n' '{\"id\":1,\"ok\":{\"protocol\":1,\"version\":\"1.0\",\"session\":3,\"user\":\"PC\\\\ann\","
           "\"interactive\":true,\"screen\":{\"x\":0,\"y\":0,\"width\":800,\"height\":600}}}'\n"
        << "while [ ! -e '" << (dir_.path() / "stop").string() << "' ]; do sleep 0.02; done\n"
        << "echo 'quenlore-agent: stop sharing this desktop' >&2\n"
        << "cat >/dev/null\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    auto e = engines(DesktopMode{DesktopMode::Local{true}});
    e->desktop_program = script;
    auto started = runtime_->block_on(start_desktop_engine(e));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return e;
  }
  void choose_stop_in_tray() { std::ofstream(dir_.path() / "stop").put('\n'); }

  void start_checkin(std::shared_ptr<Engines> e, std::uint32_t limit) {
    checkin_.emplace(*runtime_, paired_checkin(client_, token_, std::move(e), limit, clock_));
  }
  std::vector<ql_test::FakeAgentListener::Call> checkin_calls() {
    std::vector<ql_test::FakeAgentListener::Call> out;
    for (auto& c : listener_.calls())
      if (c.endpoint == "checkin") out.push_back(c);
    return out;
  }
  bool checkin_calls_reach(std::size_t n) {
    return ql_test::FakeAgentListener::wait_for([&] { return checkin_calls().size() >= n; }, 30s);
  }

  std::future<PairedStop> wait_stop(std::shared_ptr<Engines> e) {
    return boost::asio::co_spawn(runtime_->executor(), wait_paired_stop(std::move(e), presses_),
                                 boost::asio::use_future);
  }

  ql_test::FakeAgentListener listener_;
  ql_test::TempDir dir_;
  std::unique_ptr<ql_core::Runtime> runtime_;
  ApiClient client_;
  std::string token_;
  std::shared_ptr<SkipClock> clock_ = std::make_shared<SkipClock>();
  std::vector<std::shared_ptr<Engines>> engines_;
  std::optional<Spawned> checkin_;
  CtrlCPresses presses_;
};

TEST_F(PairedTest, ChecksInAtOnceThenEveryMinuteWhateverTheServerAsks) {
  listener_.set_next_checkin_s(5);
  start_checkin(engines(DesktopMode{DesktopMode::Disabled{"not paired with --desktop"}}), 3);
  ASSERT_TRUE(checkin_calls_reach(3));
  checkin_.reset();

  for (const auto& c : checkin_calls()) EXPECT_EQ(c.bearer, token_);
  const json body = listener_.checkins().at(0);
  EXPECT_EQ(body["version"], "1.0.0-rc.5");
  EXPECT_TRUE(body["applied_artifact"].is_null());
  EXPECT_EQ(body["health"], "healthy");
  EXPECT_TRUE(body["message"].is_null());
  EXPECT_EQ(body["results_dropped"], 0);
  EXPECT_EQ(body["explore"], (json{{"sessions", 3}}));  // the limit, not the sessions in use
  EXPECT_TRUE(body["browser"].is_object());
  EXPECT_FALSE(body.contains("desktop"));  // without --desktop

  const auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  for (auto d : sleeps) EXPECT_EQ(d, 60s);
}

TEST_F(PairedTest, ThePairedDesktopIsInTheCheckin) {
  start_checkin(paired_desktop(), 1);
  ASSERT_TRUE(checkin_calls_reach(1));
  checkin_.reset();
  const json desktop = listener_.checkins().at(0).value("desktop", json());
  EXPECT_EQ(desktop["enabled"], true);
  EXPECT_EQ(desktop["available"], true);
  EXPECT_EQ(desktop["user"], "PC\\ann");
}

TEST_F(PairedTest, FailedCheckinsAreLoggedAndRetriedAtTheSamePace) {
  LogCapture log;
  listener_.fail("checkin", 500, std::string("0"), 1);
  listener_.fail("checkin", 503, std::string("120"), 1);
  start_checkin(engines(DesktopMode{DesktopMode::Disabled{"off"}}), 1);
  ASSERT_TRUE(checkin_calls_reach(3));
  ASSERT_TRUE(ql_test::FakeAgentListener::wait_for([&] { return listener_.checkins().size() >= 1; }, 30s));
  checkin_.reset();

  // Each failure has its warning; neither Retry-After nor the failures change the period, and
  // nothing ends the task.
  std::vector<std::string> warnings;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);)
    if (line.find("checkin: ") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 2u) << log.text();
  EXPECT_NE(warnings[0].find("warn"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("checkin: HTTP 500: {\"error\":\"failing as told\"}")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with("checkin: HTTP 503: {\"error\":\"failing as told\"}")) << warnings[1];
  for (auto d : clock_->sleeps()) EXPECT_EQ(d, 60s);
}

TEST_F(PairedTest, CtrlCEndsTheWait) {
  auto stop = wait_stop(engines(DesktopMode{DesktopMode::Disabled{"off"}}));
  EXPECT_EQ(stop.wait_for(700ms), std::future_status::timeout);  // without a desktop only Ctrl-C ends it
  presses_.press();
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stop.get(), PairedStop::CtrlC);
}

TEST_F(PairedTest, TheTraysStopEndsTheWaitOnceTheSlotIsFree) {
  auto e = paired_desktop();
  ASSERT_TRUE(e->desktop);
  auto stop = wait_stop(e);
  EXPECT_EQ(stop.wait_for(700ms), std::future_status::timeout);
  EXPECT_FALSE(e->desktop->stop_requested());

  // A task holding the slot delays the look at the flag.
  auto held = e->desktop_mutex.try_lock();
  ASSERT_TRUE(held);
  choose_stop_in_tray();
  ASSERT_TRUE(ql_test::FakeAgentListener::wait_for([&] { return e->desktop->stop_requested(); }, 30s));
  EXPECT_EQ(stop.wait_for(1500ms), std::future_status::timeout);
  held->unlock();
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stop.get(), PairedStop::Tray);

  // The flag stays set: a later wait ends by it again.
  auto again = wait_stop(e);
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(again.get(), PairedStop::Tray);
}

TEST_F(PairedTest, APressBeforeTheWaitEndsItAtOnce) {
  presses_.press();
  auto stop = wait_stop(paired_desktop());
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stop.get(), PairedStop::CtrlC);
}

}  // namespace
}  // namespace quenlore_agent::testing
