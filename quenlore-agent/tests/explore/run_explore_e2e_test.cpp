// `quenlore-agent run` lending itself to the platform's assistant, as the built program against
// the fake agent listener over HTTPS (a test CA made by the test), with Debian's Chromium on
// loopback pages and a desktop worker on a simulated computer. With exploration on: a page
// session from open to close, allow lists with a port refused, a trial, a manual run, a desktop session that keeps a second one
// out and holds a desktop trial back until it closes. With exploration off: nothing offered,
// sessions and trials refused, manual runs served. After each: no browser, worker or profile
// folder left, and neither the runner token nor a secret in any answer, log or child.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../service/agent_e2e.h"
#include "quenlore_agent/service/state.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::e2e;
using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kCanary = "s3cr3t-canary-value";
constexpr const char* kNotes = R"({
  "user": "ann",
  "files": [{"path": "C:\\Apps\\notes.exe", "description": "Notes"}],
  "shortcuts": [{"path": "Notes.lnk", "target": "C:\\Apps\\notes.exe"}],
  "programs": [{"path": "C:\\Apps\\notes.exe",
                "windows": [{"title": "Notes", "bounds": {"x": 0, "y": 0, "width": 640, "height": 480}}]}]
})";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Desktop workers running on the simulated computer in `root`, with their environments.
std::vector<std::string> worker_environments(const fs::path& root) {
  std::vector<std::string> out;
  const std::string marker = "QUENLORE_WINAPI_ROOT=" + root.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = slurp(entry.path() / "cmdline");
    const auto env = slurp(entry.path() / "environ");
    if (contains(args, "desktop-worker") && contains(env, marker)) out.push_back(env);
  }
  return out;
}

class RunExploreE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.route("/form", R"html(<!doctype html><title>Settings</title>
<h2>Settings</h2>
<input id="name" aria-label="Name">
<button id="save" onclick="document.title = 'Saved ' + document.getElementById('name').value">Save</button>
<button id="load" onclick="fetch(')html" + pages_.origin("b.test") + R"html(/data').catch(() => {})">Load</button>)html");
    pages_.route("/data", "{}");
    fs::create_directories(tmp());
    fs::create_directories(sim());
    std::ofstream(sim() / "desktop.json") << kNotes;
    std::ofstream(sim() / "sessions.json")
        << R"({"sessions": [{"id": 1, "user": "ann", "domain": "PC", "state": "active"}]})";
    listener_.set_next_checkin_s(1);
    listener_.set_poll_hold(std::chrono::milliseconds(5000));
    // A configured journey that only runs when asked: its interval is a day.
    auto journey = ql_test::served_browser_journey(
        "settings", form(), "app.step('fill');\napp.fill({css: '#name'}, app.secret('pw'));\napp.click({css: '#save'});\n",
        "24h");
    journey["secrets"] = {{"pw", "canary@v1"}};
    listener_.set_config("a1", {{"abi", 1}, {"revision", 1}, {"journeys", {journey, ported()}},
                                {"secrets", {{"canary", kCanary}}}});
  }
  void TearDown() override { end_agent(); }

  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path sim() const { return dir_.path() / "sim"; }
  fs::path state() const { return dir_.path() / "state"; }
  std::string form() const { return pages_.origin("a.test") + "/form"; }
  // A journey whose allowHosts entry names a port, which the guard would drop: every port of the
  // host would be allowed.
  json ported() const {
    auto journey = ql_test::served_browser_journey("ported", form(), "app.step('s');\n", "24h");
    journey["browser"]["allowHosts"] = {"b.test:18602"};
    return journey;
  }

  void start_agent(std::vector<std::string> more) {
    const auto q = [](const std::string& s) { return json(s).dump(); };
    std::string toml = "chromium = " + q(ql_test::chromium_for_tests()) + "\n";
    if (ql_test::running_as_root()) toml += "no_sandbox = true\n";
    toml += "desktop_apps = [\"Notes\"]\nchromium_args = [";
    for (const auto& flag : ql_test::chromium_test_flags()) toml += q(flag) + ", ";
    toml += "]\n";
    dir_.write("agent.toml", toml);
    std::vector<std::string> args = {"run",       "--config",           (dir_.path() / "agent.toml").string(),
                                     "--server-url", listener_.url(),   "--ca-cert",
                                     listener_.ca_file(), "--state-dir", state().string()};
    args.insert(args.end(), more.begin(), more.end());
    agent_ = std::make_unique<AgentProcess>(
        args, std::vector<std::pair<std::string, std::string>>{
                  {"QUENLORE_ENROLLMENT_TOKEN", listener_.options().enrollment_token},
                  {"QUENLORE_SECRET_CANARY", kCanary},
                  {"TMPDIR", tmp().string()},
                  {"HOME", dir_.path().string()},
                  {"QUENLORE_WINAPI_ROOT", sim().string()}});
  }
  // Ends the agent as its service manager would (SIGTERM); nothing it started may be left.
  void end_agent() {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    agent_->wait();
    output_ += agent_->output();
    agent_.reset();
    EXPECT_TRUE(wait_for([&] { return browsers_under(dir_.path().string()).empty(); }, 15s));
    for (pid_t pid : browsers_under(dir_.path().string())) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for([&] { return worker_environments(sim()).empty(); }, 15s)) << "a worker outlived the agent";
  }
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    wait_for([&] { return (agent_ && agent_->ended()) || done(); }, limit);
    return done();
  }
  std::string context() { return agent_ ? "agent output:\n" + agent_->output() : output_; }

  // Pushes a request and waits for its answer.
  json ask(const std::string& session, const std::string& op, json body, std::chrono::seconds limit = 120s) {
    const auto id = ql_core::new_uuid_v4();
    listener_.push_explore({{"id", id}, {"session", session}, {"op", op}, {"body", std::move(body)}});
    std::optional<json> answer;
    eventually([&] { return (answer = listener_.explore_answer(id)).has_value(); }, limit);
    EXPECT_TRUE(answer) << op << " got no answer\n" << context();
    return answer ? *answer : json("no answer");
  }
  json last_poll() {
    auto polls = listener_.polls();
    return polls.empty() ? json() : polls.back();
  }
  // What must reach no answer, log or child: the runner token and the served secret.
  void expect_nothing_leaked() {
    auto stored = read_state(state());
    ASSERT_TRUE(stored && *stored);
    const auto token = (*stored)->token;
    std::string answers;
    for (const auto& [id, a] : listener_.explore_answers()) answers += a.dump();
    for (const auto& [what, text] : {std::pair{"answers", answers}, std::pair{"log", output_}}) {
      EXPECT_FALSE(contains(text, token)) << what;
      EXPECT_FALSE(contains(text, kCanary)) << what;
    }
    for (const auto& env : children_env_) {
      EXPECT_FALSE(contains(env, token));
      EXPECT_FALSE(contains(env, kCanary));
      EXPECT_FALSE(contains(env, listener_.options().enrollment_token));
    }
  }
  // Keeps the environments of the agent's browsers and workers.
  void note_children() {
    for (pid_t pid : browsers_under(dir_.path().string()))
      children_env_.push_back(slurp("/proc/" + std::to_string(pid) + "/environ"));
    for (auto& env : worker_environments(sim())) children_env_.push_back(std::move(env));
  }
  // Browser profile folders in the agent's temporary folder.
  std::size_t profiles() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp()))
      n += entry.path().filename().string().starts_with("quenlore-chromium-");
    return n;
  }

  ql_test::TempDir dir_;
  ql_test::HttpServer pages_;
  ql_test::FakeAgentListener listener_;
  std::unique_ptr<AgentProcess> agent_;
  std::string output_;
  std::vector<std::string> children_env_;
};

TEST_F(RunExploreE2e, ServesPageAndDesktopSessionsTrialsAndRuns) {
  start_agent({"--explore", "--desktop-user", "ann"});
  ASSERT_TRUE(eventually([&] { return !listener_.polls().empty() && !listener_.checkins().empty(); })) << context();
  EXPECT_EQ(listener_.polls()[0], (json{{"capacity", 2}, {"sessions", json::array()}}));
  EXPECT_EQ(listener_.checkins()[0]["explore"], (json{{"sessions", 2}}));
  // The configured journey is applied before a run of it is asked for.
  ASSERT_TRUE(eventually([&] { return listener_.config_fetches() > 0 && listener_.checkins().size() >= 2; }));

  // A page session.
  const auto page = ql_core::new_uuid_v4();
  auto opened = ask(page, "open", {{"start_url", form()}});
  ASSERT_EQ(opened["result"], "passed") << opened.dump();
  EXPECT_EQ(opened["title"], "Settings");
  EXPECT_THAT(opened["snapshot"].get<std::string>(), HasSubstr("- button \"Save\"\n"));
  auto done = ask(page, "do", {{"script", "app.fill({css: '#name'}, 'Ada');\napp.click({css: '#save'});"}});
  EXPECT_EQ(done["result"], "passed") << done.dump();
  EXPECT_EQ(done["title"], "Saved Ada");
  EXPECT_THAT(done["snapshot"].get<std::string>(), HasSubstr("- textbox \"Name\" value=\"Ada\""));
  auto guarded = ask(page, "do", {{"script", "app.click({css: '#load'});\napp.wait(500);"}});
  EXPECT_EQ(guarded["output"],
            "host guard blocked requests to: b.test\nif the page needs one of these hosts (scripts, styles, APIs; not "
            "trackers), add it to allowHosts and start a new session\n")
      << guarded.dump();
  EXPECT_EQ(pages_.count("/data"), 0u);
  auto seen = ask(page, "observe", {{"screenshot", true}});
  EXPECT_EQ(seen["result"], "passed");
  ASSERT_TRUE(seen["screenshot"].is_string()) << seen.dump().substr(0, 500);
  EXPECT_TRUE(seen["screenshot"].get<std::string>().starts_with("iVBORw0KGgo"));
  // Held: the next poll says so.
  ASSERT_TRUE(eventually([&] { return last_poll()["sessions"] == json::array({page}); })) << last_poll().dump();
  EXPECT_EQ(last_poll()["capacity"], 1);

  // A port in an allow list is refused, in a session's request, in a trial's journey and in a
  // served journey (reported as the journey's error).
  const std::string port_refused =
      " entry \"b.test:18602\" has a port: an entry is a host or \"*.\" and a domain, and allows every port";
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "open", {{"start_url", form()}, {"allow_hosts", {"b.test:18602"}}}),
            (json{{"error", "invalid open request: allow_hosts" + port_refused}}));
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "try", {{"journey", ported()}}),
            (json{{"error", "invalid journey: browser: allowHosts" + port_refused}}));
  ASSERT_TRUE(eventually([&] { return !runs_of(listener_, "ported").empty(); })) << context();
  EXPECT_EQ(runs_of(listener_, "ported")[0].record["result"], "error");
  EXPECT_EQ(runs_of(listener_, "ported")[0].record["message"],
            "invalid journey in config: browser: allowHosts" + port_refused);

  // A trial beside it: snapshots and only the last screenshot, inlined.
  const json trial_journey{
      {"name", "settings-trial"}, {"interval", "5m"}, {"timeout", "30s"}, {"browser", {{"startUrl", form()}}},
      {"evidence", true},         {"script_hash", ""},
      {"script", "app.step('fill');\napp.fill({css: '#name'}, 'Ada');\napp.screenshot('before');\n"
                 "app.click({css: '#save'});\napp.screenshot('after');\napp.snapshot('saved');\n"}};
  auto tried = ask(ql_core::new_uuid_v4(), "try", {{"journey", trial_journey}});
  ASSERT_EQ(tried["result"], "passed") << tried.dump().substr(0, 2000);
  std::vector<std::string> kinds;
  for (const auto& item : tried["evidence"]) {
    kinds.push_back(item["kind"]);
    EXPECT_FALSE(item["data"].get<std::string>().empty());
    if (item["kind"] == "snapshot") {
      EXPECT_TRUE(item["text"].get<std::string>().starts_with("page: "));
    }
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "screenshot"), 1);
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), "snapshot"), 1);

  // A manual run of the configured journey: its summary, and its record posted with the request.
  const auto run_request = ql_core::new_uuid_v4();
  listener_.push_explore({{"id", run_request}, {"session", ql_core::new_uuid_v4()}, {"op", "run"},
                          {"body", {{"journey", "settings"}}}});
  ASSERT_TRUE(eventually([&] { return listener_.explore_answer(run_request).has_value(); })) << context();
  auto ran = *listener_.explore_answer(run_request);
  EXPECT_EQ(ran["result"], "passed") << ran.dump();
  ASSERT_TRUE(eventually([&] { return !runs_of(listener_, "settings").empty(); }));
  const auto record = runs_of(listener_, "settings").at(0).record;
  EXPECT_EQ(record["run_id"], ran["run_id"]);
  EXPECT_EQ(record["request"], run_request);
  note_children();

  EXPECT_EQ(ask(page, "close", nullptr), json::object());
  EXPECT_EQ(ask(page, "observe", nullptr)["error"],
            "this runner does not hold the session (it restarted, or the session expired)");

  // A desktop session keeps a second one out and a desktop trial waiting until it closes.
  const auto app = ql_core::new_uuid_v4();
  auto notes = ask(app, "open", {{"app", "Notes"}});
  ASSERT_EQ(notes["result"], "passed") << notes.dump().substr(0, 2000) << context();
  EXPECT_EQ(notes["app"], "Notes") << notes.dump().substr(0, 2000);
  EXPECT_FALSE(notes["snapshot"].get<std::string>().empty());
  // One worker, in the account's session: check-ins leave a worker in use alone.
  EXPECT_EQ(worker_environments(sim()).size(), 1u);
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "open", {{"app", "Notes"}}),
            (json{{"error", "the desktop of this runner is busy (another session or a desktop journey); try again shortly"}}));
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "open", {{"app", "Paint"}}),
            (json{{"error", "desktop_apps of this runner does not list Paint"}}));
  note_children();
  const auto desktop_trial = ql_core::new_uuid_v4();
  const json notes_journey{{"name", "notes-trial"}, {"interval", "5m"}, {"timeout", "30s"},
                           {"desktop", {{"app", "Notes"}}}, {"evidence", true}, {"script_hash", ""},
                           {"script", "app.step('open');\napp.wait(100);\n"}};
  listener_.push_explore({{"id", desktop_trial}, {"session", ql_core::new_uuid_v4()}, {"op", "try"},
                          {"body", {{"journey", notes_journey}}}});
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(listener_.explore_answer(desktop_trial)) << "a desktop trial ran beside a desktop session";
  EXPECT_EQ(ask(app, "close", nullptr), json::object());
  ASSERT_TRUE(eventually([&] { return listener_.explore_answer(desktop_trial).has_value(); })) << context();
  auto desktop_tried = *listener_.explore_answer(desktop_trial);
  EXPECT_EQ(desktop_tried["result"], "passed") << desktop_tried.dump().substr(0, 2000);
  // Sessions, trials and runs all used the one shared browser.
  EXPECT_EQ(profiles(), 1u);

  end_agent();
  EXPECT_THAT(output_, HasSubstr("exploration enabled sessions=2"));
  EXPECT_THAT(output_, HasSubstr("exploration session opened session=" + page));
  EXPECT_THAT(output_, HasSubstr("exploration session stopped session=" + app));
  EXPECT_THAT(output_, HasSubstr("trial run finished journey=\"notes-trial\" result=Passed"));
  EXPECT_FALSE(children_env_.empty());
  expect_nothing_leaked();
}

TEST_F(RunExploreE2e, WithExplorationOffOnlyRunsAreServed) {
  start_agent({});
  ASSERT_TRUE(eventually([&] { return !listener_.polls().empty() && listener_.config_fetches() > 0 &&
                                      listener_.checkins().size() >= 2; }))
      << context();
  for (const auto& poll : listener_.polls()) EXPECT_EQ(poll, (json{{"capacity", 0}, {"sessions", json::array()}}));
  EXPECT_FALSE(listener_.checkins()[0].contains("explore"));

  const json refused{{"error", "exploration is not enabled on this runner"}};
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "open", {{"start_url", form()}}), refused);
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "try", {{"journey", "not even read"}}), refused);
  auto ran = ask(ql_core::new_uuid_v4(), "run", {{"journey", "settings"}});
  EXPECT_EQ(ran["result"], "passed") << ran.dump() << context();
  EXPECT_EQ(ask(ql_core::new_uuid_v4(), "run", {{"journey", "nothing"}}),
            (json{{"error", "nothing is not in this runner's applied config"}}));
  note_children();

  end_agent();
  EXPECT_THAT(output_, ::testing::Not(HasSubstr("exploration enabled")));
  EXPECT_FALSE(children_env_.empty());
  expect_nothing_leaked();
}

}  // namespace
