// Sessions on scripted surfaces: opening errors and time-outs, the desktop session, the
// snapshot answer's stages, their bounds and fallbacks, commands on closed sessions and
// oversized scripts, deadlines and liveness.
#include "ql_journey/explore/session.h"

#include <gtest/gtest.h>

#include "../run/fake_surface.h"
#include "ql_core/runtime.h"

namespace ql_journey {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One runtime per test, so that its threads (and what they keep per thread) end with it.
class Runtimes : public ::testing::EmptyTestEventListener {
 public:
  // googletest calls this before the test body, so runtime() is usable from the body's first line;
  // value() throws if the runtime cannot be created.
  void OnTestStart(const ::testing::TestInfo&) override { current = ql_core::Runtime::create({2, 8}).value(); }
  // By now the test's own locals are destroyed, so sessions and fakes held by the body are
  // released before the runtime goes.
  void OnTestEnd(const ::testing::TestInfo&) override { current.reset(); }
  static inline std::unique_ptr<ql_core::Runtime> current;
};

// The initializer runs before main reaches the tests, which is what gets the listener registered
// in time. googletest takes ownership of the listener, so the bare new needs no matching delete.
const bool kRuntimes = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Runtimes);
  return true;
}();

// Valid only between a test's start and end: outside them the pointer is null, so don't call this
// from a static initializer.
ql_core::Runtime& runtime() { return *Runtimes::current; }

using fake::Opener;

// A desktop fake whose liveness a test can switch off. The flag is atomic because runtime threads
// may read it while the test thread writes it.
class Worker : public fake::Desktop {
 public:
  std::atomic<bool> alive{true};
  bool is_alive() const override { return alive.load(); }
};

// A page fake with two separate switches, one for a crash and one for a lost connection, so that
// each cause of a dead session can be tested without the other.
class LivePage : public fake::Page {
 public:
  std::atomic<bool> has_crashed{false};
  std::atomic<bool> disconnected{false};
  bool crashed() const override { return has_crashed.load(); }
  bool connection_closed() const override { return disconnected.load(); }
};

// Limits short enough that a scripted answer that hangs costs a fraction of a second. Tests depend
// on their relation to the scripted delays: an answer 600 ms late overruns the 200 ms stage.
// Limits not set here, such as snapshot_limit, keep their defaults.
ExploreTuning quick() {
  ExploreTuning t;
  t.page_open_limit = 200ms;
  t.app_open_limit = 200ms;
  t.stage_limit = 200ms;
  t.screenshot_pause = 1ms;
  t.run.element_wait = 50ms;
  t.run.page_poll = 5ms;
  t.run.desktop_poll = 5ms;
  t.run.desktop_settle = 1ms;
  t.run.capture_limit = 200ms;
  t.run.loop_margin = 300ms;
  t.run.script_end_wait = 300ms;
  t.run.close_limit = 100ms;
  return t;
}

// Holds a scripted browser and a scripted desktop side by side; a test picks one through browser()
// or desktop(). The opener is built from the page, so page has to stay declared before it.
struct Harness {
  std::shared_ptr<LivePage> page = std::make_shared<LivePage>();
  std::shared_ptr<Opener> opener = std::make_shared<Opener>(page);
  std::shared_ptr<Worker> worker = std::make_shared<Worker>();

  // Gives the worker a well-formed answer to "open", so desktop tests need to script only what
  // they change.
  Harness() {
    worker->answers.set("open", fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}},
                                                          {"process", "notepad.exe"},
                                                          {"process_id", 4},
                                                          {"title", "Untitled - Notepad"}}));
  }

  EngineRef browser() const { return EngineRef{EngineRef::Browser{opener}}; }
  EngineRef desktop() const { return EngineRef{EngineRef::Desktop{worker}}; }

  // Returns the error instead of throwing, for tests that examine a refused opening. It blocks the
  // test thread until the session is open or refused.
  std::expected<OpenedSession, SessionOpenError> open(EngineRef engine, OpenOptions options) {
    return runtime().block_on(open_session(std::move(engine), std::move(options), quick()));
  }
  // Fills in a start address only when the test gave none. A refused opening throws, which
  // googletest reports as a failure of the test; a start page that fails to load does not throw,
  // because that arrives as an answer.
  OpenedSession open_page(OpenOptions options = {}) {
    if (options.start_url.empty()) options.start_url = "https://a.test/";
    auto s = open(browser(), std::move(options));
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  OpenedSession open_app() {
    OpenOptions o;
    o.app = "notepad";
    auto s = open(desktop(), std::move(o));
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  // Takes no tuning: the session carries its own, so a test changes limits for later commands
  // through s.tuning.
  ExploreAnswer command(ExploreSession& s, std::string script, bool screenshot = false) {
    return runtime().block_on(run_session_command(s, std::move(script), screenshot));
  }
};

OpenOptions app_options(std::string app, std::string start_url = "") {
  OpenOptions o;
  o.app = std::move(app);
  o.start_url = std::move(start_url);
  return o;
}

// Each row is an opening that yields no session, with the exact message and whether the worker
// still owes an answer.
TEST(OpenSession, Errors) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    bool desktop_engine;
    OpenOptions options;
    std::string error;
    // True only for the app that was too slow: its "open" was sent and not answered. An app the
    // worker refused has had its answer, so nothing is owed.
    bool owes = false;
  };
  // An option set without an app means a page, so the first two rows are the two ways to mismatch
  // target and engine. The two page failures show that "browser: " is put in front of a message
  // once, not doubled when the message already has it.
  const Case cases[] = {
      {"app on the browser", {}, false, app_options("notepad"), "runner: the session's target does not match the engine"},
      {"page on the desktop", {}, true, OpenOptions{}, "runner: the session's target does not match the engine"},
      {"page fails", [](Harness& h) { h.opener->answers.push("open_page", fake::Answer::error("no context")); },
       false, OpenOptions{}, "browser: no context"},
      {"page fails with its prefix",
       [](Harness& h) { h.opener->answers.push("open_page", fake::Answer::error("browser: the connection is closed")); },
       false, OpenOptions{}, "browser: the connection is closed"},
      {"page too slow", [](Harness& h) { h.opener->answers.push("open_page", fake::Answer::hang()); }, false,
       OpenOptions{}, "browser: opening a page timed out"},
      {"app refused", [](Harness& h) { h.worker->answers.push("open", fake::Answer::fail("no app named paint")); },
       true, app_options("paint"), "start: no app named paint"},
      {"app too slow", [](Harness& h) { h.worker->answers.push("open", fake::Answer::hang()); }, true,
       app_options("paint", "https://ignored.test/"), "start: paint did not open within 45s", true},
  };
  for (const auto& c : cases) {
    // A new harness for each row keeps a scripted answer from reaching the next one.
    Harness h;
    // Rows without preparation hold an empty std::function, and calling that would throw.
    if (c.setup) c.setup(h);
    auto s = h.open(c.desktop_engine ? h.desktop() : h.browser(), c.options);
    // Must be an ASSERT: reading error() from an expected that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
    EXPECT_EQ(s.error().worker_owes_answer, c.owes) << c.name;
  }
}

TEST(OpenSession, PageSessionFirstAnswer) {
  Harness h;
  h.page->answers.set("surface_info", fake::Answer::value({{"title", "Shop"}, {"url", "https://a.test/"}}));
  // The root is not printed: the expected snapshot below starts with its child, the button.
  h.page->answers.set("accessibility_tree",
                      fake::Answer::value({{"role", "RootWebArea"}, {"children", {{{"role", "button"}, {"name", "Buy"}}}}}));
  OpenOptions o;
  o.start_url = "https://a.test/";
  // The repeated host shows two treatments: the list given to the opener has it once, after the
  // start page's own host, while the journey's target keeps both entries as they were asked for.
  o.allow_hosts = {"cdn.test", "cdn.test"};
  o.screenshot = true;
  auto opened = h.open_page(o);
  const auto& s = *opened.session;
  // No viewport was requested, so the page gets 1280x800 while the target checked below still
  // records none.
  EXPECT_EQ(h.opener->viewport, (Viewport{1280, 800}));
  EXPECT_EQ(h.opener->allow, (std::vector<std::string>{"a.test", "cdn.test"}));
  EXPECT_EQ(s.journey.name, "explore");
  EXPECT_EQ(s.journey.script, "");
  EXPECT_EQ(s.journey.timeout, (ql_core::Duration{30, 0}));
  ASSERT_TRUE(s.journey.target.browser());
  EXPECT_EQ(*s.journey.target.browser(), (BrowserTarget{"https://a.test/", {"cdn.test", "cdn.test"}, std::nullopt}));
  // Exact equality holds only if both times come from the same clock reading.
  EXPECT_EQ(s.opened, s.last_use);
  EXPECT_FALSE(s.closed);
  EXPECT_EQ(h.page->answers.count("navigate {\"url\":\"https://a.test/\"}"), 1u);
  // Comparing the whole text also catches a field that is added, dropped or renamed. The keys
  // stand in alphabetical order, as nlohmann::json writes them.
  EXPECT_EQ(serialize_explore_answer(opened.answer).dump(),
            R"({"line":null,"message":null,"output":null,"result":"passed","screenshot":"UFBQUFBQUFBQUA==",)"
            R"("snapshot":"- button \"Buy\"\n","title":"Shop","url":"https://a.test/"})");

  Harness sized;
  OpenOptions v;
  v.viewport = Viewport{800, 600};
  auto small = sized.open_page(v);
  EXPECT_EQ(sized.opener->viewport, (Viewport{800, 600}));
  EXPECT_EQ(small.session->journey.target.browser()->viewport, (Viewport{800, 600}));
  // Without a request for a screenshot the page is not even asked for one, rather than asked and
  // the picture thrown away.
  EXPECT_EQ(sized.page->answers.count("capture_screenshot"), 0u);
  EXPECT_EQ(small.answer.screenshot, std::nullopt);
}

TEST(OpenSession, FailingStartPageStillOpens) {
  Harness h;
  // A navigation failure belongs to the first answer, not to the opening: the session exists and
  // stays usable.
  h.page->answers.push("navigate", fake::Answer::fail("net::ERR_NAME_NOT_RESOLVED"));
  auto opened = h.open_page();
  EXPECT_EQ(opened.answer.result, ql_core::RunResult::Failed);
  EXPECT_EQ(opened.answer.message, "start: net::ERR_NAME_NOT_RESOLVED");
  EXPECT_FALSE(session_is_dead(*opened.session));
}

TEST(OpenSession, DesktopSession) {
  Harness h;
  h.worker->answers.set("windows", fake::Answer::value(json::array({json{{"title", "Untitled - Notepad"}}})));
  // As with a page, the outermost node is left out, so only the window appears in the snapshot.
  h.worker->answers.set(
      "snapshot", fake::Answer::value({{"role", "application"},
                                       {"name", "notepad"},
                                       {"children", {{{"role", "window"}, {"name", "Untitled - Notepad"}}}}}));
  auto opened = h.open_app();
  EXPECT_EQ(h.worker->answers.count("open {\"app\":\"notepad\",\"context\":\"exploration session\"}"), 1u);
  ASSERT_TRUE(opened.session->journey.target.desktop());
  EXPECT_EQ(opened.answer.app, "notepad");
  EXPECT_EQ(opened.answer.snapshot, "- window \"Untitled - Notepad\"\n");
  EXPECT_EQ(opened.answer.result, ql_core::RunResult::Passed);
  EXPECT_FALSE(session_is_dead(*opened.session));
  EXPECT_FALSE(opened.session->worker_owes_answer->load());
  // Liveness is asked of the worker each time, so the session turns dead without any command being
  // run on it.
  h.worker->alive = false;
  EXPECT_TRUE(session_is_dead(*opened.session));
}

TEST(SessionCommand, ClosedOversizedAndUnchecked) {
  Harness h;
  auto opened = h.open_page();
  auto& s = *opened.session;
  const auto calls_before = h.page->answers.calls().size();

  // Spaces form a valid script, so size alone decides: one byte over the limit is refused, and
  // exactly the limit passes.
  auto big = h.command(s, std::string(kSessionScriptLimit + 1, ' '));
  EXPECT_EQ(big.result, ql_core::RunResult::Error);
  EXPECT_EQ(big.message, "script check: script is larger than 256 KiB");
  EXPECT_EQ(big.snapshot, "(empty page)\n");  // a fresh snapshot all the same
  auto at_limit = h.command(s, std::string(kSessionScriptLimit, ' '));
  EXPECT_EQ(at_limit.result, ql_core::RunResult::Passed);

  auto bad = h.command(s, "app.click({css: '#a'}");
  EXPECT_EQ(bad.result, ql_core::RunResult::Error);
  ASSERT_TRUE(bad.message);
  EXPECT_TRUE(bad.message->starts_with("script check: ")) << *bad.message;
  // The script lacks its closing parenthesis, and the check refuses it before any step runs, so no
  // element was looked up.
  EXPECT_EQ(h.page->answers.count("query_element"), 0u);

  const auto before_close = s.last_use;
  runtime().block_on(close_session(s));
  // Closing twice is allowed, and the second call must not send another "close" to the page.
  runtime().block_on(close_session(s));
  EXPECT_EQ(h.page->answers.count("close"), 1u);
  EXPECT_TRUE(session_is_dead(s));
  const auto calls_closed = h.page->answers.calls().size();
  // Asks for a screenshot on purpose: even then a closed session answers with empty fields and
  // makes no call to the page.
  auto closed = h.command(s, "print('x')", true);
  EXPECT_GE(s.last_use, before_close);
  EXPECT_EQ(serialize_explore_answer(closed).dump(),
            R"({"line":null,"message":"the session is closed","output":null,"result":"error","screenshot":null,)"
            R"("snapshot":"","title":"","url":""})");
  EXPECT_EQ(h.page->answers.calls().size(), calls_closed);
  // Shows that the call list does grow while the session is open, so the equality above is not
  // true merely because nothing is recorded.
  EXPECT_GT(calls_closed, calls_before);
}

TEST(SessionCommand, StepsRestartTheWindowAndReportLinesAndAdvice) {
  Harness h;
  auto opened = h.open_page();
  auto& s = *opened.session;
  // A null answer means no such element, so the click keeps failing until the 50 ms element wait
  // is over.
  h.page->answers.set("query_element", fake::Answer::value(nullptr));
  auto failed = h.command(s, "app.step('a');\nprint('hi');\napp.step('b');\napp.click({css: '#nope'});");
  EXPECT_EQ(failed.result, ql_core::RunResult::Failed) << failed.message.value_or("");
  // Lines count from 1 and the click is the fourth. Output printed before the failure is kept.
  EXPECT_EQ(failed.line, 4u);
  EXPECT_EQ(failed.output, "hi\n");

  // The callback notes the host while the navigation is being answered, as if the guard had
  // refused a request during that step. The answer then carries the notice after the script's own
  // output.
  h.page->answers.push("navigate", fake::Answer::value(nullptr).then([&] { s.control->note_blocked_host("tracker.test"); }));
  auto guarded = h.command(s, "print('x');\napp.navigate('https://a.test/x');");
  EXPECT_EQ(guarded.output, "x\nhost guard blocked requests to: tracker.test\n" + std::string(kHostGuardAdvice));
  EXPECT_TRUE(s.control->blocked_hosts().empty());  // the snapshot's window starts clean
  EXPECT_GT(s.control->deadline(), Clock::now() + 10s);
}

TEST(Snapshot, StagesThatDoNotAnswer) {
  Harness h;
  auto opened = h.open_page();
  auto& s = *opened.session;
  // One scripted answer for each stage, covering both ways to get nothing: a hang that meets the
  // stage limit and an error that comes back at once. Each leaves only its own field empty, and
  // the record's result and message stay as they were.
  h.page->answers.push("surface_info", fake::Answer::hang());
  h.page->answers.push("accessibility_tree", fake::Answer::error("browser: the connection is closed"));
  h.page->answers.push("capture_screenshot", fake::Answer::hang());
  ql_core::RunRecord record;
  record.result = ql_core::RunResult::Failed;
  record.message = "m";
  for (std::optional<std::uint32_t> line : {std::optional<std::uint32_t>(3), std::optional<std::uint32_t>(),
                                            std::optional<std::uint32_t>(7), std::optional<std::uint32_t>()}) {
    ql_core::StepRecord step;
    step.line = line;
    record.steps.push_back(step);
  }
  record.output = "no marker here";
  auto a = runtime().block_on(snapshot_for_assistant(record, s, true));
  EXPECT_EQ(serialize_explore_answer(a).dump(),
            R"({"line":7,"message":"m","output":"no marker here","result":"failed","screenshot":null,)"
            R"("snapshot":"(no snapshot: the page did not answer)\n","title":"","url":""})");

  // The same tree stage now hangs instead of failing, and the text is the same. The earlier pushed
  // answers are used up, so the address is the fake's usual one again.
  h.page->answers.push("accessibility_tree", fake::Answer::hang());
  record.steps.clear();
  record.output.reset();
  auto b = runtime().block_on(snapshot_for_assistant(record, s, false));
  EXPECT_EQ(b.snapshot, "(no snapshot: the page did not answer)\n");
  EXPECT_EQ(b.line, std::nullopt);
  EXPECT_EQ(b.output, std::nullopt);
  EXPECT_EQ(b.url, "about:blank");
}

// A page that answers the probe but lets a stage run out is only slow to take in whole: the
// stage is dropped, the step that passed stays passed, the page is not taken for silent, and
// the next request runs its step once the page has answered the stage it was given.
TEST(Snapshot, AStageThatRunsOutIsDropped) {
  Harness h;
  std::atomic<bool> tree_answered{false};
  // The tree comes after 600 ms against a stage limit of 200 ms, so the opening gives up on it
  // while the page is still working. Title and address are present because they come from a stage
  // of their own.
  h.page->answers.push("accessibility_tree", fake::Answer::late(600ms, json{{"role", "RootWebArea"}}).then([&] {
    tree_answered = true;
  }));
  auto opened = h.open_page();
  auto& s = *opened.session;
  EXPECT_EQ(serialize_explore_answer(opened.answer).dump(),
            R"({"line":null,"message":null,"output":null,"result":"passed","screenshot":null,)"
            R"("snapshot":"(no snapshot: the page did not answer)\n","title":"T","url":"about:blank"})");
  EXPECT_FALSE(s.unresponsive);

  // Records the order of events instead of measuring time: whether the late tree had been answered
  // when the element was looked up. That remaining wait is longer than the 50 ms element wait, yet
  // the step passes.
  std::atomic<bool> found_after_the_tree{false};
  h.page->answers.push("query_element", fake::Answer::value(json{{"object_id", "obj"}, {"visible", true}}).then([&] {
    found_after_the_tree = tree_answered.load();
  }));
  auto next = h.command(s, "app.find({css: '#a'});\nprint('found');");
  EXPECT_EQ(next.result, ql_core::RunResult::Passed) << next.message.value_or("");
  EXPECT_EQ(next.message, std::nullopt);
  EXPECT_EQ(next.output, "found\n");
  EXPECT_EQ(next.snapshot, "(empty page)\n");
  EXPECT_TRUE(found_after_the_tree);
}

// Stages that each nearly run out do not add up: the snapshot as a whole has its own bound,
// and the stage it leaves too little time is dropped.
TEST(Snapshot, TheWholeSnapshotIsBounded) {
  Harness h;
  auto opened = h.open_page();
  auto& s = *opened.session;
  // Changed after the opening, so only the command below runs under these limits. Each stage takes
  // 300 ms, within its 400 ms, but the two need 600 ms against 500 ms for the whole: the tree has
  // about 200 ms left and is dropped.
  s.tuning.stage_limit = 400ms;
  s.tuning.snapshot_limit = 500ms;
  h.page->answers.push("surface_info", fake::Answer::late(300ms, json{{"title", "Slow"}, {"url", "https://a.test/"}}));
  h.page->answers.push("accessibility_tree", fake::Answer::late(300ms, json{{"role", "RootWebArea"}}));
  auto a = h.command(s, "");
  EXPECT_EQ(a.result, ql_core::RunResult::Passed) << a.message.value_or("");
  EXPECT_EQ(a.snapshot, "(no snapshot: the page did not answer)\n");
  EXPECT_FALSE(s.unresponsive);
}

TEST(SessionLife, DeadlinesAndLiveness) {
  ExploreSession s;
  const Instant t0 = Clock::now();
  struct Case {
    std::chrono::seconds last_use;
    std::chrono::seconds deadline;
  };
  // The deadline is 600 s after the last use, but at most 1800 s after opening. Used at 500 s it
  // is 1100 s; used at 1500 s it would be 2100 s and is cut to 1800 s; at 1200 s both rules give
  // 1800 s.
  for (auto [used, deadline] : {Case{0s, 600s}, Case{500s, 1100s}, Case{1500s, 1800s}, Case{1700s, 1800s},
                                Case{1200s, 1800s}}) {
    s.opened = t0;
    s.last_use = t0 + used;
    EXPECT_EQ(session_deadline(s), t0 + deadline) << used.count();
  }

  auto page = std::make_shared<LivePage>();
  s.surface = Surface{PageSurface{page}};
  EXPECT_FALSE(session_is_dead(s));
  page->has_crashed = true;
  EXPECT_TRUE(session_is_dead(s));
  // Each switch is put back before the next is set, so every check rests on one cause alone.
  page->has_crashed = false;
  page->disconnected = true;
  EXPECT_TRUE(session_is_dead(s));
  page->disconnected = false;
  s.closed = true;
  EXPECT_TRUE(session_is_dead(s));
}

}  // namespace
}  // namespace ql_journey
