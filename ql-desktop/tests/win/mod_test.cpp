// The worker's whole run in process over given lines, on the simulated computer and a
// virtual clock: start-up, the hello facts, open and close with the tray, and the end.
#include "win/mod.h"

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ql_desktop/worker.h"
#include "ql_winapi/process.h"
#include "ql_winapi/sim_testing.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace sim = ql_winapi::sim_testing;

struct Served {
  int status = -1;
  std::vector<json> answers;
  std::vector<std::string> notes;
  // Stays 0 when the worker gives up before asking for its first line.
  std::size_t lines_read = 0;
};

// Runs the worker over `lines`; `before(i)` runs before line i is handed over.
Served serve(const std::vector<std::string>& lines, sim::VirtualClock& clock, bool paired = false,
             const std::function<void(std::size_t)>& before = {}) {
  Served out;
  WorkerIo io;
  io.read = [&]() -> ql_core::Result<std::optional<std::string>> {
    if (out.lines_read >= lines.size()) return std::optional<std::string>{};
    // `lines_read` still holds the index of the line about to be handed over. The requests before
    // it have been answered by then, so `before` can wait for what they left behind or change the
    // desktop for the next one.
    if (before) before(out.lines_read);
    // The line feed is added here, so the test lines are written without one.
    return std::optional<std::string>(lines[out.lines_read++] + "\n");
  };
  io.write = [&](std::string_view line) -> ql_core::Status {
    // Each write has to be one complete JSON document; parsing throws on anything else and fails
    // the test.
    out.answers.push_back(json::parse(line));
    return {};
  };
  io.note = [&](std::string_view line) { out.notes.emplace_back(line); };
  io.clock = &clock;
  // The callbacks hold references to locals of this function, which works because the worker runs
  // to its end inside this call.
  out.status = run_worker(io, paired, "9.9.9");
  return out;
}

class WorkerTest : public ::testing::Test {
 protected:
  // The simulation and the worker share this one clock, so time spent waiting on it is virtual.
  void SetUp() override { sim::use_clock(&clock_); }
  void TearDown() override {
    sim::load_desktop(json::object());
    // `clock_` is destroyed with the fixture, so the simulation has to let go of the pointer
    // first.
    sim::use_clock(nullptr);
  }
  sim::VirtualClock clock_;
};

TEST_F(WorkerTest, HelloFacts) {
  struct Case {
    json computer;
    std::vector<std::pair<const char*, const char*>> env;
    json hello;
  };
  // `interactive` follows the name of the input desktop, compared without regard to case:
  // "dEfAuLt" counts, while "Winlogon" and null do not. The first case names no desktop and is
  // interactive by default. Where a case leaves them out, the session is 1 and the screen is 1920
  // by 1080 at 0,0.
  const std::vector<Case> cases{
      {json::parse(R"({"session": 4, "screen": {"x": -1920, "y": -200, "width": 3840, "height": 1280}})"),
       {{"USERNAME", "ann"}, {"USERDOMAIN", "CORP"}},
       json::parse(R"({"interactive": true, "protocol": 1, "screen": {"height": 1280, "width": 3840, "x": -1920,
                       "y": -200}, "session": 4, "user": "CORP\\ann", "version": "9.9.9"})")},
      {json::parse(R"({"input_desktop": "Winlogon"})"), {{"USERNAME", "ann"}, {"USERDOMAIN", ""}},
       json::parse(R"({"interactive": false, "protocol": 1, "screen": {"height": 1080, "width": 1920, "x": 0,
                       "y": 0}, "session": 1, "user": "ann", "version": "9.9.9"})")},
      {json::parse(R"({"input_desktop": "dEfAuLt"})"), {{"USERDOMAIN", "CORP"}},
       json::parse(R"({"interactive": true, "protocol": 1, "screen": {"height": 1080, "width": 1920, "x": 0,
                       "y": 0}, "session": 1, "user": "CORP\\", "version": "9.9.9"})")},
      {json::parse(R"({"input_desktop": null})"), {},
       json::parse(R"({"interactive": false, "protocol": 1, "screen": {"height": 1080, "width": 1920, "x": 0,
                       "y": 0}, "session": 1, "user": "", "version": "9.9.9"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computer.dump());
    ::unsetenv("USERNAME");
    ::unsetenv("USERDOMAIN");
    // Both variables were cleared just before, so a case that leaves one out really runs without
    // it, whatever the machine or the previous case had set.
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    sim::load_desktop(c.computer);
    auto served = serve({R"({"id":7,"op":"hello"})"}, clock_);
    EXPECT_EQ(served.status, 0);
    ASSERT_EQ(served.answers.size(), 1u);
    // The whole answer is compared, so a fact added to or dropped from hello fails here.
    EXPECT_EQ(served.answers[0], (json{{"id", 7}, {"ok", c.hello}}));
  }
  ::unsetenv("USERNAME");
  ::unsetenv("USERDOMAIN");
}

// Two apps, found through their shortcuts: Notes opens one window, and Broken has a file and a
// shortcut but fails when it is started.
constexpr std::string_view kNotes = R"({
  "files": [{"path": "C:\\Apps\\notes.exe"}, {"path": "C:\\Apps\\broken.exe"}],
  "shortcuts": [{"path": "Notes.lnk", "target": "C:\\Apps\\notes.exe"},
                {"path": "Broken.lnk", "target": "C:\\Apps\\broken.exe"}],
  "programs": [{"path": "C:\\Apps\\notes.exe",
                "windows": [{"title": "Notes", "bounds": {"x": 5, "y": 6, "width": 700, "height": 500}}]},
               {"path": "C:\\Apps\\broken.exe", "start_error": {"code": 2, "message": "Not found."}}]
})";

TEST_F(WorkerTest, OpenWhilePausedAndTheTrayStatus) {
  sim::load_desktop(json::parse(kNotes));
  std::vector<json> tooltips;
  auto tooltip_now = [] {
    // The tray thread refreshes on its own; wait for what the loop set last.
    return sim::tray_state()["tooltip"];
  };
  auto wait_tooltip = [&](const std::string& want) {
    // The tray works on its own thread in real time, so this sleeps for real, at most 1000 times
    // 10 ms, about ten seconds. On a timeout the loop just ends and the wrong tooltip is recorded,
    // which the comparison of `tooltips` at the end of the test then reports.
    for (int i = 0; i < 1000 && tooltip_now() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tooltips.push_back(tooltip_now());
  };
  std::uint32_t pid = 0;
  auto served = serve(
      {
          R"({"id":1,"op":"open","app":"notes","context":"login"})",
          R"({"id":2,"op":"windows"})",
          R"({"id":3,"op":"open","app":"nothing"})",
          R"({"id":4,"op":"open","app":"notes"})",
          R"({"id":5,"op":"close"})",
          R"({"id":6,"op":"hello"})",
          R"({"id":7,"op":"open","app":"broken"})",
          R"({"id":8,"op":"click","element":1,"count":1})",
          R"({"id":9,"op":"open","app":"notes"})",
      },
      clock_, false, [&](std::size_t i) {
        // Index 1 is the second line, so the open with the context "login" has been answered and
        // its status should show.
        if (i == 1) wait_tooltip("Quenlore journeys: login in Notes");
        if (i == 3) {
          // The user pauses journeys from the tray.
          sim::tray_input("right 1001");
          wait_tooltip("Quenlore journeys: login in Notes (paused)");
        }
        // Closing the app takes the status to idle but does not lift the pause.
        if (i == 5) wait_tooltip("Quenlore journeys: idle (paused)");
        if (i == 6) {
          // The same tray input that paused journeys now resumes them. This has to come before the
          // open of "broken", which would otherwise be refused for the pause and not reach the
          // start error.
          sim::tray_input("right 1001");
          wait_tooltip("Quenlore journeys: idle");
        }
        // The failed start and the click on an unknown element must leave the status idle.
        if (i == 8) wait_tooltip("Quenlore journeys: idle");
      });
  EXPECT_EQ(served.status, 0);
  ASSERT_EQ(served.answers.size(), 9u);
  const auto& opened = served.answers[0]["ok"];
  // The process id is not known in advance, so it is taken from the first answer and used in the
  // checks that follow.
  pid = opened["process_id"].get<std::uint32_t>();
  EXPECT_EQ(opened, (json{{"bounds", {{"height", 500}, {"width", 700}, {"x", 5}, {"y", 6}}},
                          {"process", "C:\\Apps\\notes.exe"},
                          {"process_id", pid},
                          {"title", "Notes"}}));
  EXPECT_EQ(served.answers[1]["ok"], json::array({opened}));
  // This failure leaves Notes open: the tooltip awaited before the next line still names it.
  EXPECT_EQ(served.answers[2]["err"]["message"],
            "no app nothing on this runner (quenlore-agent desktop apps lists them)");
  EXPECT_EQ(served.answers[3], (json{{"id", 4}, {"err", {{"kind", "error"}, {"message", kPausedMessage}}}}));
  EXPECT_EQ(served.answers[4], (json{{"id", 5}, {"ok", nullptr}}));
  // Request 5 and this hello were both answered while journeys were paused; the pause refused only
  // the open with id 4.
  EXPECT_EQ(served.answers[5]["ok"]["protocol"], 1);
  EXPECT_EQ(served.answers[6]["err"],
            (json{{"kind", "fail"}, {"message", "starting C:\\Apps\\broken.exe: Not found. (os error 2)"}}));
  // No find ran in this session, so there is no element 1 to click.
  EXPECT_EQ(served.answers[7]["err"], (json{{"kind", "error"}, {"message", "unknown element; find it again"}}));
  EXPECT_EQ(served.answers[8]["ok"]["title"], "Notes");
  EXPECT_EQ(tooltips, (std::vector<json>{"Quenlore journeys: login in Notes", "Quenlore journeys: login in Notes (paused)",
                                         "Quenlore journeys: idle (paused)", "Quenlore journeys: idle",
                                         "Quenlore journeys: idle"}));
  // The end of the input closed the app and the tray.
  EXPECT_TRUE(ql_winapi::running_processes().empty());
  EXPECT_FALSE(sim::tray_state()["icon"]);
  // Of the five opens, those with ids 1 and 9 succeeded, which matches the two notes.
  ASSERT_EQ(served.notes.size(), 2u);
  // The comparison stops at "after " because the time that follows is not fixed.
  EXPECT_THAT(served.notes[0], StartsWith("Notes started (pid " + std::to_string(pid) + "), window \"Notes\" after "));
}

// A window too large for its picture to fit an answer line: refused before it is captured, in
// either format, and the next request is served.
TEST_F(WorkerTest, AScreenshotPastTheAnswerBoundIsRefused) {
  auto computer = json::parse(kNotes);
  // The screen grows along with the window, so the whole window lies on it. 7680 by 4320 is
  // 33,177,600 pixels, or 99,532,800 bytes at three bytes a pixel, against the 67,108,864 bytes of
  // 64 MiB.
  computer["screen"] = {{"x", 0}, {"y", 0}, {"width", 7680}, {"height", 4320}};
  computer["programs"][0]["windows"][0]["bounds"] = {{"x", 0}, {"y", 0}, {"width", 7680}, {"height", 4320}};
  sim::load_desktop(computer);
  auto served = serve({R"({"id":1,"op":"open","app":"notes"})", R"({"id":2,"op":"screenshot"})",
                       R"({"id":3,"op":"screenshot","jpeg_quality":60})", R"({"id":4,"op":"snapshot"})"},
                      clock_);
  ASSERT_EQ(served.answers.size(), 4u);
  const json refused = {{"kind", "error"}, {"message", "the answer is longer than 64 MiB"}};
  EXPECT_EQ(served.answers[1], (json{{"id", 2}, {"err", refused}}));
  EXPECT_EQ(served.answers[2], (json{{"id", 3}, {"err", refused}}));
  // The snapshot of the same window still works, so a refused picture costs neither the session
  // nor the open app.
  EXPECT_EQ(served.answers[3]["ok"]["name"], "Notes");
}

TEST_F(WorkerTest, StartAndEnd) {
  // UI Automation refusing: one line, status 1, nothing read.
  sim::load_desktop(json::parse(R"({"automation_error": {"hresult": 2147746132, "message": "Class not registered"}})"));
  auto refused = serve({R"({"id":1,"op":"hello"})"}, clock_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.lines_read, 0u);
  EXPECT_TRUE(refused.answers.empty());
  // The note shows the error code in hexadecimal: 2147746132 is 0x80040154.
  EXPECT_EQ(refused.notes, std::vector<std::string>{"desktop worker: Class not registered (0x80040154)"});
  EXPECT_FALSE(sim::tray_state()["icon"]);

  // A line that is not UTF-8 ends the run like the end of the input, without a word.
  sim::load_desktop(json::parse(kNotes));
  auto ended = serve({R"({"id":1,"op":"open","app":"Notes"})", "{\"id\":2,\"op\":\"\xff\"}", R"({"id":3,"op":"hello"})"},
                     clock_);
  EXPECT_EQ(ended.status, 0);
  // Only the open was answered. The bad line gets no error answer, and the hello after it is not
  // served.
  ASSERT_EQ(ended.answers.size(), 1u);
  // The opened app may leave a note of its own, so the list is not required to be empty, only free
  // of any word of stopping.
  for (const auto& note : ended.notes) EXPECT_THAT(note, Not(HasSubstr("stopped"))) << note;
  EXPECT_TRUE(ql_winapi::running_processes().empty());

  // So does a read error.
  WorkerIo io;
  io.read = []() -> ql_core::Result<std::optional<std::string>> { return ql_core::fail("reading the input: EIO"); };
  io.write = [](std::string_view) -> ql_core::Status { return {}; };
  std::vector<std::string> notes;
  io.note = [&](std::string_view line) { notes.emplace_back(line); };
  io.clock = &clock_;
  // The first read already fails, and the status is still 0: losing the input is an ordinary end,
  // unlike the refused start above. This is also the one run here with `paired` set.
  EXPECT_EQ(run_worker(io, true, "v"), 0);
  // No app was opened, so here the list can be required to be empty, which shows that the read
  // error's text is not noted.
  EXPECT_EQ(notes, std::vector<std::string>{});
}

TEST(WorkerPoint, OutsideTheWindow) {
  const Rect window{100, 50, 800, 600};
  EXPECT_EQ(window_point_to_screen(800, 10, window).error(),
            (Failure{FailureKind::Error, "(800, 10) is outside the window (800\u00d7600)"}));
  // The fraction is dropped and the window's corner added: 12 + 100 = 112 and 0 + 50 = 50.
  EXPECT_EQ(window_point_to_screen(12.5, 0, window).value(), (std::pair<std::int32_t, std::int32_t>{112, 50}));
}

}  // namespace
}  // namespace ql_desktop
