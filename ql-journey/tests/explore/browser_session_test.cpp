// Exploration sessions on the real browser, headless, on loopback pages: opening with the
// first snapshot (one page's snapshot text exactly) and screenshot, scripts run as steps, hosts the guard refused with the
// advice, a start page that does not load, a page that stays silent, one only slow to
// snapshot, a crashed page and a browser that went away.
#include <thread>

#include <gtest/gtest.h>

#include "http_server.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/explore/session.h"

namespace ql_journey {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Pages of one started browser, each in its own context.
class TestOpener : public PageOpener {
 public:
  explicit TestOpener(std::shared_ptr<BrowserProcess> browser) : browser_(std::move(browser)) {}
  asio::awaitable<OpResult<std::shared_ptr<PageOps>>> open_page(std::vector<std::string> allow, Viewport viewport,
                                                                std::shared_ptr<RunControl> control) override {
    auto page = co_await ql_journey::open_page(browser_, viewport, std::move(allow), std::move(control));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return std::static_pointer_cast<PageOps>(std::make_shared<BrowserPage>(std::move(*page)));
  }

 private:
  std::shared_ptr<BrowserProcess> browser_;
};

LaunchOptions test_launch() {
  LaunchOptions o;
  o.no_sandbox = ql_test::running_as_root();
  o.chromium_args = ql_test::chromium_test_flags();
  return o;
}

class BrowserSessionTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ::unsetenv("QUENLORE_CHROMIUM");
    ::setenv("CHROME_PATH", ql_test::chromium_for_tests().c_str(), 1);
    runtime_ = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 4}).value().release();
    server_ = new ql_test::HttpServer();
    server_->route("/form", R"html(<!doctype html><title>Settings</title>
<h2>Settings</h2>
<input id="name" aria-label="Name">
<button id="save" onclick="document.title = 'Saved ' + document.getElementById('name').value">Save</button>
<button id="load" onclick="fetch(')html" + server_->origin("b.test") + R"html(/data').catch(() => {})">Load</button>)html");
    server_->route("/data", "{}");
    server_->route("/links", "<!doctype html><title>Links</title><a href='/next'>Next</a>");
    server_->route("/freeze", "<!doctype html><title>Frozen</title><button id='freeze' onclick='for (;;) {}'>Freeze</button>");
    server_->route("/settings", R"html(<!doctype html><title>Settings</title>
<h2>Settings</h2><button>Save</button> <button disabled>Save</button>)html");
    auto b = runtime_->block_on(launch_chromium(test_launch()));
    ASSERT_TRUE(b) << b.error().message();
    browser_ = new std::shared_ptr<BrowserProcess>(*b);
  }
  static void TearDownTestSuite() {
    if (browser_) runtime_->block_on(close_browser(std::move(*browser_)));
    delete browser_;
    delete server_;
    delete runtime_;
  }

  template <class T>
  static T block(asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }

  static EngineRef engine(std::shared_ptr<BrowserProcess> browser = *browser_) {
    return EngineRef{EngineRef::Browser{std::make_shared<TestOpener>(std::move(browser))}};
  }

  OpenedSession open(std::string path, bool screenshot = false, std::optional<Viewport> viewport = {},
                     std::shared_ptr<BrowserProcess> browser = *browser_) {
    OpenOptions o;
    o.start_url = path.starts_with("http") ? path : server_->origin("a.test") + path;
    o.screenshot = screenshot;
    o.viewport = viewport;
    auto s = block(open_session(engine(std::move(browser)), std::move(o), tuning_));
    if (!s) throw std::runtime_error(s.error().message);
    sessions_.push_back(s->session);
    return std::move(*s);
  }

  ExploreAnswer command(ExploreSession& s, std::string script, bool screenshot = false) {
    return block(run_session_command(s, std::move(script), screenshot));
  }

  json eval(ExploreSession& s, const std::string& expression) {
    auto v = block(s.surface.page()->evaluate(expression));
    return v ? *v : json("error: " + v.error().message);
  }

  void TearDown() override {
    for (auto& s : sessions_) block(close_session(*s));
  }

  static inline ql_core::Runtime* runtime_ = nullptr;
  static inline ql_test::HttpServer* server_ = nullptr;
  static inline std::shared_ptr<BrowserProcess>* browser_ = nullptr;
  std::vector<std::shared_ptr<ExploreSession>> sessions_;
  ExploreTuning tuning_ = [] {
    ExploreTuning t;
    t.run.element_wait = 1s;  // the missing element below need not cost the full wait
    t.page_open_limit = 60s;  // a loaded machine can take longer than the real limit
    return t;
  }();
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(BrowserSessionTest, OpenDoObserveAndClose) {
  auto opened = open("/form", true);
  auto& s = *opened.session;
  const auto& a = opened.answer;
  EXPECT_EQ(a.result, ql_core::RunResult::Passed) << a.message.value_or("");
  EXPECT_EQ(a.url, server_->origin("a.test") + "/form");
  EXPECT_EQ(a.title, "Settings");
  EXPECT_EQ(a.app, std::nullopt);
  EXPECT_TRUE(contains(a.snapshot, "- heading \"Settings\" level=2\n")) << a.snapshot;
  EXPECT_TRUE(contains(a.snapshot, "- textbox \"Name\"")) << a.snapshot;
  EXPECT_TRUE(contains(a.snapshot, "- button \"Save\"\n")) << a.snapshot;
  ASSERT_TRUE(a.screenshot);
  EXPECT_TRUE(a.screenshot->starts_with("iVBORw0KGgo")) << a.screenshot->substr(0, 20);
  EXPECT_EQ(eval(s, "innerWidth + 'x' + innerHeight"), "1280x800");

  auto done = command(s, "app.fill({css: '#name'}, 'Ada');\napp.click({css: '#save'});");
  EXPECT_EQ(done.result, ql_core::RunResult::Passed) << done.message.value_or("");
  EXPECT_EQ(done.title, "Saved Ada");
  EXPECT_TRUE(contains(done.snapshot, "- textbox \"Name\" value=\"Ada\"")) << done.snapshot;
  EXPECT_EQ(done.screenshot, std::nullopt);

  auto missing = command(s, "app.step('look');\napp.click({css: '#nowhere'});");
  EXPECT_EQ(missing.result, ql_core::RunResult::Failed);
  EXPECT_EQ(missing.line, 2u);
  EXPECT_EQ(missing.title, "Saved Ada");  // the session goes on where the last step left it

  auto seen = command(s, "", true);
  EXPECT_EQ(seen.result, ql_core::RunResult::Passed);
  EXPECT_TRUE(seen.screenshot && seen.screenshot->starts_with("iVBORw0KGgo"));
  EXPECT_FALSE(session_is_dead(s));

  const std::string target = static_cast<BrowserPage*>(s.surface.page())->page().target_id;
  block(close_session(s));
  EXPECT_TRUE(session_is_dead(s));
  auto targets = block(send_cdp_command((*browser_)->connection(), std::nullopt, "Target.getTargets", json::object()));
  ASSERT_TRUE(targets);
  EXPECT_FALSE(contains(targets->dump(), target));
  EXPECT_EQ(command(s, "").message, "the session is closed");
}

TEST_F(BrowserSessionTest, SnapshotOfTheSettingsPageExactly) {
  auto opened = open("/settings");
  EXPECT_EQ(opened.answer.title, "Settings");
  EXPECT_EQ(opened.answer.snapshot,
            "- heading \"Settings\" level=2\n"
            "- button \"Save\" (2 matches)\n"
            "- button \"Save\" (2 matches) disabled\n");
}

// A page opened with a user name and password in its address: neither its address nor the
// links the browser resolves against it show them.
TEST_F(BrowserSessionTest, AddressesWithAPasswordAreShownWithout) {
  const std::string origin = server_->origin("a.test");
  auto opened = open("http://ann:s3cr3t@" + origin.substr(std::string("http://").size()) + "/links");
  EXPECT_EQ(opened.answer.result, ql_core::RunResult::Passed) << opened.answer.message.value_or("");
  EXPECT_EQ(opened.answer.url, origin + "/links");
  EXPECT_EQ(opened.answer.snapshot, "- link \"Next\" url=\"" + origin + "/next\"\n");
}

TEST_F(BrowserSessionTest, RefusedHostAnswersTheAdvice) {
  auto opened = open("/form", false, Viewport{800, 600});
  auto& s = *opened.session;
  EXPECT_EQ(eval(s, "innerWidth + 'x' + innerHeight"), "800x600");
  auto a = command(s, "app.click({css: '#load'});\napp.wait(500);");
  EXPECT_EQ(a.result, ql_core::RunResult::Passed) << a.message.value_or("");
  ASSERT_TRUE(a.output);
  EXPECT_EQ(*a.output, "host guard blocked requests to: b.test\n" + std::string(kHostGuardAdvice));
  EXPECT_EQ(server_->count("/data"), 0u);
  // The next step starts with a clean list.
  auto next = command(s, "");
  EXPECT_EQ(next.output, std::nullopt);
}

TEST_F(BrowserSessionTest, StartPageThatDoesNotLoadStillOpens) {
  ql_test::RefusingPort refusing;
  const std::string start = "http://a.test:" + std::to_string(refusing.port()) + "/";
  auto opened = open(start);
  EXPECT_EQ(opened.answer.result, ql_core::RunResult::Failed);
  EXPECT_EQ(opened.answer.message, "start: navigation to " + start + " failed: net::ERR_CONNECTION_REFUSED");
  EXPECT_FALSE(session_is_dead(*opened.session));
  auto again = command(*opened.session, "");
  EXPECT_EQ(again.result, ql_core::RunResult::Passed) << again.message.value_or("");
}

// A page busy in a script answers nothing. The command that meets the silence answers once a
// cheap probe runs out (not a snapshot stage of 10 s); every later one answers the page's
// silence at once and runs nothing; once the page answers again it is used again.
TEST_F(BrowserSessionTest, SilentPageIsAnsweredAtOnceUntilItAnswersAgain) {
  auto opened = open("/form");
  auto& s = *opened.session;
  s.tuning.probe_limit = 2s;  // the busy spell below outlasts two probes
  const auto busy_from = Clock::now();
  eval(s, "setTimeout(() => { const end = Date.now() + 8000; while (Date.now() < end) {} }, 0), 1");
  auto first = command(s, "", true);
  EXPECT_EQ(first.result, ql_core::RunResult::Failed);
  EXPECT_EQ(first.message, "the page did not answer within 2s");
  EXPECT_EQ(first.snapshot, "(no snapshot: the page did not answer)\n");
  EXPECT_EQ(first.screenshot, std::nullopt);

  const auto asked = Clock::now();
  auto next = command(s, "app.fill({css: '#name'}, 'Ada');", true);
  EXPECT_LT(Clock::now() - asked, s.tuning.stage_limit);
  EXPECT_EQ(next.result, ql_core::RunResult::Error);
  EXPECT_EQ(next.message, kStillSilent);
  EXPECT_EQ(next.snapshot, "(no snapshot: the page did not answer)\n");
  EXPECT_EQ(next.screenshot, std::nullopt);
  EXPECT_FALSE(session_is_dead(s));

  std::this_thread::sleep_until(busy_from + 9s);
  auto back = command(s, "app.fill({css: '#name'}, 'Ada');");
  EXPECT_EQ(back.result, ql_core::RunResult::Passed) << back.message.value_or("");
  EXPECT_TRUE(contains(back.snapshot, "- textbox \"Name\" value=\"Ada\"")) << back.snapshot;
}

// A page still busy right after its load (a large one laying itself out on a loaded machine)
// is slow, not silent: the probe gives a page that loaded a document since the last snapshot
// the snapshot's whole limit, so an opening or a navigation that worked is not failed, and
// the page is not taken for silent.
TEST_F(BrowserSessionTest, APageBusyRightAfterItsLoadIsSlowNotSilent) {
  server_->route("/busy-after-load", R"(<!doctype html><title>Busy</title><p>busy</p><script>
addEventListener('load', () => setTimeout(() => { const end = Date.now() + 3000; while (Date.now() < end) {} }));
</script>)");
  tuning_.probe_limit = 1s;  // far less than the busy spell
  auto opened = open("/busy-after-load");
  auto& s = *opened.session;
  const ExploreAnswer answers[] = {opened.answer, command(s, "app.navigate('/busy-after-load');")};
  for (const auto& a : answers) {
    EXPECT_EQ(a.result, ql_core::RunResult::Passed) << a.message.value_or("");
    EXPECT_EQ(a.title, "Busy");
  }
  EXPECT_FALSE(s.unresponsive);
}

// A click that freezes the page ends with the step's window and the probe, not a stage more;
// the next command on the frozen page answers at once.
TEST_F(BrowserSessionTest, ClickThatFreezesThePageHoldsTheStepsWindow) {
  auto opened = open("/freeze");
  auto& s = *opened.session;
  s.tuning.step_window = ql_core::Duration{4, 0};
  const auto clicked = Clock::now();
  auto frozen = command(s, "app.click({css: '#freeze'});", true);
  const std::chrono::duration<double> took = Clock::now() - clicked;
  EXPECT_NE(frozen.result, ql_core::RunResult::Passed);
  EXPECT_EQ(frozen.snapshot, "(no snapshot: the page did not answer)\n");
  EXPECT_EQ(frozen.screenshot, std::nullopt);
  // Before, a snapshot stage (10 s) came on top of the window.
  EXPECT_LT(took.count(), 4.0 + 5.0 + 4.5) << frozen.message.value_or("");

  const auto asked = Clock::now();
  auto again = command(s, "");
  EXPECT_LT(Clock::now() - asked, s.tuning.stage_limit);
  EXPECT_EQ(again.message, kStillSilent);
  EXPECT_FALSE(session_is_dead(s));
}

// A large page (no script running) answers the probe, but its whole tree takes longer than a
// stage: the stage is dropped, the steps that passed stay passed, the page is not taken for
// silent, and the next request finds its element once the page has finished the tree.
TEST_F(BrowserSessionTest, APageSlowToSnapshotIsNotSilent) {
  std::string rows;
  for (int i = 0; rows.size() < 200'000; ++i)
    rows += "<tr><td><a href='/item/" + std::to_string(i) + "'>Item " + std::to_string(i) + "</a></td><td><button>Buy " +
            std::to_string(i) + "</button></td><td>Row " + std::to_string(i) + " of the list</td></tr>\n";
  server_->route("/large", "<!doctype html><title>Large</title><table>" + rows + "</table><p id='last'>The end</p>");
  tuning_.stage_limit = 500ms;  // far less than the tree takes
  // A loaded machine lays the page out slowly (no script runs on it), and the look-up, not the
  // machine's pace, is what is checked.
  tuning_.probe_limit = tuning_.snapshot_limit = 60s;
  tuning_.run.element_wait = 60s;
  auto opened = open("/large");
  auto& s = *opened.session;
  EXPECT_EQ(opened.answer.result, ql_core::RunResult::Passed) << opened.answer.message.value_or("");
  EXPECT_EQ(opened.answer.message, std::nullopt);
  EXPECT_EQ(opened.answer.snapshot, "(no snapshot: the page did not answer)\n");
  EXPECT_FALSE(s.unresponsive);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto found = command(s, "print(app.find({css: '#last'}).text);");
    EXPECT_EQ(found.result, ql_core::RunResult::Passed) << found.message.value_or("");
    EXPECT_EQ(found.message, std::nullopt);
    EXPECT_EQ(found.output, "The end\n");
    EXPECT_FALSE(s.unresponsive);
  }
}

TEST_F(BrowserSessionTest, CrashedPageIsDead) {
  auto opened = open("/form");
  auto& s = *opened.session;
  EXPECT_FALSE(session_is_dead(s));
  // The crash may leave the command unanswered.
  block(ql_core::race_deadline(s.surface.page()->page_command("Page.crash", json::object()), Clock::now() + 3s));
  for (int i = 0; i < 200 && !session_is_dead(s); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(session_is_dead(s));
  EXPECT_TRUE(s.surface.page()->crashed());
  EXPECT_FALSE(s.surface.page()->connection_closed());
}

TEST_F(BrowserSessionTest, BrowserThatWentAwayIsDead) {
  auto other = block(launch_chromium(test_launch()));
  ASSERT_TRUE(other) << other.error().message();
  auto opened = open("/form", false, std::nullopt, *other);
  auto& s = *opened.session;
  EXPECT_FALSE(session_is_dead(s));
  block(close_browser(std::move(*other)));
  for (int i = 0; i < 200 && !session_is_dead(s); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s.surface.page()->connection_closed());
  EXPECT_TRUE(session_is_dead(s));
  // A command on it still answers, with the snapshot's fallback.
  EXPECT_EQ(command(s, "").snapshot, "(no snapshot: the page did not answer)\n");
}

}  // namespace
}  // namespace ql_journey
