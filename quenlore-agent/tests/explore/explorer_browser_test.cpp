// The explorer's requests on Debian's Chromium, headless, on loopback pages, through the
// runner's own browser engine: a session's do, observe and close as the server gets them, a
// script refused for its size, a crashed page's session removed with its target, and a trial
// whose snapshots and last screenshot come inlined.
#include <gtest/gtest.h>

#include "explore_fakes.h"
#include "http_server.h"
#include "ql_core/base64.h"
#include "ql_journey/browser/cdp.h"
#include "ql_journey/browser/page_ops.h"

namespace quenlore_agent::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Feeds requests straight to an explorer that drives a real Chromium and checks the answers it
// posts. The fixture builds a runtime, engines and an explorer for each test, with the poll and
// answer calls replaced by a FakeExploreServer and sleeps that pass at once; the web server is
// shared by the suite. serve() runs one request to its end and fetches its answer by request id,
// so steps run strictly in order. Requests with the same session id act on the same page, while
// the table of sessions is looked into only to see what was kept or removed.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ExplorerBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ql_test::HttpServer();
    // Save copies the field into the title, so one title shows that both fill and click worked.
    // Load fetches from the same server under another host name, which makes its request count
    // tell whether the fetch got out.
    server_->route("/form", R"html(<!doctype html><title>Settings</title>
<h2>Settings</h2>
<input id="name" aria-label="Name">
<button id="save" onclick="document.title = 'Saved ' + document.getElementById('name').value">Save</button>
<button id="load" onclick="fetch(')html" + server_->origin("b.test") + R"html(/data').catch(() => {})">Load</button>)html");
    server_->route("/data", "{}");
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 4}));
    ql_journey::LaunchOptions launch;
    launch.chromium = ql_test::chromium_for_tests();
    launch.chromium_args = ql_test::chromium_test_flags();
    launch.no_sandbox = ql_test::running_as_root();
    engines_ = Engines::create(runtime_->executor(), launch, 2, {DesktopMode::Disabled{"off"}}, {});
    seams_ = default_explore_seams(ApiClient{}, "qrt_token");
    seams_.clock = std::make_shared<SkipClock>();
    // Replaces the poll and answer calls of the default seams, so it has to run before the
    // explorer is created from them.
    server.install(seams_);
    seams_.tuning.page_open_limit = 60s;  // a loaded machine can take longer than the real limit
    seams_.tuning.run.element_wait = 2s;
    explorer_ = create_explorer(ApiClient{}, "qrt_token", engines_, 2, std::nullopt, seams_);
  }
  // Sessions are reaped before the engines close, and both need the runtime to run their
  // coroutines, so the runtime goes last.
  void TearDown() override {
    runtime_->block_on(reap_sessions(explorer_, true));
    runtime_->block_on(close_engines(engines_));
    explorer_.reset();
    engines_.reset();
    runtime_.reset();
  }

  // The id is copied before the request is moved away. Without an answer it gives a JSON string,
  // and looking up a key in that throws, so the test fails instead of going on.
  json serve(ExploreRequest r) {
    const auto id = r.id;
    runtime_->block_on(handle_explore_request(explorer_, std::move(r)));
    auto a = server.answer(id);
    return a ? *a : json("no answer");
  }
  // Looks up under the table's lock and gives null for an id not held. The shared pointer keeps
  // the session alive after the table drops it, which the crash test uses.
  std::shared_ptr<ql_journey::ExploreSession> session_of(const ql_core::Uuid& id) {
    std::lock_guard lock(explorer_->table_mutex);
    auto it = explorer_->session_table.find(id);
    return it == explorer_->session_table.end() ? nullptr : it->second.held->session;
  }

  static inline ql_test::HttpServer* server_ = nullptr;
  std::unique_ptr<ql_core::Runtime> runtime_;
  std::shared_ptr<Engines> engines_;
  std::shared_ptr<Explorer> explorer_;
  FakeExploreServer server;
  // Kept as a member so that a test can change the tuning and create another explorer from it.
  ExploreSeams seams_;
};

TEST_F(ExplorerBrowserTest, ASessionFromOpenToClose) {
  const auto id = new_id();
  const std::string url = server_->origin("a.test") + "/form";
  auto opened = serve(request("open", json{{"start_url", url}, {"screenshot", true}}, id));
  ASSERT_EQ(opened["result"], "passed") << opened.dump();
  EXPECT_EQ(opened["url"], url);
  EXPECT_EQ(opened["title"], "Settings");
  EXPECT_TRUE(contains(opened["snapshot"], "- button \"Save\"\n")) << opened["snapshot"];
  EXPECT_TRUE(opened["screenshot"].get<std::string>().starts_with("iVBORw0KGgo"));

  auto done = serve(request("do", json{{"script", "app.fill({css: '#name'}, 'Ada');\napp.click({css: '#save'});"}}, id));
  EXPECT_EQ(done["result"], "passed") << done.dump();
  EXPECT_EQ(done["title"], "Saved Ada");
  EXPECT_TRUE(contains(done["snapshot"], "- textbox \"Name\" value=\"Ada\"")) << done["snapshot"];

  // The page came from a.test, so b.test is a foreign host. The wait leaves time for the fetch to
  // be tried and blocked before the step ends.
  auto guarded = serve(request("do", json{{"script", "app.click({css: '#load'});\napp.wait(500);"}}, id));
  EXPECT_EQ(guarded["output"], "host guard blocked requests to: b.test\n" + std::string(ql_journey::kHostGuardAdvice));
  // The output alone could be wrong; the count shows that no request arrived.
  EXPECT_EQ(server_->count("/data"), 0u);

  // Too large to check: refused before it is read, with the page as it is.
  auto large = serve(request("do", json{{"script", "// " + std::string(262144, 'x')}}, id));
  EXPECT_EQ(large["result"], "error");
  // The script is 262144 + 3 = 262147 characters, three over 256 * 1024.
  EXPECT_EQ(large["message"], "script check: script is larger than 256 KiB");
  // Unchanged from the earlier step: a refused script still gets an answer describing the current
  // page.
  EXPECT_EQ(large["title"], "Saved Ada");
  EXPECT_TRUE(contains(large["snapshot"], "- textbox \"Name\" value=\"Ada\""));

  auto seen = serve(request("observe", json{{"screenshot", true}}, id));
  EXPECT_EQ(seen["result"], "passed");
  EXPECT_TRUE(seen["screenshot"].is_string());

  EXPECT_EQ(serve(request("close", nullptr, id)), json::object());
  // The same id is unknown after close, so the session was removed and not merely marked.
  EXPECT_EQ(serve(request("observe", nullptr, id))["error"],
            "this runner does not hold the session (it restarted, or the session expired)");
}

TEST_F(ExplorerBrowserTest, ACrashedPageEndsItsSessionAndItsTarget) {
  // A crashed page answers nothing: each snapshot stage waits out its limit.
  seams_.tuning.stage_limit = 2s;
  // Replaces the explorer of SetUp, so that the shorter stage limit applies; no session is open
  // yet.
  explorer_ = create_explorer(ApiClient{}, "qrt_token", engines_, 2, std::nullopt, seams_);
  const auto id = new_id();
  ASSERT_EQ(serve(request("open", json{{"start_url", server_->origin("a.test") + "/form"}}, id))["result"], "passed");
  // Taken before the crash, since afterwards the table no longer leads to it.
  auto session = session_of(id);
  auto* page = static_cast<ql_journey::BrowserPage*>(session->surface.page());
  // Copied now, to be looked for among the browser's targets once the session is gone.
  const std::string target = page->page().target_id;
  // A crashing page may never answer this command, so the wait ends after three seconds and its
  // result is ignored.
  runtime_->block_on(ql_core::race_deadline(page->page_command("Page.crash", json::object()),
                                            std::chrono::steady_clock::now() + 3s));
  ASSERT_TRUE(eventually([&] { return page->crashed(); }));

  EXPECT_EQ(serve(request("do", json{{"script", "app.step('x');"}}, id))["error"],
            "the page crashed, the browser stopped or the app's worker ended; open a new session");
  EXPECT_EQ(session_of(id), nullptr);
  EXPECT_TRUE(session->closed);
  auto browser = runtime_->block_on(start_browser_engine(engines_));
  ASSERT_TRUE(browser);
  // Asked of the browser itself, with no page session, because the page can no longer answer.
  auto targets = runtime_->block_on(
      ql_journey::send_cdp_command((*browser)->connection(), std::nullopt, "Target.getTargets", json::object()));
  ASSERT_TRUE(targets);
  // Searches the whole listing, so the target must be gone from the browser and not just from the
  // explorer.
  EXPECT_FALSE(contains(targets->dump(), target));
}

TEST_F(ExplorerBrowserTest, ATrialKeepsItsSnapshotsAndLastScreenshot) {
  const json journey{{"name", "settings"}, {"interval", "5m"}, {"timeout", "30s"},
                     {"browser", json{{"startUrl", server_->origin("a.test") + "/form"}}},
                     {"evidence", true}, {"script_hash", ""},
                     {"script", "app.step('fill');\napp.fill({css: '#name'}, 'Ada');\napp.screenshot('before');\n"
                                "app.click({css: '#save'});\napp.screenshot('after');\n"}};
  auto answer = serve(request("try", json{{"journey", journey}}));
  // Cut to 2000 characters, because inlined evidence would flood the failure message.
  ASSERT_EQ(answer["result"], "passed") << answer.dump().substr(0, 2000);
  ASSERT_TRUE(answer["evidence"].is_array());
  std::vector<std::string> kinds;
  for (const auto& item : answer["evidence"]) {
    kinds.push_back(item["kind"]);
    EXPECT_FALSE(item["data"].get<std::string>().empty());
    // Both kinds carry data; only a snapshot also carries readable text.
    if (item["kind"] == "snapshot") {
      EXPECT_TRUE(item["text"].get<std::string>().starts_with("page: ")) << item.dump().substr(0, 300);
    } else {
      EXPECT_FALSE(item.contains("text"));
    }
  }
  ASSERT_FALSE(kinds.empty());
  // The script takes two screenshots, yet one is kept.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "screenshot"), 1);
  // Equals the two slots the explorer was created with; a trial that kept its slot would leave 1.
  EXPECT_EQ(explorer_->slots.available(), 2u);
}

}  // namespace
}  // namespace quenlore_agent::testing
