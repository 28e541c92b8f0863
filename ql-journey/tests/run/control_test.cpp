/*
 * Tests the control that decides when a run is over, the builders for an error record and a local
 * journey entry, and how surfaces claim their elements. The control tests create a RunControl with
 * a window, end it through end, time_out, stop or a passed deadline, and read back the one reason
 * it keeps; restart clears that reason and opens a new window. Two of them race threads against
 * the same control. The builder tests compare plain values field by field, and the surface test
 * uses a stub page, so neither a browser nor a desktop app is started.
 */
#include "ql_journey/run/control.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "de_dudu/objects.h"
#include "ql_core/sha256.h"
#include "ql_core/uuid.h"

using namespace ql_journey;
using ql_core::Duration;
using ql_core::RunResult;

namespace {

// Builds a reason with no script line, so tests can compare whole EndReason values and vary only
// the message and result.
EndReason reason(std::string m, RunResult r = RunResult::Failed) {
  return EndReason{std::move(m), std::nullopt, false, r};
}

TEST(RunControl, FirstReasonWinsAndSetsFlag) {
  auto c = RunControl::create(Duration{60, 0});
  EXPECT_FALSE(c->is_over());
  EXPECT_FALSE(c->end_reason());
  EXPECT_TRUE(c->end(reason("assertion")));
  EXPECT_FALSE(c->end(reason("the page crashed", RunResult::Error)));
  EXPECT_FALSE(c->time_out(7));
  EXPECT_TRUE(c->is_over());
  EXPECT_TRUE(c->ended());
  EXPECT_EQ(c->end_reason(), reason("assertion"));

  c->replace_end_reason(EndReason{"assertion", 12, false, RunResult::Failed});
  EXPECT_EQ(c->end_reason()->line, 12u);
  EXPECT_TRUE(c->ended());
}

// A stop closes the run's window at once, so that waits bounded by the deadline end with it;
// an earlier reason still stands.
TEST(RunControl, AStopClosesTheWindowNow) {
  auto c = RunControl::create(Duration{60, 0});
  EXPECT_TRUE(c->stop(reason("stopped", RunResult::Error)));
  // The deadline was 60 seconds ahead, so it can only have been reached here because stop moved
  // it.
  EXPECT_LE(c->deadline(), Clock::now());
  EXPECT_TRUE(c->is_over());
  EXPECT_EQ(c->end_reason(), reason("stopped", RunResult::Error));

  c = RunControl::create(Duration{60, 0});
  c->end(reason("assertion"));
  // The return value tells only whether this reason was stored. It is false here, yet the window
  // closes all the same, as the next check shows.
  EXPECT_FALSE(c->stop(reason("stopped", RunResult::Error)));
  EXPECT_LE(c->deadline(), Clock::now());
  EXPECT_EQ(c->end_reason(), reason("assertion"));
}

TEST(RunControl, FirstReasonWinsAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    auto c = RunControl::create(Duration{60, 0});
    constexpr int kThreads = 8;
    // Holds the threads until all eight have started, so that their end calls overlap; without it
    // the first thread could finish before the last one exists.
    std::barrier start(kThreads);
    std::atomic<int> stored{0};
    // One slot per thread, sized before the threads start, so each thread writes its own element
    // without a lock. The slots are read only after the joins.
    std::vector<std::string> winners(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (c->end(reason("reason " + std::to_string(i)))) {
          stored.fetch_add(1);
          winners[i] = "reason " + std::to_string(i);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(stored.load(), 1);
    auto kept = c->end_reason();
    ASSERT_TRUE(kept);
    // Only a thread whose end call returned true fills its slot, so the kept message must come
    // from the one call that was told it won.
    EXPECT_NE(std::find(winners.begin(), winners.end(), kept->message), winners.end());
  }
}

TEST(RunControl, TimeoutMessages) {
  // The window is seconds plus nanoseconds, and the text shows it as decimal seconds without
  // trailing zeros: 2 s and 500,000,000 ns give "2.5s", and 1,000,000 ns alone gives "0.001s".
  struct Case {
    Duration window;
    const char* text;
  } cases[] = {
      {{60, 0}, "timeout: the run did not finish within 60s"},
      {{2, 500'000'000}, "timeout: the run did not finish within 2.5s"},
      {{1, 500'000'000}, "timeout: the run did not finish within 1.5s"},
      {{0, 1'000'000}, "timeout: the run did not finish within 0.001s"},
  };
  for (const auto& k : cases) {
    auto c = RunControl::create(k.window);
    // time_out does not wait for the deadline: it records the reason at once, with the line it is
    // given, even though the 60 second window is still open.
    EXPECT_TRUE(c->time_out(4));
    EXPECT_EQ(c->end_reason(), (EndReason{k.text, 4, false, RunResult::Failed}));
  }
}

TEST(RunControl, IsOverAtDeadlineRecordsTimeoutWithoutLine) {
  auto c = RunControl::create(Duration{0, 0});
  // With a zero window the deadline has passed from the start. Asking is_over is what records the
  // time-out, so this call must come before the reason is read; it knows no script line, so none
  // is stored.
  EXPECT_TRUE(c->is_over());
  EXPECT_EQ(c->end_reason(),
            (EndReason{"timeout: the run did not finish within 0s", std::nullopt, false,
                       RunResult::Failed}));
}

TEST(RunControl, RestartOpensANewWindow) {
  auto c = RunControl::create(Duration{0, 0});
  c->note_blocked_host("a.example");
  // Not just a check: this call records the time-out that restart then has to clear.
  EXPECT_TRUE(c->is_over());
  EXPECT_TRUE(c->restart(Duration{30, 0}));
  EXPECT_FALSE(c->is_over());
  EXPECT_FALSE(c->end_reason());
  EXPECT_TRUE(c->blocked_hosts().empty());
  // Looks for 20 seconds rather than the full 30, which leaves a slow machine 10 seconds between
  // the restart and this line.
  EXPECT_GT(c->deadline(), Clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(c->timeout(), (Duration{30, 0}));
  // The earlier restart followed a recorded end and returned true; this one finds the run still
  // open and returns false.
  EXPECT_FALSE(c->restart(Duration{30, 0}));
  // The new window's length is used in the time-out text.
  EXPECT_TRUE(c->time_out());
  EXPECT_EQ(c->end_reason()->message, "timeout: the run did not finish within 30s");
}

// An end that lands while restart runs is either cleared by it or kept whole: never a
// stored reason with the flag off, nor the flag on with no reason.
TEST(RunControl, RestartNeverLeavesHalfAnEnd) {
  auto c = RunControl::create(Duration{60, 0});
  std::atomic<bool> stop{false};
  // Calls end without pause, so that after a restart clears the reason the next call can store one
  // again, at any point of the following restart.
  std::thread ender([&] {
    while (!stop.load()) c->end(reason("x"));
  });
  for (int i = 0; i < 2000; ++i) {
    c->restart(Duration{60, 0});
  }
  stop.store(true);
  // The flag and the reason are read by two separate calls, so the ender must be finished first;
  // an end landing between them would look like a mismatch.
  ender.join();
  EXPECT_EQ(c->ended(), c->end_reason().has_value());
  c->restart(Duration{60, 0});
  EXPECT_FALSE(c->ended());
  EXPECT_FALSE(c->end_reason());
}

TEST(RunControl, BlockedHostsKeepFirstOrderWithoutDuplicates) {
  auto c = RunControl::create(Duration{60, 0});
  for (const char* h : {"b.example", "a.example", "b.example", "c.example", "a.example"}) {
    c->note_blocked_host(h);
  }
  EXPECT_EQ(c->blocked_hosts(), (std::vector<std::string>{"b.example", "a.example", "c.example"}));
  // Blocking a host is only noted; it does not end the run.
  EXPECT_FALSE(c->ended());
}

// A page making up hosts without end: the list stops growing, the rest are counted once each
// up to a bound, and a new window starts both afresh.
TEST(RunControl, BlockedHostsPastTheListAreCountedNotKept) {
  auto c = RunControl::create(Duration{60, 0});
  auto host = [](std::size_t i) { return "h" + std::to_string(i) + ".example"; };
  // The second round repeats the same hosts. The 10 past the list must still count as 10, not 20,
  // so unlisted hosts are also told apart by name.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < kListedBlockedHosts + 10; ++i) c->note_blocked_host(host(i));
  auto listed = c->blocked_hosts();
  ASSERT_EQ(listed.size(), kListedBlockedHosts);
  EXPECT_EQ(listed.front(), host(0));
  EXPECT_EQ(listed.back(), host(kListedBlockedHosts - 1));
  EXPECT_EQ(c->unlisted_blocked_hosts(), 10u);
  // The hosts that are not on the list number kCountedBlockedHosts + 100 - kListedBlockedHosts, so
  // this loop reaches the bound only while the list holds at most 100. Raise the 100 if the list
  // limit grows beyond it.
  for (std::size_t i = 0; i < kCountedBlockedHosts + 100; ++i) c->note_blocked_host(host(i));
  EXPECT_EQ(c->unlisted_blocked_hosts(), kCountedBlockedHosts);
  EXPECT_EQ(c->blocked_hosts(), listed);
  c->restart(Duration{60, 0});
  c->note_blocked_host(host(999999));
  EXPECT_EQ(c->blocked_hosts(), std::vector<std::string>{host(999999)});
  EXPECT_EQ(c->unlisted_blocked_hosts(), 0u);
}

TEST(ErrorRun, StartsARecordInError) {
  JourneyEntry e;
  e.name = "login";
  e.revision = -3;
  e.script_hash = std::string(64, 'a');
  auto before = std::chrono::system_clock::now();
  auto r = error_run(e, "");
  EXPECT_TRUE(ql_core::is_uuid(r.run_id));
  EXPECT_EQ(r.journey, "login");
  EXPECT_EQ(r.revision, -3);
  EXPECT_EQ(r.script_hash, e.script_hash);
  EXPECT_GE(r.started_at, before);
  EXPECT_EQ(r.result, RunResult::Error);
  ASSERT_TRUE(r.message);
  EXPECT_EQ(*r.message, "");
  EXPECT_TRUE(r.steps.empty());
  EXPECT_TRUE(r.evidence.empty());
  EXPECT_FALSE(r.output);
  EXPECT_FALSE(r.request);
  EXPECT_EQ(r.duration_ms, 0u);
  EXPECT_EQ(r.skipped_since_last, 0u);
  // The same entry gives a new run id on each call.
  EXPECT_NE(error_run(e, "x").run_id, r.run_id);
}

de_dudu::Journey spec_journey() {
  de_dudu::Journey j;
  // Not a duration on purpose: building the entry would fail if the interval were parsed.
  j.interval = "not read";
  j.timeout = "30s";
  j.script = "app.step('a');\n";
  j.evidence = false;
  j.browser = de_dudu::Browser{"https://shop.example/", {"cdn.example", "api.example"},
                               de_dudu::Viewport{800, 600}};
  return j;
}

TEST(JourneyFromSpec, BuildsTheLocalEntry) {
  JourneySecrets secrets;
  secrets.values["password"] = "pw";
  auto e = journey_from_spec("shop", spec_journey(), secrets);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->name, "shop");
  EXPECT_EQ(e->script, "app.step('a');\n");
  // The hash is taken over the exact script text, including its final line feed.
  EXPECT_EQ(e->script_hash, ql_core::sha256_hex("app.step('a');\n"));
  EXPECT_EQ(e->timeout, (Duration{30, 0}));
  EXPECT_EQ(e->revision, 0);
  EXPECT_FALSE(e->evidence);
  EXPECT_EQ(e->secrets, secrets);
  EXPECT_TRUE(e->secrets.withheld.empty());
  ASSERT_TRUE(e->target.browser());
  EXPECT_EQ(*e->target.browser(),
            (BrowserTarget{"https://shop.example/", {"cdn.example", "api.example"}, Viewport{800, 600}}));

  auto d = spec_journey();
  // The browser has to go before a desktop is set, since a spec with both is refused.
  d.browser.reset();
  d.desktop = de_dudu::Desktop{"notepad"};
  auto de = journey_from_spec("pad", d, {});
  ASSERT_TRUE(de);
  ASSERT_TRUE(de->target.desktop());
  EXPECT_EQ(de->target.desktop()->app, "notepad");
}

TEST(JourneyFromSpec, FaultOrder) {
  auto both = spec_journey();
  both.desktop = de_dudu::Desktop{"notepad"};
  // A second fault beside the first: the message checked below shows that the choice of target is
  // judged before the timeout is parsed.
  both.timeout = "1min";
  EXPECT_EQ(journey_from_spec("x", both, {}).error().message(), "a journey has either browser or desktop");
  auto neither = spec_journey();
  neither.browser.reset();
  neither.timeout = "1min";
  EXPECT_EQ(journey_from_spec("x", neither, {}).error().message(), "a journey has either browser or desktop");
  auto bad_time = spec_journey();
  bad_time.timeout = "1min";
  auto e = journey_from_spec("x", bad_time, {});
  ASSERT_FALSE(e);
  // The parser's own message is passed on unchanged, so the test does not repeat its wording.
  EXPECT_EQ(e.error().message(), ql_core::parse_duration("1min").error().message());
}

}  // namespace

// A scripted page stands in for the browser: the surface interfaces need nothing else.
#include "ql_journey/surface.h"

namespace {

// Each operation completes at once with an empty or default result, except the screenshot, which
// reports an error. A new pure virtual operation in PageOps needs an override here before this
// compiles.
struct ScriptedPage : ql_journey::PageOps {
  asio::awaitable<OpResult<nlohmann::json>> page_command(std::string, nlohmann::json) override { co_return nullptr; }
  asio::awaitable<OpResult<nlohmann::json>> evaluate(std::string) override { co_return nullptr; }
  asio::awaitable<OpResult<nlohmann::json>> call_function_on(const PageElement&, std::string,
                                                            std::vector<nlohmann::json>) override {
    co_return nullptr;
  }
  asio::awaitable<OpResult<std::string>> page_url() override { co_return std::string("about:blank"); }
  asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Selector&) override {
    co_return std::optional<PageElement>{};
  }
  asio::awaitable<OpResult<Point>> element_center(const PageElement&) override { co_return Point{}; }
  asio::awaitable<OpStatus> dispatch_mouse_event(std::string, double, double, std::uint32_t) override { co_return OpStatus{}; }
  asio::awaitable<OpStatus> click_at(double, double, std::uint32_t) override { co_return OpStatus{}; }
  asio::awaitable<OpResult<nlohmann::json>> describe_element(const PageElement&, const Selector&) override {
    co_return nullptr;
  }
  asio::awaitable<OpStatus> navigate(std::string) override { co_return OpStatus{}; }
  asio::awaitable<OpStatus> settle() override { co_return OpStatus{}; }
  asio::awaitable<OpResult<nlohmann::json>> accessibility_tree() override { co_return nullptr; }
  asio::awaitable<nlohmann::json> surface_info() override { co_return nlohmann::json::object(); }
  asio::awaitable<OpResult<CapturedImage>> capture_screenshot(ImageFormat) override {
    co_return std::unexpected(OpError::error("screenshot: none"));
  }
  asio::awaitable<OpStatus> send_key_chord(KeyChord) override { co_return OpStatus{}; }
  asio::awaitable<OpStatus> insert_text(std::string) override { co_return OpStatus{}; }
  asio::awaitable<OpStatus> drag_mouse(Point, Point) override { co_return OpStatus{}; }
  asio::awaitable<void> close() override { co_return; }
};

TEST(Surface, ElementsBelongToTheirKindOfSurface) {
  Surface page{PageSurface{std::make_shared<ScriptedPage>()}};
  Surface desktop{DesktopSurface{"notepad", nullptr, RunControl::create(Duration{1, 0})}};
  ElementHandle on_page = PageElement{"obj-1", true};
  ElementHandle on_desktop = DesktopElement{7, nlohmann::json::object()};
  // The stub never issued "obj-1", so ownership is decided by the kind of handle, not by looking
  // the element up.
  EXPECT_TRUE(page.owns(on_page));
  EXPECT_FALSE(page.owns(on_desktop));
  EXPECT_TRUE(desktop.owns(on_desktop));
  EXPECT_FALSE(desktop.owns(on_page));
  EXPECT_NE(page.page(), nullptr);
  EXPECT_EQ(desktop.page(), nullptr);

  JourneyEntry entry;
  RunLimits limits;
  // Read once and handed to the state, so that step_start can be compared for equality rather than
  // within a tolerance.
  auto start = Clock::now();
  RunState state(start, page, RunControl::create(Duration{60, 0}), entry, limits, "id");
  EXPECT_EQ(state.step_start, start);
  EXPECT_EQ(state.actions, 0u);
  EXPECT_FALSE(state.step_open);
}

}  // namespace
