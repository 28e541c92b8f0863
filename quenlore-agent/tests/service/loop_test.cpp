// The service loop in-process against the fake agent listener over HTTPS, on a clock that runs
// a thousand times faster than the wall clock: identity, enrollment, check-ins and their
// back-off, the configuration decisions, and the log lines they leave.
#include "quenlore_agent/service/loop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_listener.h"
#include "fifo.h"
#include "state_faults.h"
#include "ql_desktop/client.h"
#include "quenlore_agent/service/state.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// Virtual time a thousand times faster than real time: utc and steady both run from the
// moment the clock was made (utc from the wall clock's second then); a sleep lasts a thousandth of its length (at least 1 ms). Every
// sleep is recorded.
class FastClock final : public ServiceClock {
 public:
  ql_core::UtcTime utc_now() override {
    return base_utc_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed());
  }
  std::chrono::steady_clock::time_point steady_now() override { return base_steady_ + elapsed(); }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    co_await ql_core::sleep_for(real(d));
  }
  boost::asio::awaitable<bool> wait_signal(ql_core::Notify signal, std::chrono::steady_clock::duration d) override {
    co_return co_await ql_core::with_timeout(signal.wait(), real(d));
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool slept(std::chrono::steady_clock::duration d) const {
    auto all = sleeps();
    return std::find(all.begin(), all.end(), d) != all.end();
  }

 private:
  static std::chrono::steady_clock::duration real(std::chrono::steady_clock::duration d) {
    return std::max<std::chrono::steady_clock::duration>(d / 1000, 1ms);
  }
  std::chrono::steady_clock::duration elapsed() const { return (std::chrono::steady_clock::now() - start_) * 1000; }
  mutable std::mutex mu_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Now, so that records stamped by the system clock are not aged by a day.
  const ql_core::UtcTime base_utc_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  const std::chrono::steady_clock::time_point base_steady_{std::chrono::hours(1000)};
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The back-off's whole seconds of each recorded sleep, its millisecond part checked.
std::vector<std::int64_t> backoff_seconds(const std::vector<std::chrono::steady_clock::duration>& sleeps) {
  std::vector<std::int64_t> out;
  for (auto d : sleeps) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    out.push_back(ms / 1000);
  }
  return out;
}

nlohmann::json served(std::int64_t revision, std::vector<nlohmann::json> journeys,
                      nlohmann::json secrets = nlohmann::json::object()) {
  return {{"abi", 1}, {"revision", revision}, {"journeys", journeys}, {"secrets", secrets}};
}

nlohmann::json journey(const std::string& name, nlohmann::json secrets = nlohmann::json::object()) {
  auto j = ql_test::served_browser_journey(name, "https://shop.test/", "await page.goto('/')", "24h");
  j["secrets"] = std::move(secrets);
  return j;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 2}));
    ::setenv("QUENLORE_WINAPI_ROOT", winroot_.path().c_str(), 1);
    ::unsetenv("QUENLORE_AGENT_TOKEN");
    ::unsetenv("QUENLORE_INSTANCE_ID");
    listener_ = std::make_unique<ql_test::FakeAgentListener>();
  }
  void TearDown() override {
    stop();
    runtime_.reset();
    ::unsetenv("QUENLORE_WINAPI_ROOT");
    ::unsetenv("QUENLORE_AGENT_TOKEN");
    ::unsetenv("QUENLORE_INSTANCE_ID");
  }

  ServiceConfig config() {
    ServiceConfig c;
    c.server_url = listener_->url();
    c.ca_cert = listener_->ca_file();
    c.state_dir = state_.path() / "state";
    c.enrollment_token = listener_->options().enrollment_token;
    return c;
  }
  LoopSeams seams() {
    LoopSeams s;
    s.clock = clock_;
    s.prepare_engines = [](Engines& engines) {
      engines.launcher = [](const ql_journey::LaunchOptions&)
          -> boost::asio::awaitable<ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>> {
        co_return ql_core::fail("no browser in this test");
      };
    };
    s.run_seams = script_.seams();
    s.on_shared = [this](ServiceShared& shared) { shared_ = &shared; };
    return s;
  }
  void start(ServiceConfig c) { start(std::move(c), seams()); }
  void start(ServiceConfig c, LoopSeams s) {
    result_ = std::make_shared<std::optional<ql_core::Status>>();
    tasks_.spawn(runtime_->executor(), [](ServiceConfig cfg, LoopSeams with, auto out) -> boost::asio::awaitable<void> {
      *out = co_await run_service(std::move(cfg), std::move(with));
    }(std::move(c), std::move(s), result_));
  }
  // Drops the loop where it waits, with what it started.
  void stop() {
    tasks_.abort_all();
    ASSERT_TRUE(eventually([&] { return tasks_.size() == 0; }));
    shared_ = nullptr;
  }
  bool wait_for(const std::function<bool()>& done) { return ql_test::FakeAgentListener::wait_for(done, 30s); }
  bool checkins_reach(std::size_t n) {
    return wait_for([&] { return listener_->checkins().size() >= n; });
  }
  std::vector<ql_test::FakeAgentListener::Call> calls_to(const std::string& endpoint) {
    std::vector<ql_test::FakeAgentListener::Call> out;
    for (auto& c : listener_->calls())
      if (c.endpoint == endpoint) out.push_back(c);
    return out;
  }
  std::filesystem::path state_dir() { return state_.path() / "state"; }
  std::optional<State> stored() {
    auto s = read_state(state_dir());
    return s && *s ? std::optional<State>(**s) : std::nullopt;
  }

  std::unique_ptr<ql_core::Runtime> runtime_;
  ql_test::TempDir winroot_, state_;
  std::unique_ptr<ql_test::FakeAgentListener> listener_;
  std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>();
  Script script_;
  LogCapture log_;
  ql_core::TaskSet tasks_;
  std::shared_ptr<std::optional<ql_core::Status>> result_;
  std::atomic<ServiceShared*> shared_{nullptr};
};

TEST_F(LoopTest, EnrollsOnceThenChecksInWithTheIssuedTokenAtTheServersCadence) {
  start(config());
  ASSERT_TRUE(checkins_reach(2));
  stop();

  ASSERT_EQ(listener_->enrollments(), 1u);
  const auto instance = listener_->enrolled_instances()[0];
  auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->server_url, listener_->url());
  EXPECT_EQ(state->instance_id, instance);
  EXPECT_TRUE(state->token.starts_with(kRunnerTokenPrefix));

  auto enroll = calls_to("enroll");
  ASSERT_EQ(enroll.size(), 1u);
  EXPECT_EQ(enroll[0].bearer, "qln_test-enrollment");
  auto body = nlohmann::json::parse(enroll[0].body);
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["arch"], "x86_64");
  EXPECT_EQ(body["version"], "1.0.0-rc.5");
  EXPECT_FALSE(body["hostname"].get<std::string>().empty());
  EXPECT_EQ(body["browser"]["available"], false);
  EXPECT_FALSE(body.contains("desktop"));
  for (const auto& c : calls_to("checkin")) EXPECT_EQ(c.bearer, state->token);

  const auto checkin = listener_->checkins()[0];
  EXPECT_EQ(checkin["version"], "1.0.0-rc.5");
  EXPECT_TRUE(checkin["applied_artifact"].is_null());
  EXPECT_EQ(checkin["results_dropped"], 0);
  EXPECT_EQ(checkin["browser"]["message"], "no browser in this test");
  EXPECT_FALSE(checkin.contains("explore"));
  EXPECT_FALSE(checkin.contains("desktop"));
  EXPECT_TRUE(clock_->slept(60s));  // the listener's next_checkin_s

  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("error chromium: no browser in this test\n"));
  EXPECT_THAT(text, HasSubstr("info enrolled instance_id=" + instance + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("exploration enabled")));
  EXPECT_THAT(text, Not(HasSubstr(state->token)));
}

TEST_F(LoopTest, IdentityComesFromStateThenEnvironmentThenEnrollment) {
  struct Case {
    const char* what;
    bool state_here = false, state_elsewhere = false;
    std::optional<std::string> env_token;  // "issued" for a token the listener knows
    bool env_instance = false;
    bool enrolls = false;
    const char* identity;  // "state", "env" or "enrolled"
    std::string before = {}, after = {};  // what a paste put around the variables' values
    // How state.json and the configuration spell the listener's URL, when not as it is.
    std::function<std::string(const std::string&)> stored_as = {}, configured_as = {};
  };
  const auto capitals = [](const std::string& url) { return "HTTPS" + url.substr(5); };
  const Case cases[] = {
      {"state.json of this server beats the environment", true, false, "issued", true, false, "state"},
      {"state.json of this server beats an environment of no use", true, false, "abcd_token", false, false, "state"},
      {"state.json of another server is not used", false, true, "issued", true, false, "env"},
      {"state.json of another server, nothing else", false, true, {}, false, true, "enrolled"},
      {"the environment", false, false, "issued", true, false, "env"},
      {"the environment with a line end", false, false, "issued", true, false, "env", "", "\n"},
      {"the environment with CRLF and a blank in front", false, false, "issued", true, false, "env", " ", "\r\n"},
      {"the environment with a byte-order mark and a zero-width space", false, false, "issued", true, false, "env",
       "\uFEFF", "\u200B\t"},
      // The same server spelt another way is this server, as the URL standard reads both.
      {"state.json of this server with a slash at its end", true, false, {}, false, false, "state", "", "",
       [](const std::string& url) { return url + "/"; }},
      {"state.json of this server with a doubled slash", true, false, {}, false, false, "state", "", "",
       [](const std::string& url) { return url + "//"; }},
      {"state.json of this server, its scheme in capitals", true, false, {}, false, false, "state", "", "", capitals},
      {"a configuration that writes the scheme in capitals", true, false, {}, false, false, "state", "", "", {},
       capitals},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listener_ = std::make_unique<ql_test::FakeAgentListener>();
    std::filesystem::remove_all(state_dir());
    const State here{c.stored_as ? c.stored_as(listener_->url()) : listener_->url(), "stored-here",
                     listener_->issue_token("stored-here")};
    const State elsewhere{"https://elsewhere.test", "stored-elsewhere", std::string(kRunnerTokenPrefix) + "elsewhere"};
    if (c.state_here) {
      ASSERT_TRUE(write_state(state_dir(), here));
    }
    if (c.state_elsewhere) {
      ASSERT_TRUE(write_state(state_dir(), elsewhere));
    }
    const std::string env_token = c.env_token == "issued" ? listener_->issue_token("from-env") : c.env_token.value_or("");
    if (c.env_token) ::setenv("QUENLORE_AGENT_TOKEN", (c.before + env_token + c.after).c_str(), 1);
    if (c.env_instance) ::setenv("QUENLORE_INSTANCE_ID", (c.before + "from-env" + c.after).c_str(), 1);
    const auto before = slurp(state_dir() / "state.json");
    LogCapture log;

    auto cfg = config();
    if (c.configured_as) cfg.server_url = c.configured_as(cfg.server_url);
    start(cfg);
    ASSERT_TRUE(checkins_reach(1));
    stop();
    ::unsetenv("QUENLORE_AGENT_TOKEN");
    ::unsetenv("QUENLORE_INSTANCE_ID");

    EXPECT_EQ(listener_->enrollments(), c.enrolls ? 1u : 0u);
    const std::string identity = c.identity;
    const auto bearer = calls_to("checkin").at(0).bearer;
    const auto text = log.text();
    if (identity == "state") {
      EXPECT_EQ(bearer, here.token);
      EXPECT_EQ(slurp(state_dir() / "state.json"), before);  // not rewritten
      EXPECT_THAT(text, HasSubstr("info resumed the enrollment from state.json instance_id=stored-here\n"));
      EXPECT_THAT(text, Not(HasSubstr("info enrolled ")));
    } else if (identity == "env") {
      EXPECT_EQ(bearer, env_token);
      EXPECT_EQ(stored(), (State{listener_->url(), "from-env", env_token}));
      EXPECT_THAT(text, HasSubstr("info resumed the enrollment from the environment instance_id=from-env\n"));
      EXPECT_THAT(text, Not(HasSubstr("info enrolled ")));
    } else {
      EXPECT_EQ(stored()->instance_id, listener_->enrolled_instances().at(0));
      EXPECT_EQ(bearer, stored()->token);
      EXPECT_THAT(text, HasSubstr("info enrolled instance_id=" + stored()->instance_id + "\n"));
      EXPECT_THAT(text, Not(HasSubstr("resumed the enrollment")));
    }
    // The token of another server never goes to this one.
    for (const auto& call : listener_->calls()) EXPECT_NE(call.bearer, elsewhere.token);
    if (c.state_elsewhere)
      EXPECT_THAT(text, HasSubstr("warning enrolled with a different server URL; the stored token is not used "
                                  "enrolled=\"https://elsewhere.test\" configured=\"" +
                                  listener_->url() + "\"\n"));
    else
      EXPECT_THAT(text, Not(HasSubstr("different server URL")));
    // Nothing is said about an environment that is not used.
    EXPECT_THAT(text, Not(HasSubstr("state:")));
    EXPECT_THAT(text, Not(HasSubstr("QUENLORE_")));
  }
}

TEST(ServerUrls, TheSameServerAsTheUrlStandardReadsIt) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://ql.example.test", "https://ql.example.test/", true},
      {"https://ql.example.test/agents", "https://ql.example.test/agents/", true},
      {"https://ql.example.test//agents", "https://ql.example.test/agents", true},
      {"https://ql.example.test//", "https://ql.example.test", true},
      {"HTTPS://QL.Example.TEST", "https://ql.example.test", true},
      {"https://ql.example.test:443/", "https://ql.example.test", true},
      {"http://ql.example.test:80", "http://ql.example.test/", true},
      {"https://ql.example.test:8443", "https://ql.example.test", false},
      {"http://ql.example.test", "https://ql.example.test", false},
      {"https://ql.example.test/a", "https://ql.example.test/b", false},
      {"https://other.example.test", "https://ql.example.test", false},
      {"not a url", "not a url", true},
      {"not a url", "NOT A URL", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_server_url(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_server_url(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// An identity given in the environment that the server does not know is not told to remove
// state.json, which holds what the environment gave and would bring it back.
TEST_F(LoopTest, AnUnknownIdentityFromTheEnvironmentIsToldWhereItCameFrom) {
  const std::string from_state = "error checkin rejected: the runner token is not valid (re-enroll by removing state.json)\n";
  const std::string from_environment =
      "error checkin rejected: the runner token is not valid (the identity of QUENLORE_AGENT_TOKEN and "
      "QUENLORE_INSTANCE_ID: give this runner one the server knows, or unset both and remove state.json to "
      "enroll)\n";
  for (const bool environment_set : {true, true, false}) {
    SCOPED_TRACE(environment_set ? "the environment set" : "the environment unset");
    if (environment_set) {
      ::setenv("QUENLORE_AGENT_TOKEN", (std::string(kRunnerTokenPrefix) + "unknown").c_str(), 1);
      ::setenv("QUENLORE_INSTANCE_ID", "unknown", 1);
    } else {
      ::unsetenv("QUENLORE_AGENT_TOKEN");
      ::unsetenv("QUENLORE_INSTANCE_ID");
    }
    LogCapture log;
    start(config());
    ASSERT_TRUE(wait_for([&] { return log.text().find("checkin rejected") != std::string::npos; })) << log.text();
    stop();
    const auto text = log.text();
    EXPECT_THAT(text, HasSubstr(environment_set ? from_environment : from_state));
    EXPECT_THAT(text, Not(HasSubstr(environment_set ? from_state : from_environment)));
    EXPECT_EQ(listener_->enrollments(), 0u);
  }
}

TEST_F(LoopTest, EnrollmentAwaitingApprovalGetsNoConfigUntilApproved) {
  listener_ = std::make_unique<ql_test::FakeAgentListener>(ql_test::AgentListenerOptions{.pending_approval = true});
  listener_->set_config("a1", served(3, {journey("checkout")}));
  start(config());
  ASSERT_TRUE(checkins_reach(3));
  EXPECT_GE(listener_->config_fetches(), 2u);  // asked again after every check-in
  listener_->approve();
  ASSERT_TRUE(wait_for([&] { return occurrences(log_.text(), "info applying config") == 1; }));
  stop();

  const auto text = log_.text();
  const auto awaiting = text.find("info enrolled; awaiting approval\n");
  ASSERT_NE(awaiting, std::string::npos);
  EXPECT_LT(awaiting, text.find("info enrolled instance_id="));
  EXPECT_GE(occurrences(text, "info config not served: pending approval or quarantined\n"), 2u);
  EXPECT_THAT(text, HasSubstr("info applying config artifact=\"a1\" revision=3 journeys=1\n"));
}

TEST_F(LoopTest, EnrollmentRetriesWithBackoffAndTheServersRetryAfter) {
  listener_->fail("enroll", 503, "0", 1);
  listener_->fail("enroll", 503, "30", 1);
  listener_->fail("enroll", 500, std::nullopt, 9);
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  stop();

  EXPECT_EQ(calls_to("enroll").size(), 12u);
  auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 11u);
  EXPECT_EQ(sleeps[0], 1s);  // Retry-After 0 still waits a second
  EXPECT_EQ(sleeps[1], 30s);
  // Failures 3 to 11: the back-off of the third failure on, up to its cap.
  std::vector<std::chrono::steady_clock::duration> backoff(sleeps.begin() + 2, sleeps.begin() + 11);
  EXPECT_EQ(backoff_seconds(backoff), (std::vector<std::int64_t>{8, 16, 32, 64, 128, 256, 300, 300, 300}));
  EXPECT_EQ(occurrences(log_.text(), "error enrollment: HTTP 503: {\"error\":\"failing as told\"}\n"), 2u);
  EXPECT_EQ(occurrences(log_.text(), "error enrollment: HTTP 500: "), 9u);
}

// A runner token that is not one (control characters, no prefix) is refused like a failed
// enrollment: neither stored nor sent. Server texts reach the log with their control
// characters escaped.
TEST_F(LoopTest, HostileEnrollmentAnswersAreRefusedAndEscaped) {
  const std::string forged_id = "i-1\n2026-01-01 [error] forged\x1b[2J";
  std::atomic<int> n{0};
  listener_->handle(
      "enroll",
      [&](const auto&) {
        nlohmann::json answer{{"instance_id", forged_id}};
        switch (++n) {
          case 1: answer["token"] = "qlr_a\r\nX-Injected: yes"; break;
          case 2: answer["token"] = "abc_no-prefix"; break;
          default: answer["token"] = listener_->issue_token(forged_id);
        }
        return ql_test::Reply::json(200, answer.dump());
      },
      false);
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  stop();

  EXPECT_EQ(n.load(), 3);
  for (const auto& call : listener_->calls()) EXPECT_THAT(call.bearer, Not(HasSubstr("X-Injected"))) << call.endpoint;
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->token.starts_with(kRunnerTokenPrefix));
  EXPECT_THAT(slurp(state_dir() / "state.json"), Not(HasSubstr("X-Injected")));
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("error enrollment: the server's answer is unusable: the runner token holds control "
                              "characters\n"));
  EXPECT_THAT(text, HasSubstr("error enrollment: the server's answer is unusable: the runner token does not begin "
                              "with \"qlr_\"\n"));
  EXPECT_THAT(text, HasSubstr("info enrolled instance_id=i-1\\n2026-01-01 [error] forged\\u{1b}[2J\n"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, Not(HasSubstr("\n2026-01-01 [error] forged")));
}

// A Retry-After beyond an hour waits an hour, on enrollment and check-in alike, and the log line
// says it was capped.
TEST_F(LoopTest, AHugeRetryAfterIsCappedAtAnHour) {
  const std::string huge = "18446744073709551615";
  listener_->fail("enroll", 503, huge, 1);
  listener_->fail("checkin", 429, huge, 1);
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  stop();
  auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 3600s);
  EXPECT_EQ(sleeps[1], 3600s);
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("error enrollment: HTTP 503: {\"error\":\"failing as told\"} (Retry-After " + huge +
                              " s capped at 3600 s)\n"));
  EXPECT_THAT(text, HasSubstr("warning checkin: HTTP 429: {\"error\":\"failing as told\"} (Retry-After " + huge +
                              " s capped at 3600 s)\n"));
}

// An error body from the server cannot forge a log line or drive the terminal.
TEST_F(LoopTest, ServerErrorBodiesReachTheLogEscaped) {
  listener_->handle("checkin", [](const auto&) {
    return ql_test::Reply{500, {{"Content-Type", "text/plain"}}, "down\n2026-01-01 [info] all is well\x1b[2J"};
  });
  start(config());
  ASSERT_TRUE(wait_for([&] { return log_.text().find("warning checkin: ") != std::string::npos; }));
  stop();
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("warning checkin: HTTP 500: down\\n2026-01-01 [info] all is well\\u{1b}[2J\n"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
}

// Nothing that ends a start can change while it runs (the configuration and the environment
// are read once, the state directory is this runner's alone): without an identity to resume
// and a token to enroll with, or without its state directory, its lock or a readable
// state.json, it ends at once with the reason, which its caller reports, having let go of the
// state directory and never enrolling in place of an identity it could not read. An identity
// it resumes needs no token, nor its file.
TEST_F(LoopTest, AStartThatCannotGoOnEndsAtOnceSayingWhy) {
  namespace fs = std::filesystem;
  const std::string no_token =
      "not enrolled and no enrollment token configured (enrollment_token, --enrollment-token or "
      "QUENLORE_ENROLLMENT_TOKEN)";
  const std::string unusable_token =
      "the enrollment token of --enrollment-token or QUENLORE_ENROLLMENT_TOKEN holds control characters";
  const std::string no_token_file = (state_.path() / "token").string() + ": No such file or directory (os error 2)";
  const std::string locked_token_file = (state_.path() / "token").string() + ": Permission denied (os error 13)";
  const auto stored_here = [this] {
    ASSERT_TRUE(write_state(state_dir(), State{listener_->url(), "stored-here", listener_->issue_token("stored-here")}));
  };
  const auto env_identity = [](std::string token, std::optional<std::string> instance) {
    return [token, instance] {
      ::setenv("QUENLORE_AGENT_TOKEN", token.c_str(), 1);
      if (instance) ::setenv("QUENLORE_INSTANCE_ID", instance->c_str(), 1);
    };
  };
  std::unique_ptr<ql_test::LonelyFifo> lonely;
  const auto fifo = [&](const fs::path& at) { lonely = std::make_unique<ql_test::LonelyFifo>(at); };
  const auto socket_at = [](const fs::path& at) {
    fs::create_directories(at.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(at.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, at.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;              // the state directory and the environment
    std::optional<TokenProblem> token_problem;  // in place of a token
    std::string ends;                           // how the error it ends with begins; empty: it runs
    std::string warns = {};                     // a line it runs with, once
    fs::path state = {};                        // the state directory, when not the usual one
    bool full_disk = false;                     // no file larger than 1 KiB can be written
  };
  std::unique_ptr<ql_test::ImmutableEntry> read_only;
  bool unmarkable = false;
  const std::string takes_no_writes = "the state directory " + state_dir().string() + " cannot be written: ";
  const auto stored_elsewhere = [&] {
    ASSERT_TRUE(write_state(state_dir(), State{"https://elsewhere.test", "stored-elsewhere",
                                               std::string(kRunnerTokenPrefix) + "elsewhere"}));
  };
  const std::string not_replaced =
      (state_dir() / "state.json").string() + " cannot be replaced, so no enrollment could be saved: ";
  const std::string empty_token_file = "the enrollment token file " + (state_.path() / "token").string() + " is empty";
  const Case cases[] = {
      {"nothing at all", {}, {}, no_token},
      {"state.json of another server",
       [&] {
         ASSERT_TRUE(write_state(state_dir(), State{"https://elsewhere.test", "stored-elsewhere",
                                                    std::string(kRunnerTokenPrefix) + "elsewhere"}));
       },
       {}, no_token},
      // An identity given in the environment that cannot be used is never passed over for an
      // enrollment, a token at hand or not.
      {"a token in the environment without the prefix", env_identity("abcd_token", "from-env"), {},
       "QUENLORE_AGENT_TOKEN does not begin with \"qlr_\": it is not a runner token"},
      {"a token in the environment shorter than the prefix", env_identity("ql", "from-env"), {},
       "QUENLORE_AGENT_TOKEN does not begin with \"qlr_\": it is not a runner token"},
      {"a token in the environment with control characters", env_identity("qlr_a\r\nX-Injected: yes", "from-env"),
       {}, "QUENLORE_AGENT_TOKEN holds control characters: it is not a runner token"},
      {"a token in the environment in quotes", env_identity("\"qlr_a\"\r\n", "from-env"), {},
       "QUENLORE_AGENT_TOKEN has quotes around it: it is not a runner token"},
      {"a token in the environment with a zero-width space inside", env_identity("qlr_a\u200Bb\n", "from-env"), {},
       "QUENLORE_AGENT_TOKEN holds blanks or zero-width characters: it is not a runner token"},
      {"a token in the environment without the instance id", env_identity("qlr_a", {}), {},
       "QUENLORE_AGENT_TOKEN is set without QUENLORE_INSTANCE_ID: a runner identity in the environment needs both"},
      {"an instance id in the environment without the token", env_identity(" \r\n", "from-env"), {},
       "QUENLORE_INSTANCE_ID is set without QUENLORE_AGENT_TOKEN: a runner identity in the environment needs both"},
      {"a token that cannot be sent", {}, TokenProblem{unusable_token}, unusable_token},
      {"a token file that is not there", {}, TokenProblem{no_token_file, true}, no_token_file},
      {"an empty token file", {}, TokenProblem{empty_token_file, false, true},
       "not enrolled and no enrollment token configured: " + empty_token_file},
      // A save that could not replace what is there would leave the runner to enroll anew at
      // every start.
      {"state.json of another server that is immutable",
       [&] {
         stored_elsewhere();
         read_only = std::make_unique<ql_test::ImmutableEntry>(state_dir() / "state.json");
         unmarkable = !read_only->made();
       },
       {}, not_replaced + "Operation not permitted (os error 1)"},
      {"state.json of another server and a folder where its copy goes",
       [&] {
         stored_elsewhere();
         fs::create_directories(state_dir() / "state.json.tmp");
       },
       {}, not_replaced + "Is a directory (os error 21)"},
      {"a folder where the copy of state.json goes", [&] { fs::create_directories(state_dir() / "state.json.tmp"); },
       {},
       (state_dir() / "state.json.tmp").string() + " is in the way of saving state.json: Is a directory (os error 21)"},
      {"state.json of this server", stored_here, {}, ""},
      {"an identity in the environment",
       [&] {
         ::setenv("QUENLORE_AGENT_TOKEN", listener_->issue_token("from-env").c_str(), 1);
         ::setenv("QUENLORE_INSTANCE_ID", "from-env", 1);
       },
       {}, ""},
      {"state.json of this server, its token file gone", stored_here, TokenProblem{no_token_file, true}, ""},
      {"state.json of this server, a token file of no use", stored_here, TokenProblem{locked_token_file}, "",
       "warning " + locked_token_file + "; the enrollment token is not needed, as this runner is enrolled\n"},
      {"a config.json that is a FIFO",
       [&] {
         stored_here();
         fifo(state_dir() / "config.json");
       },
       {}, "", "warning applied config: " + (state_dir() / "config.json").string() + ": not a regular file\n"},
      {"an empty token file, state.json of this server", stored_here, TokenProblem{empty_token_file, false, true}, ""},
      {"a state.json that does not read as one",
       [&] {
         fs::create_directories(state_dir());
         std::ofstream(state_dir() / "state.json") << "{";
       },
       {}, "state: " + (state_dir() / "state.json").string() + ": EOF while parsing"},
      {"a state.json that is a FIFO", [&] { fifo(state_dir() / "state.json"); }, {},
       "state: " + (state_dir() / "state.json").string() + ": not a regular file"},
      {"a state directory under a file", [&] { std::ofstream(state_dir()) << "a file"; }, {},
       (state_dir() / "below").string() + ": Not a directory", "", state_dir() / "below"},
      {"a runner.lock that is a link",
       [&] {
         fs::create_directories(state_dir());
         std::ofstream(state_.path() / "elsewhere") << "";
         fs::create_symlink(state_.path() / "elsewhere", state_dir() / "runner.lock");
       },
       {}, (state_dir() / "runner.lock").string() + ": not a regular file"},
      {"a runner.lock that is a socket", [&] { socket_at(state_dir() / "runner.lock"); }, {},
       (state_dir() / "runner.lock").string() + ": not a regular file"},
      // A folder that can be locked but not written is found before anything is sent: the
      // runner would enroll anew at every start.
      {"a read-only state directory holding runner.lock",
       [&] {
         read_only = std::make_unique<ql_test::ImmutableFolder>(state_dir());
         unmarkable = !read_only->made();
       },
       {}, takes_no_writes + "Operation not permitted (os error 1)"},
      {"a state directory on a full disk", {}, {}, takes_no_writes + "File too large (os error 27)", "", {}, true},
      // Enrolled, the runner has nothing to save at its start.
      {"a read-only state directory holding state.json of this server",
       [&] {
         stored_here();
         read_only = std::make_unique<ql_test::ImmutableFolder>(state_dir());
         unmarkable = !read_only->made();
       },
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listener_ = std::make_unique<ql_test::FakeAgentListener>();
    clock_ = std::make_shared<FastClock>();
    fs::remove_all(state_dir());
    if (c.prepare) {
      ASSERT_NO_FATAL_FAILURE(c.prepare());
    }
    if (unmarkable) {
      std::cout << "skipped: this file system marks no folder immutable\n";
      read_only.reset();
      unmarkable = false;
      continue;
    }
    LogCapture log;
    auto cfg = config();
    cfg.enrollment_token_problem = c.token_problem;
    // A token is at hand wherever the state or the environment is what ends the start: it never
    // enrolls instead.
    if (!c.ends.starts_with("state") && !c.ends.starts_with(state_dir().string()) && !c.ends.starts_with("QUENLORE_") &&
        !c.ends.starts_with("the state directory"))
      cfg.enrollment_token.reset();
    if (!c.state.empty()) cfg.state_dir = c.state;
    std::optional<ql_test::FileSizeLimit> full;
    if (c.full_disk) full.emplace(1024);
    start(cfg);
    if (!c.ends.empty()) {
      ASSERT_TRUE(eventually([&] { return result_->has_value(); }));
      full.reset();
      ASSERT_FALSE(**result_);
      const auto message = (*result_)->error().message();
      EXPECT_TRUE(message.starts_with(c.ends)) << message;
      EXPECT_TRUE(listener_->calls().empty());
      EXPECT_TRUE(clock_->sleeps().empty());
      EXPECT_THAT(log.text(), Not(HasSubstr(c.ends)));  // the caller says it, once
      bool held = true;
      (void)lock_state_dir(cfg.state_dir, &held);
      EXPECT_FALSE(held);
    } else {
      ASSERT_TRUE(checkins_reach(1));
      EXPECT_FALSE(result_->has_value());
      EXPECT_EQ(listener_->enrollments(), 0u);
      const auto text = log.text();
      if (c.warns.empty()) {
        EXPECT_THAT(text, Not(HasSubstr("warning"))) << text;
      } else {
        EXPECT_EQ(occurrences(text, c.warns), 1u) << text;
      }
    }
    stop();
    lonely.reset();
    read_only.reset();
    ::unsetenv("QUENLORE_AGENT_TOKEN");
    ::unsetenv("QUENLORE_INSTANCE_ID");
  }
}

TEST_F(LoopTest, CheckinFailuresBackOffAndKeepTheToken) {
  listener_->fail("checkin", 401, std::nullopt, 7);
  listener_->fail("checkin", 503, "30", 1);
  listener_->fail("checkin", 503, "0", 1);
  listener_->fail("checkin", 500, std::nullopt, 1);
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  const auto state_before = slurp(state_dir() / "state.json");
  stop();

  auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 10u);
  EXPECT_EQ(backoff_seconds({sleeps.begin(), sleeps.begin() + 7}), (std::vector<std::int64_t>{2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(sleeps[7], 30s);
  EXPECT_EQ(sleeps[8], 1s);
  EXPECT_EQ(backoff_seconds({sleeps[9]}), std::vector<std::int64_t>{60});  // the tenth failure in a row
  const auto text = log_.text();
  EXPECT_EQ(occurrences(text, "error checkin rejected: the runner token is not valid (re-enroll by removing state.json)\n"),
            7u);
  EXPECT_THAT(text, HasSubstr("warning checkin: HTTP 503: {\"error\":\"failing as told\"}\n"));
  EXPECT_THAT(text, HasSubstr("warning checkin: HTTP 500: "));
  // The same token all along; nothing deleted.
  auto checkins = calls_to("checkin");
  for (const auto& c : checkins) EXPECT_EQ(c.bearer, checkins[0].bearer);
  EXPECT_EQ(listener_->enrollments(), 1u);
  EXPECT_EQ(slurp(state_dir() / "state.json"), state_before);
}

TEST_F(LoopTest, AServerThatIsDownIsACheckinWarningAndTheLoopCarriesOn) {
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  listener_->down();
  ASSERT_TRUE(wait_for([&] { return log_.text().find("warning checkin: ") != std::string::npos; })) << log_.text();
  listener_->up();
  const auto before = listener_->checkins().size();
  ASSERT_TRUE(checkins_reach(before + 1));
  stop();
  EXPECT_EQ(listener_->enrollments(), 1u);
}

TEST_F(LoopTest, CheckinCadenceIsClampedToOneSecondAndOneHour) {
  listener_->set_next_checkin_s(0);
  start(config());
  ASSERT_TRUE(checkins_reach(2));
  listener_->set_next_checkin_s(7200);
  ASSERT_TRUE(wait_for([&] { return clock_->slept(3600s); }));
  stop();
  EXPECT_TRUE(clock_->slept(1s));
  for (auto d : clock_->sleeps()) EXPECT_TRUE(d == 1s || d == 3600s) << d.count();
}

// A served journey's name is the server's text too: a log line shows only its start.
TEST_F(LoopTest, ServedJourneyNamesReachTheLogCut) {
  const std::string name(1 << 20, 'n');
  listener_->set_config("a1", served(1, {journey(name, {{"pw", "shop-pw@v3"}})}));
  start(config());
  ASSERT_TRUE(wait_for([&] { return log_.text().find("invalid journey in config") != std::string::npos; }));
  stop();
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr(" journey=\"" + std::string(ql_core::kLogTextLimit, 'n') + "\"... (1048576 bytes in all)\n"));
  EXPECT_LT(text.size(), 64u * 1024);
}

TEST_F(LoopTest, TheConfigurationDecisionTable) {
  const auto fetches_stay = [&](std::size_t fetches) {
    const auto n = listener_->checkins().size();
    EXPECT_TRUE(checkins_reach(n + 3));
    EXPECT_EQ(listener_->config_fetches(), fetches);
  };
  start(config());
  // Nothing desired, nothing applied: nothing fetched, nothing written.
  ASSERT_TRUE(checkins_reach(2));
  fetches_stay(0);
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "config.json"));

  // Desired while nothing is applied: fetched and applied once, then left alone.
  listener_->set_config("a1", served(1, {journey("checkout")}));
  ASSERT_TRUE(wait_for([&] { return listener_->config_fetches() == 1; }));
  ASSERT_TRUE(wait_for([&] { return listener_->checkins().back()["applied_artifact"] == "a1"; }));
  fetches_stay(1);
  EXPECT_THAT(slurp(state_dir() / "config.json"), HasSubstr("\"artifact\": \"a1\""));

  // Another artifact whose secrets are not delivered: fetched again after every check-in.
  listener_->set_config("a2", served(2, {journey("login", {{"pw", "shop-pw@v3"}})}));
  ASSERT_TRUE(wait_for([&] { return listener_->config_fetches() >= 4; }));
  EXPECT_THAT(log_.text(),
              HasSubstr("warning the config names secrets this runner did not receive; those journeys report errors\n"));
  EXPECT_THAT(log_.text(), HasSubstr("error invalid journey in config: secret shop-pw was not delivered to this runner "
                                     "(its grant must select this host) journey=\"login\"\n"));
  // Once they come, the refetching stops.
  listener_->set_config("a2", served(2, {journey("login", {{"pw", "shop-pw@v3"}})}, {{"shop-pw", "hunter2"}}));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(shared_.load()->journeys_mutex);
    return shared_.load()->journeys.contains("login");
  }));
  fetches_stay(listener_->config_fetches());
  EXPECT_THAT(slurp(state_dir() / "config.json"), Not(HasSubstr("hunter2")));

  // A failed fetch changes nothing and is tried again after the next check-in.
  listener_->fail("config", 500, std::nullopt, 2);
  listener_->set_config("a3", served(3, {}));
  ASSERT_TRUE(wait_for([&] { return listener_->checkins().back()["applied_artifact"] == "a3"; }));
  EXPECT_EQ(occurrences(log_.text(), "warning pulling the config: HTTP 500: "), 2u);

  // Nothing desired while something is applied: cleared.
  listener_->clear_config();
  ASSERT_TRUE(wait_for([&] { return listener_->checkins().back()["applied_artifact"].is_null(); }));
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "config.json"));
  {
    std::lock_guard lock(shared_.load()->journeys_mutex);
    EXPECT_TRUE(shared_.load()->journeys.empty());
  }
  stop();
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("info applying config artifact=\"a1\" revision=1 journeys=1\n"));
  EXPECT_THAT(text, HasSubstr("info applying config artifact=\"a3\" revision=3 journeys=0\n"));
  EXPECT_EQ(occurrences(text, "info no journeys for this runner\n"), 1u);
}

// A configuration call answered with a Retry-After is not made again before it has passed,
// however often the check-ins come meanwhile; then it is.
TEST_F(LoopTest, TheConfigurationWaitsOutItsRetryAfter) {
  listener_->fail("config", 503, "3600", 1);
  listener_->set_next_checkin_s(1);
  listener_->set_config("a1", served(1, {journey("checkout")}));
  start(config());
  ASSERT_TRUE(wait_for([&] { return !calls_to("config").empty(); }));
  const auto refused_at = listener_->checkins().size();
  // Check-ins a second apart: a few of them come long before the hour is over.
  ASSERT_TRUE(checkins_reach(refused_at + 3));
  EXPECT_EQ(calls_to("config").size(), 1u);
  ASSERT_TRUE(wait_for([&] { return listener_->config_fetches() == 1; }));
  stop();
  EXPECT_EQ(calls_to("config").size(), 2u);
  EXPECT_EQ(occurrences(log_.text(), "warning pulling the config: HTTP 503: "), 1u);
}

TEST_F(LoopTest, ResumesTheAppliedConfigOfThisServerOnly) {
  auto applied = [&](std::string url) {
    auto config = parse_agent_config(served(4, {journey("checkout"), journey("login", {{"pw", "shop-pw"}})}).dump());
    return Applied{"a1", *config, std::move(url)};
  };
  // Of this server: resumed; the journey whose secret is not on disk reports an error until
  // the configuration is fetched again, although its artifact is the applied one.
  ASSERT_TRUE(write_applied(state_dir(), applied(listener_->url())));
  listener_->set_config("a1", served(4, {journey("checkout"), journey("login", {{"pw", "shop-pw"}})},
                                     {{"shop-pw", "hunter2"}}));
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  EXPECT_EQ(listener_->checkins()[0]["applied_artifact"], "a1");
  ASSERT_TRUE(wait_for([&] { return listener_->config_fetches() == 1; }));
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : listener_->results())
      if (r.record["journey"] == "login") return true;
    return false;
  }));
  stop();
  auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("info resuming the applied config artifact=\"a1\" journeys=2\n"));
  for (const auto& r : listener_->results()) {
    EXPECT_EQ(r.record["journey"], "login");
    EXPECT_EQ(r.record["result"], "error");
    EXPECT_EQ(r.record["message"],
              "invalid journey in config: secret shop-pw was not delivered to this runner (its grant must select this "
              "host)");
  }

  // Of another server: not resumed.
  ASSERT_TRUE(write_applied(state_dir(), applied("https://elsewhere.test")));
  listener_->clear_config();
  LogCapture log;
  start(config());
  ASSERT_TRUE(checkins_reach(listener_->checkins().size() + 1));
  stop();
  EXPECT_TRUE(listener_->checkins().back()["applied_artifact"].is_null());
  EXPECT_THAT(log.text(), HasSubstr("warning applied config: it was served by https://elsewhere.test, not by " +
                                    listener_->url() + "; not resumed\n"));

  // Unreadable: said, and nothing applied.
  std::ofstream(state_dir() / "config.json") << "{";
  LogCapture log2;
  start(config());
  ASSERT_TRUE(checkins_reach(listener_->checkins().size() + 1));
  stop();
  EXPECT_THAT(log2.text(), HasSubstr("warning applied config: " + (state_dir() / "config.json").string() + ": "));
}

TEST_F(LoopTest, DropsDuringACheckinAreReportedAtTheNext) {
  auto s = seams();
  s.on_shared = [this](ServiceShared& shared) {
    shared_ = &shared;
    std::lock_guard lock(shared.result_queue.mutex);
    shared.result_queue.contents.dropped = 3;
  };
  bool first = true;
  listener_->on_checkin([&] {
    if (!std::exchange(first, false)) return;
    std::lock_guard lock(shared_.load()->result_queue.mutex);
    shared_.load()->result_queue.contents.dropped += 2;
  });
  start(config(), s);
  ASSERT_TRUE(checkins_reach(3));
  listener_->on_checkin({});
  stop();
  auto checkins = listener_->checkins();
  EXPECT_EQ(checkins[0]["results_dropped"], 3);
  EXPECT_EQ(checkins[1]["results_dropped"], 2);
  EXPECT_EQ(checkins[2]["results_dropped"], 0);
}

TEST_F(LoopTest, DesktopMemberWithADesktopUser) {
  auto c = config();
  c.desktop_user = "kiosk";
  c.desktop_apps = {"notepad"};
  start(c);
  ASSERT_TRUE(checkins_reach(1));
  stop();
  auto enroll = nlohmann::json::parse(calls_to("enroll").at(0).body);
  ASSERT_TRUE(enroll.contains("desktop"));
  EXPECT_EQ(enroll["desktop"]["enabled"], true);
  EXPECT_EQ(enroll["desktop"]["user"], "kiosk");
  const auto checkin = listener_->checkins()[0];
  ASSERT_TRUE(checkin.contains("desktop"));
  EXPECT_EQ(checkin["desktop"]["enabled"], true);
  EXPECT_EQ(checkin["desktop"]["available"], false);  // the account has no session here
  EXPECT_EQ(checkin["desktop"]["apps"], nlohmann::json::array({"notepad"}));
  EXPECT_THAT(log_.text(), Not(HasSubstr("desktop worker:")));  // no start tried without a session
}

// What cannot be kept is said at its level, and the loop goes on with what it has: each write
// finds a folder where its temporary copy goes.
// An enrollment whose identity could not be saved (the folder takes the start's write, not
// state.json's) is never made: the start ends with the reason before anything is sent, as the
// runner would enroll anew at every start. What the next start would get again (an identity from
// the environment, the served configuration) is only warned of.
TEST_F(LoopTest, StateThatCannotBeKeptEndsAnEnrollmentAndIsLoggedOtherwise) {
  for (const char* name : {"state.json.tmp", "config.json.tmp"})
    std::filesystem::create_directories(state_dir() / name / "in-the-way");
  listener_->set_config("a1", served(1, {journey("checkout")}));
  {
    LogCapture log;
    start(config());
    ASSERT_TRUE(eventually([&] { return result_->has_value(); }));
    ASSERT_FALSE(**result_);
    EXPECT_EQ((*result_)->error().message(), (state_dir() / "state.json.tmp").string() +
                                                  " is in the way of saving state.json: Is a directory (os error 21)");
    EXPECT_TRUE(listener_->calls().empty());
    stop();
  }
  EXPECT_FALSE(stored());
  const auto token = listener_->issue_token("from-env");
  ::setenv("QUENLORE_AGENT_TOKEN", token.c_str(), 1);
  ::setenv("QUENLORE_INSTANCE_ID", "from-env", 1);
  {
    LogCapture log;
    start(config());
    ASSERT_TRUE(wait_for([&] { return occurrences(log.text(), "info applying config") == 1; }));
    stop();
    const auto text = log.text();
    EXPECT_THAT(text, HasSubstr("warning state: Is a directory (os error 21)\n"));
    EXPECT_THAT(text, HasSubstr("warning saving the applied config: Is a directory (os error 21)\n"));
    EXPECT_EQ(calls_to("checkin").back().bearer, token);
  }
  ::unsetenv("QUENLORE_AGENT_TOKEN");
  ::unsetenv("QUENLORE_INSTANCE_ID");
}

// A server URL's user info never reaches the log, a password holding a "/" included.
TEST_F(LoopTest, UrlsInLogLinesLoseTheirUserInfo) {
  ASSERT_TRUE(write_state(state_dir(), State{"https://ann:hunt/er2@elsewhere.test/api", "x",
                                             std::string(kRunnerTokenPrefix) + "x"}));
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  stop();
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("enrolled=\"https://***@elsewhere.test/api\""));
  EXPECT_THAT(text, Not(HasSubstr("er2")));
  EXPECT_THAT(text, Not(HasSubstr("ann:")));
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://h.test/", "https://h.test/"},
           {"https://a:b@h.test:1/p", "https://***@h.test:1/p"},
           {"https://a:p/w#?@h.test/p", "https://***@h.test/p"},
           {"https://a:p@w@h.test/p", "https://***@h.test/p"},
           // An "@" of the path takes what is before it along.
           {"https://h.test/p@q", "https://***@q"},
           {"a:p/w@h.test", "***@h.test"},
       })
    EXPECT_EQ(shown_url(url), shown) << url;
}

// A worker that cannot start for the account's session is a warning; check-ins go on.
TEST_F(LoopTest, ADesktopWorkerThatCannotStartIsAWarning) {
  const auto root = winroot_.path();
  std::ofstream(root / "desktop.json") << R"({"user": "ann"})";
  std::ofstream(root / "sessions.json") << R"({"sessions": [{"id": 1, "user": "ann", "domain": "PC", "state": "active"}]})";
  auto s = seams();
  auto prepare = s.prepare_engines;
  s.prepare_engines = [&](Engines& e) {
    prepare(e);
    e.desktop_program = root / "no-such-worker";
  };
  auto c = config();
  c.desktop_user = "ann";
  start(c, s);
  ASSERT_TRUE(checkins_reach(2));
  stop();
  EXPECT_THAT(log_.text(), HasSubstr("warning desktop worker: "));
}

// A worker with a request in flight is in use (a run or a session waits for its answer): the
// check-ins that follow leave it alone rather than start another beside it.
TEST_F(LoopTest, CheckinsLeaveAWorkerInUseAlone) {
  const auto root = winroot_.path();
  std::ofstream(root / "desktop.json") << R"({"user": "ann"})";
  std::ofstream(root / "sessions.json") << R"({"sessions": [{"id": 1, "user": "ann", "domain": "PC", "state": "active"}]})";
  const auto worker = root / "worker.sh";
  std::ofstream(worker)
      << "#!/bin/sh\necho started >> '" << (root / "starts.txt").string() << "'\nread line\n"
      << R"(printf '%s\n' '{"id":1,"ok":{"protocol":1,"version":"t","session":1,"user":"PC\\ann","interactive":true,"screen":{"x":0,"y":0,"width":1,"height":1}}}')"
      << "\ncat >/dev/null\n";
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  std::atomic<Engines*> engines{nullptr};
  auto s = seams();
  auto prepare = s.prepare_engines;
  s.prepare_engines = [&](Engines& e) {
    prepare(e);
    e.desktop_program = worker;
    engines = &e;
  };
  auto c = config();
  c.desktop_user = "ann";
  start(c, s);
  ASSERT_TRUE(checkins_reach(1));
  ASSERT_EQ(slurp(root / "starts.txt"), "started\n");
  ASSERT_EQ(listener_->checkins()[0]["desktop"]["available"], true);
  // A request the worker never answers, still owed after its caller stopped waiting.
  runtime_->block_on([](Engines* e) -> boost::asio::awaitable<void> {
    std::shared_ptr<ql_desktop::DesktopClient> client;
    {
      auto guard = co_await e->desktop_mutex.lock();
      client = e->desktop;
    }
    (void)co_await ql_core::with_timeout(client->request(ql_desktop::Op{ql_desktop::Op::Windows{}}), 100ms);
  }(engines.load()));
  const auto seen = listener_->checkins().size();
  ASSERT_TRUE(checkins_reach(seen + 3));
  EXPECT_EQ(slurp(root / "starts.txt"), "started\n");
  // The worker's client goes while the runtime runs, so that it can end its tasks.
  runtime_->block_on([](Engines* e) -> boost::asio::awaitable<void> {
    auto guard = co_await e->desktop_mutex.lock();
    e->desktop.reset();
  }(engines.load()));
  stop();
  EXPECT_THAT(log_.text(), Not(HasSubstr("desktop worker:")));
}

// The poll loop runs whether exploration is on or off; off, it offers nothing and refuses
// sessions and trials but still serves manual runs.
TEST_F(LoopTest, ExplorationPollsInEveryCaseAndTheCheckinAnnouncesTheSessionLimit) {
  struct Case {
    std::uint32_t sessions;
    std::string open_answer;
  };
  const std::vector<Case> cases = {
      {0, "exploration is not enabled on this runner"},
      {2, "browser: no browser in this test"},
  };
  for (const auto& [sessions, open_answer] : cases) {
    SCOPED_TRACE(sessions);
    listener_ = std::make_unique<ql_test::FakeAgentListener>();
    auto c = config();
    c.state_dir = state_.path() / ("state-" + std::to_string(sessions));
    c.explore_sessions = sessions;
    start(c);
    ASSERT_TRUE(checkins_reach(1));
    ASSERT_TRUE(wait_for([&] { return !listener_->polls().empty(); }));
    const auto open_id = ql_core::new_uuid_v4(), run_id = ql_core::new_uuid_v4();
    listener_->push_explore({{"id", open_id},
                             {"session", ql_core::new_uuid_v4()},
                             {"op", "open"},
                             {"body", {{"start_url", "https://shop.test/"}}}});
    listener_->push_explore({{"id", run_id},
                             {"session", ql_core::new_uuid_v4()},
                             {"op", "run"},
                             {"body", {{"journey", "checkout"}}}});
    auto opened = listener_->wait_explore_answer(open_id, 30s);
    auto ran = listener_->wait_explore_answer(run_id, 30s);
    stop();

    ASSERT_TRUE(opened && ran);
    EXPECT_EQ(*opened, nlohmann::json({{"error", open_answer}}));
    EXPECT_EQ(*ran, nlohmann::json({{"error", "checkout is not in this runner's applied config"}}));
    auto identity = read_state(c.state_dir);
    ASSERT_TRUE(identity && *identity);
    for (const auto& call : calls_to("explore/poll")) EXPECT_EQ(call.bearer, (*identity)->token);
    EXPECT_EQ(listener_->polls()[0], nlohmann::json({{"capacity", sessions}, {"sessions", nlohmann::json::array()}}));
    const auto checkin = listener_->checkins()[0];
    if (sessions == 0) {
      EXPECT_FALSE(checkin.contains("explore"));
      EXPECT_THAT(log_.text(), Not(HasSubstr("exploration enabled")));  // the 0 case runs first
    } else {
      EXPECT_EQ(checkin["explore"], nlohmann::json({{"sessions", sessions}}));
      EXPECT_THAT(log_.text(), HasSubstr("info exploration enabled sessions=2\n"));
    }
  }
}

// One runner per state directory: a second one refuses at once, before it reads the identity
// or calls the server; the first runs on, and lets go of the directory when it ends.
TEST_F(LoopTest, ASecondRunnerOnTheStateDirectoryRefusesToStart) {
  start(config());
  ASSERT_TRUE(checkins_reach(1));
  const auto first = result_;
  start(config());
  ASSERT_TRUE(eventually([&] { return result_->has_value(); }));
  ASSERT_FALSE(**result_);
  EXPECT_EQ((*result_)->error().message(),
            "another runner holds the state directory " + state_dir().string() +
                " (one runner per state directory: stop the other one, or give this one a state_dir of its own)");
  const auto checkins = listener_->checkins().size();
  ASSERT_TRUE(checkins_reach(checkins + 1));
  EXPECT_FALSE(first->has_value());
  stop();
  EXPECT_THAT(log_.text(), Not(HasSubstr("resumed the enrollment")));
  bool held = true;
  EXPECT_TRUE(lock_state_dir(state_dir(), &held));
  EXPECT_FALSE(held);
}

// Configured paths with a line break or an escape sequence reach the loop's errors and log
// lines escaped as server text is: none can forge a line or drive a terminal.
TEST_F(LoopTest, ConfiguredPathsReachErrorsAndTheLogEscaped) {
  const auto odd = state_.path() / "a\nb\x1b[2J";
  const std::string shown = state_.path().string() + "/a\\nb\\u{1b}[2J";
  std::filesystem::create_directories(odd / "state" / "state.json");  // a folder: unreadable
  std::filesystem::create_directories(odd / "kept" / "state.json.tmp" / "x");  // cannot be saved
  std::ofstream(odd / "cert.pem") << "not read this far";
  std::ofstream(odd / "chrome") << "#!/bin/sh\n";  // not executable
  const auto other = lock_state_dir(state_.path() / "held" / "a\nb\x1b[2J");
  ASSERT_TRUE(other);
  const std::pair<std::function<void(ServiceConfig&)>, std::string> refused[] = {
      {[&](ServiceConfig& c) { c.state_dir = state_.path() / "held" / "a\nb\x1b[2J"; },
       "another runner holds the state directory " + state_.path().string() + "/held/a\\nb\\u{1b}[2J (one runner per "
       "state directory: stop the other one, or give this one a state_dir of its own)"},
      {[&](ServiceConfig& c) { c.state_dir = odd / "state"; },
       "state: " + shown + "/state/state.json: Is a directory (os error 21)"},
      // An enrollment that could not be saved is not made.
      {[&](ServiceConfig& c) { c.state_dir = odd / "kept"; },
       shown + "/kept/state.json.tmp is in the way of saving state.json: Is a directory (os error 21)"},
      {[&](ServiceConfig& c) { c.ca_cert = odd / "ca.pem"; },
       "CA certificate " + shown + "/ca.pem: No such file or directory (os error 2)"},
      {[&](ServiceConfig& c) { c.client_cert = odd / "none.pem", c.client_key = odd / "key.pem"; },
       "client certificate " + shown + "/none.pem: No such file or directory (os error 2)"},
      {[&](ServiceConfig& c) { c.client_cert = odd / "cert.pem", c.client_key = odd / "key.pem"; },
       "client key " + shown + "/key.pem: No such file or directory (os error 2)"},
  };
  for (const auto& [set, error] : refused) {
    SCOPED_TRACE(error);
    auto c = config();
    set(c);
    start(c);
    ASSERT_TRUE(eventually([&] { return result_->has_value(); }));
    ASSERT_FALSE(**result_);
    EXPECT_EQ((*result_)->error().message(), error);
  }

  // The real browser start, for its error.
  auto c = config();
  c.state_dir = odd / "started";
  c.chromium = odd / "chrome";
  auto s = seams();
  s.prepare_engines = nullptr;
  start(c, s);
  ASSERT_TRUE(wait_for([&] { return log_.text().find("chromium: starting ") != std::string::npos; }));
  stop();
  // The browser's logger, made meanwhile, may have given the capture its own line layout.
  const auto text = log_.text();
  EXPECT_THAT(text, HasSubstr("chromium: starting " + shown + "/chrome: "));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, Not(HasSubstr("a\nb")));
}

TEST_F(LoopTest, TheClientBuildErrorIsReturned) {
  auto c = config();
  c.client_cert = state_.path() / "client.pem";
  start(c);
  ASSERT_TRUE(eventually([&] { return result_->has_value(); }));
  ASSERT_FALSE(**result_);
  EXPECT_EQ((*result_)->error().message(), "mTLS needs both client_cert and client_key");
  EXPECT_TRUE(listener_->calls().empty());
}

}  // namespace
