// `quenlore-agent run` as its users meet it: the built program against the fake agent
// listener over HTTPS (once with client certificates), running browser journeys in real
// Chromium on loopback pages at their instants, through an outage of the server, a
// configuration change under a slow run, and SIGTERM.
#include <algorithm>
#include <iostream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_e2e.h"
#include "fifo.h"
#include "state_faults.h"
#include "quenlore_agent/service/result_queue.h"
#include "quenlore_agent/service/schedule.h"
#include "quenlore_agent/service/state.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::e2e;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kPassing = "app.step(\"open\");\napp.assert(true, \"open\");\n";
const char* const kFailing = "app.step(\"open\");\napp.assert(false, \"no such thing\");\n";

class RunE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.route("/", "<html><head><title>Shop</title></head><body><h1>Shop</h1></body></html>");
    pages_.handle("/slow", [](const ql_test::HttpRequestSeen&) {
      ql_test::Reply r{200, {{"Content-Type", "text/html"}}, "<title>Slow</title><p>at last</p>"};
      r.delay = 6s;
      return r;
    });
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(dir_.path() / "windows");
  }
  void TearDown() override {
    agent_.reset();
    // No browser outlives its agent.
    EXPECT_TRUE(wait_for([&] { return browsers_under(dir_.path().string()).empty(); }, 15s));
    for (pid_t pid : browsers_under(dir_.path().string())) ::kill(pid, SIGKILL);
  }

  std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::string page(const std::string& path = "/") const { return pages_.origin() + path; }

  void listen(bool mtls = false) {
    listener_ = std::make_unique<ql_test::FakeAgentListener>(ql_test::AgentListenerOptions{.mtls = mtls});
    listener_->set_next_checkin_s(1);
  }
  struct Start {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // Gives an option of the command line another value.
    void set(const std::string& option, const std::string& value) {
      const auto at = std::find(args.begin(), args.end(), option);
      if (at == args.end()) {
        args.push_back(option);
        args.push_back(value);
      } else {
        *(at + 1) = value;
      }
    }
  };
  void start_agent(std::uint32_t concurrency = 2, bool enrollment_token = true) {
    auto start = agent_start(concurrency, enrollment_token);
    agent_ = std::make_unique<AgentProcess>(std::move(start.args), std::move(start.env));
  }
  Start agent_start(std::uint32_t concurrency, bool enrollment_token) {
    const auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
    std::string toml = "chromium = " + q(ql_test::chromium_for_tests()) + "\n";
    // No no_sandbox: as root, `run` implies it.
    toml += "chromium_args = [";
    for (const auto& flag : ql_test::chromium_test_flags()) toml += q(flag) + ", ";
    toml += "]\n";
    dir_.write("agent.toml", toml);
    std::vector<std::string> args = {"run",         "--config",     (dir_.path() / "agent.toml").string(),
                                     "--server-url", listener_->url(), "--ca-cert",
                                     listener_->ca_file(), "--state-dir", state().string(),
                                     "--concurrency", std::to_string(concurrency)};
    if (listener_->options().mtls) {
      args.push_back("--client-cert");
      args.push_back(listener_->client_cert_file());
      args.push_back("--client-key");
      args.push_back(listener_->client_key_file());
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", tmp().string()},
        {"HOME", dir_.path().string()},
        {"QUENLORE_WINAPI_ROOT", (dir_.path() / "windows").string()}};
    if (enrollment_token) env.emplace_back("QUENLORE_ENROLLMENT_TOKEN", listener_->options().enrollment_token);
    return Start{std::move(args), std::move(env)};
  }
  // Waits for `done`, giving up early when the agent has ended.
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    wait_for([&] { return (agent_ && agent_->ended()) || done(); }, limit);
    return done();
  }
  std::string context() { return agent_ ? "agent output:\n" + agent_->output() : ""; }

  ql_test::TempDir dir_;
  ql_test::HttpServer pages_;
  std::unique_ptr<ql_test::FakeAgentListener> listener_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(RunE2e, EnrollsOverMutualTlsAndRunsJourneysAtTheirInstants) {
  listen(/*mtls=*/true);
  listener_->set_config("a1", served_config(1, {ql_test::served_browser_journey("pass", page(), kPassing, "2s"),
                                                ql_test::served_browser_journey("fail", page(), kFailing, "2s")}));
  start_agent();
  ASSERT_TRUE(eventually([&] { return runs_of(*listener_, "pass").size() >= 3 && runs_of(*listener_, "fail").size() >= 2; }))
      << context();

  EXPECT_EQ(listener_->enrollments(), 1u);
  const auto instance = listener_->enrolled_instances().at(0);
  for (const auto& [name, result] : {std::pair{"pass", "passed"}, std::pair{"fail", "failed"}}) {
    SCOPED_TRACE(name);
    const auto runs = runs_of(*listener_, name);
    const auto phase = schedule_offset(name, instance, std::chrono::seconds(2)).count();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto& r = runs[i].record;
      EXPECT_EQ(r["result"], result) << r.dump();
      EXPECT_EQ(r["revision"], 1);
      // Started just after one of the journey's instants, at most one run per instant.
      EXPECT_LT(((started_ms(r) - phase) % 2000 + 2000) % 2000, 1000) << r["started_at"];
      if (i > 0) {
        EXPECT_GE(started_ms(r) - started_ms(runs[i - 1].record), 1500);
      }
      // Evidence travels as parts named in the record.
      for (const auto& e : r["evidence"]) {
        const auto part = e["part"].get<std::string>();
        ASSERT_TRUE(runs[i].evidence.contains(part)) << part;
        if (e["media_type"] == "image/png") {
          EXPECT_EQ(runs[i].evidence.at(part).substr(1, 3), "PNG");
        }
      }
    }
    if (std::string(name) == "fail") {
      // A failed step leaves its evidence; a scheduled run keeps none of a passed one.
      EXPECT_FALSE(runs[0].record["evidence"].empty()) << runs[0].record.dump();
      EXPECT_THAT(runs[0].record["message"].get<std::string>(), HasSubstr("no such thing"));
    }
  }
  const auto checkins = listener_->checkins();
  EXPECT_EQ(checkins.back()["applied_artifact"], "a1");
  EXPECT_EQ(checkins.back()["health"], "healthy");
  EXPECT_EQ(checkins.back()["browser"]["available"], true);
}

TEST_F(RunE2e, AnOutageOverflowsTheQueueAndEveryRunIsDeliveredOrCounted) {
  listen();
  std::vector<nlohmann::json> journeys = {ql_test::served_browser_journey("pass", page(), kPassing, "2s")};
  // Runs that end at once (their script does not pass the check): many records, little work.
  for (int i = 0; i < 12; ++i)
    journeys.push_back(ql_test::served_browser_journey("broken-" + std::to_string(i), page(), "app.step(\"x\"\n", "1s"));
  listener_->set_config("a1", served_config(1, journeys));
  start_agent(4);
  ASSERT_TRUE(eventually([&] { return listener_->results().size() >= 10; })) << context();

  listener_->down();
  // The outage lasts until more runs have finished than the queue holds: none of them can be
  // delivered, so the queue must have dropped some.
  const auto finished_before = occurrences(agent_->output(), "run finished");
  ASSERT_TRUE(eventually([&] {
    return occurrences(agent_->output(), "run finished") > finished_before + MAX_QUEUED_RESULTS;
  })) << context();
  const auto checkins_before = listener_->checkins().size();
  listener_->up();

  // The first check-in after the outage reports the drops and a degraded health.
  ASSERT_TRUE(eventually([&] { return listener_->checkins().size() > checkins_before; })) << context();
  const auto first = listener_->checkins().at(checkins_before);
  ASSERT_GT(first["results_dropped"].get<std::uint64_t>(), 0u) << first.dump();
  EXPECT_EQ(first["health"], "degraded");
  EXPECT_EQ(first["message"], std::to_string(first["results_dropped"].get<std::uint64_t>()) +
                                  " results dropped while the server was unreachable");

  // No more runs; then every run that finished is either delivered or counted as dropped. (A
  // record can be both: one the queue drops while a batch holding its copy is on its way.)
  listener_->clear_config();
  std::uint64_t finished = 0, delivered = 0, dropped = 0;
  const auto count = [&] {
    const auto before = std::tuple{finished, delivered, dropped};
    finished = occurrences(agent_->output(), "run finished");
    delivered = listener_->posts_by_run().size();
    dropped = 0;
    for (const auto& c : listener_->checkins()) dropped += c["results_dropped"].get<std::uint64_t>();
    return before == std::tuple{finished, delivered, dropped};
  };
  ASSERT_TRUE(eventually([&] {
    count();
    if (finished == 0 || delivered + dropped < finished) return false;
    std::this_thread::sleep_for(6s);  // longer than the uploader's idle wait: nothing left to come
    return count();
  })) << finished << " finished, " << delivered << " delivered, " << dropped << " dropped\n"
      << context();
  EXPECT_LE(delivered, finished);
  EXPECT_GE(delivered + dropped, finished);
  EXPECT_GT(dropped, 0u);
  for (const auto& [run_id, posts] : listener_->posts_by_run()) EXPECT_EQ(posts, 1u) << run_id;
}

TEST_F(RunE2e, AConfigurationChangedUnderASlowRunTakesTheNextRun) {
  listen();
  const auto slow = [&](std::int64_t revision) {
    return served_config(revision, {ql_test::served_browser_journey("slow", page("/slow"), "app.step(\"open\");\n", "3s")});
  };
  listener_->set_config("a1", slow(1));
  start_agent();
  ASSERT_TRUE(eventually([&] { return pages_.count("/slow") >= 1; })) << context();
  listener_->set_config("a2", slow(2));
  ASSERT_TRUE(eventually([&] { return runs_of(*listener_, "slow").size() >= 2; })) << context();

  const auto runs = runs_of(*listener_, "slow");
  EXPECT_EQ(runs[0].record["revision"], 1);  // begun before the change, finished after it
  EXPECT_EQ(runs[0].record["result"], "passed") << runs[0].record.dump();
  EXPECT_EQ(runs[1].record["revision"], 2);
  const auto output = agent_->output();
  const auto applied = output.find("applying config artifact=\"a2\"");
  ASSERT_NE(applied, std::string::npos) << output;
  EXPECT_LT(applied, output.find("run finished journey=\"slow\""));
}

TEST_F(RunE2e, SigtermEndsItAtOnceWithItsBrowserAndARestartResumesWithoutEnrolling) {
  listen();
  listener_->set_config("a1", served_config(1, {ql_test::served_browser_journey("pass", page(), kPassing, "2s")}));
  start_agent();
  ASSERT_TRUE(eventually([&] { return !runs_of(*listener_, "pass").empty(); })) << context();
  ASSERT_FALSE(browsers_under(dir_.path().string()).empty());  // its browser
  // The agent holds its state directory; its browser does not, so a browser that outlived the
  // agent could not refuse the next start.
  const auto lock_file = std::filesystem::canonical(state() / "runner.lock");
  const auto holds_lock = [&](pid_t pid) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      if (std::filesystem::read_symlink(it->path(), ec) == lock_file) return true;
    return false;
  };
  EXPECT_TRUE(holds_lock(agent_->pid()));
  for (pid_t pid : browsers_under(dir_.path().string())) EXPECT_FALSE(holds_lock(pid)) << pid;
  // A second runner on the same state directory refuses in one line, and the first runs on.
  {
    auto first = std::move(agent_);
    start_agent();
    EXPECT_EQ(agent_->wait(), 1);
    EXPECT_THAT(agent_->output(), HasSubstr("another runner holds the state directory " + state().string() + " ("));
    EXPECT_EQ(occurrences(agent_->output(), "\n"), 1u) << agent_->output();
    agent_ = std::move(first);
  }
  EXPECT_FALSE(agent_->ended());

  const auto asked = std::chrono::steady_clock::now();
  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait(), 128 + SIGTERM);
  // A run under way may take the stop's grace.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopGrace + 5s);
  EXPECT_TRUE(wait_for([&] { return browsers_under(dir_.path().string()).empty(); }, 15s));
  // Its browser's profile went with it.
  EXPECT_EQ(browser_leftovers_in(tmp()), std::vector<std::string>{});
  // The state files are whole.
  auto state_read = read_state(state());
  ASSERT_TRUE(state_read && *state_read) << (state_read ? "" : state_read.error().message());
  auto applied = read_applied(state());
  ASSERT_TRUE(applied && *applied) << (applied ? "" : applied.error().message());
  EXPECT_EQ((*applied)->artifact, "a1");
  EXPECT_FALSE(std::filesystem::exists(state() / "state.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(state() / "config.json.tmp"));

  // Started again: the same identity, the configuration resumed, no enrollment.
  const auto checkins = listener_->checkins().size();
  const auto runs = runs_of(*listener_, "pass").size();
  start_agent();
  ASSERT_TRUE(eventually([&] {
    return listener_->checkins().size() > checkins && runs_of(*listener_, "pass").size() > runs;
  })) << context();
  EXPECT_EQ(listener_->enrollments(), 1u);
  EXPECT_THAT(agent_->output(), HasSubstr("resuming the applied config artifact=\"a1\" journeys=1"));
  EXPECT_THAT(agent_->output(), HasSubstr("resumed the enrollment from state.json instance_id="));
  EXPECT_THAT(agent_->output(), Not(HasSubstr("enrolled instance_id=")));
  for (const auto& c : listener_->calls())
    if (c.endpoint == "checkin") {
      EXPECT_EQ(c.bearer, (*state_read)->token);
    }

  // Killed outright, it still takes its browser with it.
  agent_->signal(SIGKILL);
  EXPECT_EQ(agent_->wait(), 128 + SIGKILL);
  EXPECT_TRUE(wait_for([&] { return browsers_under(dir_.path().string()).empty(); }, 15s));
}

// What no wait could mend (its configuration and environment are read once, its state
// directory is its own): not enrolled and no enrollment token, a token that could never be
// sent, a server URL that could never be reached, a configuration file it cannot read as one,
// a state directory or runner.lock it cannot take. It says so once and ends as an error, having
// called no server and leaving no browser and no profile behind.
TEST_F(RunE2e, AStartThatCannotGoOnSaysWhyOnceAndEnds) {
  const auto lock_link = state() / "runner.lock";
  const ql_test::LonelyFifo fifo(dir_.path() / "fifo.toml");
  std::unique_ptr<ql_test::ImmutableFolder> read_only;
  struct Case {
    const char* what;
    std::function<void(Start&)> change;
    std::string line;  // what it says, after the level
  };
  const Case cases[] = {
      {"no identity and no token", [](Start& s) { s.env.erase(s.env.end() - 1); },
       "not enrolled and no enrollment token configured (enrollment_token, --enrollment-token or "
       "QUENLORE_ENROLLMENT_TOKEN)"},
      {"a token holding a tab", [](Start& s) { s.env.back().second = "qln_test\tenrollment"; },
       "the enrollment token of --enrollment-token or QUENLORE_ENROLLMENT_TOKEN holds control characters"},
      // As an env file keeps them, a byte-order mark and line end beside them.
      {"a token in quotes", [](Start& s) { s.env.back().second = "\uFEFF\"qln_test-enrollment\"\r\n"; },
       "the enrollment token of --enrollment-token or QUENLORE_ENROLLMENT_TOKEN has quotes around it"},
      {"a runner identity in the environment that is none",
       [](Start& s) {
         s.env.emplace_back("QUENLORE_AGENT_TOKEN", "qln_test-enrollment\r\n");
         s.env.emplace_back("QUENLORE_INSTANCE_ID", "i-1");
       },
       "QUENLORE_AGENT_TOKEN does not begin with \"qlr_\": it is not a runner token"},
      {"a password holding a slash in the server URL",
       [](Start& s) { s.set("--server-url", "https://ann:pa/ss@127.0.0.1:9/"); },
       "invalid server URL https://***@127.0.0.1:9/: user names and passwords do not belong in it"},
      {"a server URL with a space in its host", [](Start& s) { s.set("--server-url", "https://exa mple.test"); },
       "invalid server URL https://exa mple.test: not a valid URL (leftover)"},
      {"a port past 65535", [](Start& s) { s.set("--server-url", "https://127.0.0.1:99999"); },
       "invalid server URL https://127.0.0.1:99999: the port must be a number from 1 to 65535"},
      {"a FIFO for agent.toml", [&](Start& s) { s.set("--config", fifo.string()); },
       fifo.string() + ": not a regular file"},
      {"a state directory under a file",
       [&](Start& s) {
         dir_.write("a-file", "");
         s.set("--state-dir", (dir_.path() / "a-file" / "state").string());
       },
       (dir_.path() / "a-file" / "state").string() + ": Not a directory (os error 20)"},
      {"a runner.lock that is a link",
       [&](Start&) {
         std::filesystem::create_directories(state());
         std::filesystem::create_symlink(dir_.path() / "elsewhere", lock_link);
       },
       lock_link.string() + ": not a regular file"},
      {"a read-only state directory holding runner.lock",
       [&](Start&) { read_only = std::make_unique<ql_test::ImmutableFolder>(state()); },
       "the state directory " + state().string() + " cannot be written: Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    read_only.reset();
    std::filesystem::remove_all(state());
    listen();
    auto start = agent_start(2, true);
    c.change(start);
    if (read_only && !read_only->made()) {
      std::cout << "skipped: this file system marks no folder immutable\n";
      continue;
    }
    agent_ = std::make_unique<AgentProcess>(std::move(start.args), std::move(start.env));
    ASSERT_TRUE(eventually([&] { return agent_->ended().has_value(); }, 90s)) << context();
    EXPECT_EQ(agent_->wait(), 1);
    const auto output = agent_->output();
    EXPECT_EQ(occurrences(output, c.line + "\n"), 1u) << output;
    EXPECT_EQ(occurrences(output, "\n"), 1u) << output;
    EXPECT_TRUE(listener_->calls().empty());
    EXPECT_TRUE(wait_for([&] { return browsers_under(dir_.path().string()).empty(); }, 15s));
    EXPECT_EQ(browser_leftovers_in(tmp()), std::vector<std::string>{});
  }
}

// Ctrl-C or SIGTERM while a browser journey is under way: the run gets the stop's grace, and one
// that outlasts it is cut. Nothing of it reaches the server, neither as the site's failure nor as
// passed; the log says it was dropped and counted. So too while the page is still opening a site
// that drops packets, when the browser answers none of its scripts.
TEST_F(RunE2e, AStopDropsAndCountsARunItCuts) {
  ql_test::DroppingPort dropping;
  pages_.route("/long", "<html><head><title>Long</title></head><body>long</body></html>");
  pages_.route("/pending", "<html><head><title>Pending</title></head><body>pending<script>setTimeout(() => "
                           "location.assign('http://127.0.0.1:" + std::to_string(dropping.port()) +
                           "/next'), 100)</script></body></html>");
  const struct {
    const char* path;
    const char* script;
  } journeys[] = {
      {"/long", "app.step(\"open\");\napp.wait(9000);\n"},
      {"/pending", "app.step(\"open\");\napp.wait(1000);\napp.waitFor({ css: \"#next\" }, { timeout: 20000 });\n"},
  };
  for (const auto& j : journeys)
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(j.path) + " " + std::to_string(sig));
      std::filesystem::remove_all(state());
      listen();
      listener_->set_config("a1", served_config(1, {ql_test::served_browser_journey("long", page(j.path), j.script, "2s")}));
      const auto opened = pages_.count(j.path);
      start_agent();
      ASSERT_TRUE(eventually([&] { return pages_.count(j.path) > opened; })) << context();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // within the wait, the page gone on

      agent_->signal(sig);
      EXPECT_EQ(agent_->wait(), 128 + sig);
      const auto output = agent_->output();
      EXPECT_THAT(output, HasSubstr("run cut by the stop; its result is dropped journey=\"long\""));
      EXPECT_THAT(output, HasSubstr("stopped results_dropped=1 runs_cut=1 unposted=0"));
      EXPECT_THAT(output, Not(HasSubstr("run finished")));
      for (const auto& run : runs_of(*listener_, "long")) ADD_FAILURE() << "posted: " << run.record.dump();
      EXPECT_TRUE(wait_for([&] { return browsers_under(dir_.path().string()).empty(); }, 15s));
      EXPECT_EQ(browser_leftovers_in(tmp()), std::vector<std::string>{});
    }
}

}  // namespace
