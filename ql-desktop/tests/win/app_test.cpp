// The open application on the simulated computer, on a virtual clock: name resolution,
// opening and closing, which windows and processes are the application's, the window to act
// on, and the foreground.
#include "win/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ql_winapi/process.h"
#include "ql_winapi/sim_testing.h"
#include "ql_winapi/window.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace sim = ql_winapi::sim_testing;
using namespace std::chrono_literals;

// Waits of many seconds cost no real time here and can be checked to the millisecond. load()
// describes the computer, open() starts an app by name, and env_ and state_ carry the worker's
// surroundings and its open app between calls. gtest builds a new fixture per test, so nothing in
// state_ passes from one test to the next.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::use_clock(&clock_); }
  void TearDown() override {
    // The app is closed first, while its desktop still exists and the virtual clock is still
    // installed, because closing may wait. The clock is removed last: it is a member of the
    // fixture and must not stay installed once the fixture is gone.
    close_app(env_, state_);
    sim::load_desktop(json::object());
    sim::use_clock(nullptr);
  }
  // May be called more than once in a test. Each new desktop gets a new automation object, but the
  // rest of state_ is kept, so an app that is open should be closed before the next load.
  void load(std::string_view description) {
    clock_.advance(std::chrono::minutes(1));  // the catalogue is built afresh
    sim::load_desktop(json::parse(description));
    state_.uia.automation = *ql_winapi::create_automation();
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed lookup is recorded
  // and the test goes on with an empty entry.
  AppEntry entry(std::string_view name) {
    auto e = resolve_app(env_, name);
    EXPECT_TRUE(e) << name;
    return e.value_or(AppEntry{});
  }
  std::expected<WindowInfo, Failure> open(std::string_view name) {
    // Taken before the name is resolved and the app started, so elapsed() covers the whole opening
    // and, later, whatever virtual time has passed since.
    start_ = clock_.now();
    return start_app(env_, state_, entry(name));
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
  }
  static bool running(std::uint32_t pid) {
    for (const auto& p : ql_winapi::running_processes())
      if (p.pid == pid) return true;
    return false;
  }
  static std::vector<std::string> images() {
    std::vector<std::string> out;
    for (const auto& p : ql_winapi::running_processes()) out.push_back(p.image_path.value_or("?"));
    return out;
  }

  mutable sim::VirtualClock clock_;
  ql_winapi::Clock::time_point start_;
  AppCache apps_;
  std::vector<std::string> notes_;
  // Declared after the members it is built from, since members are initialised in declaration
  // order.
  WorkerEnv env_{clock_, apps_, [this](std::string_view line) { notes_.emplace_back(line); }};
  WorkerState state_;
};

// Surrounding blanks and the case of ASCII letters are ignored, and a name, a title or an alias
// will do. "été show" fails although the title is "Été Show": É and é are not ASCII and so count
// as different, and names join their words with a hyphen. Two shortcuts with the same title get
// the names my-notes and my-notes-2, so the shared title is ambiguous while each name is not.
TEST_F(AppTest, NameResolution) {
  load(R"({
    "files": [{"path": "C:\\A\\viewer.exe"}, {"path": "C:\\A\\notes.exe"}, {"path": "C:\\B\\notes.exe"},
              {"path": "C:\\A\\edit.exe"}, {"path": "C:\\A\\other.exe"}, {"path": "C:\\A\\show.exe"}],
    "shortcuts": [
      {"path": "Photo Viewer.lnk", "target": "C:\\A\\viewer.exe"},
      {"path": "My Notes.lnk", "target": "C:\\A\\notes.exe"},
      {"path": "Sub\\My Notes.lnk", "target": "C:\\B\\notes.exe"},
      {"path": "Édition.lnk", "target": "C:\\A\\edit.exe"},
      {"path": "Été Show.lnk", "target": "C:\\A\\show.exe"},
      {"path": "Edit.lnk", "target": "C:\\A\\other.exe"}
    ]
  })");
  struct Case {
    std::string text;
    std::string name;  // or the failure message
    bool resolves = true;
  };
  const std::vector<Case> cases{
      {"  PHOTO-viewer \t", "photo-viewer"},
      {"photo viewer", "photo-viewer"},  // the title
      {"VIEWER", "photo-viewer"},        // an alias: the executable's slug
      {"my-notes-2", "my-notes-2"},
      // "edit" is one entry's name and the other's alias: names come first.
      {"edit", "edit"},
      {"my notes", "my notes names several apps: my-notes, my-notes-2", false},
      {"ÉDITION", "édition"},  // the title, its ASCII letters in another case
      {"été show", "no app été show on this runner (quenlore-agent desktop apps lists them)", false},
      {"édition", "édition"},
      {" nothing ", "no app nothing on this runner (quenlore-agent desktop apps lists them)", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_app(env_, c.text);
    if (c.resolves) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->name, c.name) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Failure is compared whole, so the kind is checked as well as the message, which quotes the
      // text with its blanks trimmed.
      EXPECT_EQ(r.error(), (Failure{FailureKind::Fail, c.name}));
    }
  }
}

// Only the last window is fit to be chosen. Loading has just two controls and stays until 2000 ms,
// so it is still there when Viewer appears at 1500 ms; of the others one has no title and one has
// no width. Viewer starts minimized, so opening must also restore it. The second running instance
// belongs to session 2.
constexpr std::string_view kViewer = R"({
  "files": [{"path": "C:\\Apps\\viewer.exe"}, {"path": "C:\\Apps\\other.exe"}],
  "shortcuts": [{"path": "Viewer.lnk", "target": "C:\\Apps\\viewer.exe", "arguments": "--a \"b c\""}],
  "programs": [{"path": "C:\\Apps\\viewer.exe", "windows": [
    {"title": "Loading", "bounds": {"x": 0, "y": 0, "width": 300, "height": 200}, "controls": 2, "until_ms": 2000},
    {"title": "", "bounds": {"x": 0, "y": 0, "width": 300, "height": 200}, "after_ms": 100},
    {"title": "Empty", "bounds": {"x": 0, "y": 0, "width": 0, "height": 200}, "after_ms": 100},
    {"title": "Viewer", "bounds": {"x": 10, "y": 20, "width": 800, "height": 600}, "after_ms": 1500, "minimized": true}
  ]}],
  "running": [{"path": "C:\\Apps\\viewer.exe"}, {"path": "C:\\Apps\\viewer.exe", "session": 2}]
})";

TEST_F(AppTest, OpenWaitsForAReadyWindowAndCloseEndsTheApp) {
  load(kViewer);
  ASSERT_EQ(ql_winapi::running_processes().size(), 2u);
  const auto other_session = ql_winapi::running_processes()[1].pid;
  const auto users_own = ql_winapi::running_processes()[0].pid;

  auto window = open("viewer");
  ASSERT_TRUE(window) << window.error().message;
  // The splash, the untitled and the empty windows are passed over.
  EXPECT_EQ(window->title, "Viewer");
  EXPECT_EQ(window->bounds, (Rect{10, 20, 800, 600}));
  EXPECT_FALSE(window->minimized);
  // The window appears after 1500 ms and is accepted no sooner than 300 ms later, so opening takes
  // at least 1800 ms and, by the next line, less than 3000 ms.
  EXPECT_GE(elapsed(), 1500ms + 300ms);
  EXPECT_LT(elapsed(), 1500ms + 300ms + 200ms + 1000ms);
  ASSERT_TRUE(state_.open_app);
  EXPECT_EQ(state_.app_process_id, window->process_id);
  EXPECT_EQ(state_.start_window, window->handle);
  EXPECT_EQ(ql_winapi::foreground_window(), window->handle);
  // The user's instance in this session was ended; the one in another session runs on.
  EXPECT_FALSE(running(users_own));
  EXPECT_TRUE(running(other_session));
  // take_events() also empties the record, so each later check sees only what happened since. The
  // start line shows the shortcut's arguments passed on with their quotes intact.
  const auto events = sim::take_events();
  EXPECT_THAT(events, Contains("terminate C:\\Apps\\viewer.exe 1"));
  EXPECT_THAT(events, Contains("start C:\\Apps\\viewer.exe --a \"b c\""));
  EXPECT_THAT(events, Contains("restore Viewer"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_THAT(notes_[0], ::testing::MatchesRegex("Viewer started \\(pid [0-9]+\\), window \"Viewer\" after [0-9]+ ms"));

  // Reopening ends the open instance first.
  const auto first = window->process_id;
  // There is no close_app() before this: start_app() itself ends the instance that is open.
  auto again = open("Viewer");
  ASSERT_TRUE(again);
  EXPECT_FALSE(running(first));
  EXPECT_NE(again->process_id, first);

  close_app(env_, state_);
  // Closing clears the choice of window along with the app, so no handle of a closed window is
  // left to act on.
  EXPECT_FALSE(state_.open_app);
  EXPECT_FALSE(state_.app_process_id);
  EXPECT_FALSE(state_.start_window);
  EXPECT_FALSE(state_.last_window);
  EXPECT_FALSE(running(again->process_id));
  EXPECT_EQ(images(), std::vector<std::string>{"C:\\Apps\\viewer.exe"});  // the other session's
  // Nothing open: nothing to do.
  sim::take_events();
  const auto before = clock_.now();
  close_app(env_, state_);
  EXPECT_EQ(clock_.now(), before);
  EXPECT_TRUE(sim::take_events().empty());
}

// An app is first asked to close through its window and is terminated if it is still running after
// three seconds. One that puts up a prompt and one that ignores the request are treated alike.
TEST_F(AppTest, CloseWaitsThreeSecondsForAnAppThatDoesNotClose) {
  load(R"({
    "files": [{"path": "C:\\Apps\\editor.exe"}, {"path": "C:\\Apps\\stubborn.exe"}],
    "shortcuts": [{"path": "Editor.lnk", "target": "C:\\Apps\\editor.exe"},
                  {"path": "Stubborn.lnk", "target": "C:\\Apps\\stubborn.exe"}],
    "programs": [
      {"path": "C:\\Apps\\editor.exe", "windows": [{"title": "Editor", "on_close": "prompt"}]},
      {"path": "C:\\Apps\\stubborn.exe", "windows": [{"title": "Stubborn", "on_close": "ignore"}]}
    ]
  })");
  for (const char* app : {"editor", "stubborn"}) {
    SCOPED_TRACE(app);
    auto window = open(app);
    ASSERT_TRUE(window);
    // Drops the events of the opening, so that the first one left must be the close request.
    sim::take_events();
    const auto before = clock_.now();
    close_app(env_, state_);
    EXPECT_EQ(clock_.now() - before, 3s);
    EXPECT_FALSE(running(window->process_id));
    const auto events = sim::take_events();
    EXPECT_EQ(events.front(), "close " + window->title);
    EXPECT_THAT(events, Contains(HasSubstr("terminate C:\\Apps\\")));
  }
  // One that obeys is gone at the first look.
  load(R"({"files": [{"path": "C:\\Apps\\a.exe"}], "shortcuts": [{"path": "A.lnk", "target": "C:\\Apps\\a.exe"}],
           "programs": [{"path": "C:\\Apps\\a.exe", "windows": [{"title": "A"}]}]})");
  ASSERT_TRUE(open("a"));
  const auto before = clock_.now();
  close_app(env_, state_);
  // The process is first looked at 100 ms after the request, so an obedient app costs one such
  // interval and not the full three seconds.
  EXPECT_EQ(clock_.now() - before, 100ms);
}

TEST_F(AppTest, FailedStarts) {
  load(R"({
    "files": [{"path": "C:\\Apps\\launcher.exe"}, {"path": "C:\\Apps\\real.exe"}, {"path": "C:\\Apps\\denied.exe"},
              {"path": "C:\\Apps\\viewer.exe"}],
    "shortcuts": [{"path": "Launcher.lnk", "target": "C:\\Apps\\launcher.exe"},
                  {"path": "Denied.lnk", "target": "C:\\Apps\\denied.exe"},
                  {"path": "Viewer.lnk", "target": "C:\\Apps\\viewer.exe"}],
    "programs": [
      {"path": "C:\\Apps\\launcher.exe", "launches": "C:\\Apps\\real.exe"},
      {"path": "C:\\Apps\\real.exe", "windows": [{"title": "Real"}]},
      {"path": "C:\\Apps\\denied.exe", "start_error": {"code": 5, "message": "Access is denied."}},
      {"path": "C:\\Apps\\viewer.exe", "windows": [{"title": "Viewer"}]}
    ],
    "packaged": [{"name": "Broken", "id": "Contoso.Broken_abc!App",
                  "activation_error": {"hresult": 2147942402, "message": "The system cannot find the file specified."}}]
  })");
  auto launcher = open("launcher");
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error(), (Failure{FailureKind::Fail, "Launcher showed no window within 30s"}));
  // real.exe does show a window, but it belongs to another program than the one opened, so the
  // wait runs its full 30 s.
  EXPECT_GE(elapsed(), 30s);
  EXPECT_LT(elapsed(), 31s);
  EXPECT_FALSE(state_.open_app);
  // The program it started is not the application's and runs on.
  EXPECT_EQ(images(), std::vector<std::string>{"C:\\Apps\\real.exe"});

  // A failed start after an open app leaves none open.
  ASSERT_TRUE(open("viewer"));
  auto denied = open("denied");
  ASSERT_FALSE(denied);
  // A process start reports its code in decimal, here 5; activation below reports its HRESULT in
  // hex, where 2147942402 is 0x80070002.
  EXPECT_EQ(denied.error(),
            (Failure{FailureKind::Fail, "starting C:\\Apps\\denied.exe: Access is denied. (os error 5)"}));
  EXPECT_FALSE(state_.open_app);
  EXPECT_THAT(images(), Not(Contains("C:\\Apps\\viewer.exe")));

  auto broken = open("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (Failure{FailureKind::Fail, "starting Contoso.Broken_abc!App: The system cannot find "
                                                        "the file specified. (0x80070002)"}));
  load(R"({"packaged": [{"name": "Calc", "id": "C.Calc_x!App"}],
           "activation_manager_error": {"hresult": 2147746132, "message": "Class not registered"}})");
  auto no_manager = open("calc");
  ASSERT_FALSE(no_manager);
  // The kind is Error and not Fail, and the app is not named, because the activation manager
  // itself could not be had; 2147746132 is 0x80040154.
  EXPECT_EQ(no_manager.error(), (Failure{FailureKind::Error, "Class not registered (0x80040154)"}));
}

// An app id is the package name and publisher id joined by "_", then "!" and the app. A matching
// path has, below WindowsApps, a folder that starts with the package name and ends with "_" and
// the publisher id. Microsoft.WindowsCalculator_11.2_x64__8wekyb3d8bbwe therefore matches
// Microsoft.WindowsCalculator_8wekyb3d8bbwe!App, while the same publisher's WindowsCamera does
// not. Letter case is ignored.
TEST_F(AppTest, PackagedAppsOwnWindowsByIdAndPackageFolder) {
  const std::string id = "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App";
  EXPECT_TRUE(in_package_folder(
      "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2_x64__8wekyb3d8bbwe\\Calc.exe", id));
  EXPECT_TRUE(in_package_folder(
      "c:\\program files\\WINDOWSAPPS\\microsoft.windowscalculator_11.2_x64__8WEKYB3D8BBWE\\calc.exe", id));
  EXPECT_FALSE(in_package_folder("C:\\Program Files\\WindowsApps\\Microsoft.WindowsCamera_1_x64__8wekyb3d8bbwe\\c.exe", id));
  EXPECT_FALSE(in_package_folder("C:\\Apps\\Microsoft.WindowsCalculator_1_x64__8wekyb3d8bbwe\\c.exe", id));
  // Without a publisher id, "_\\" must still be there.
  EXPECT_FALSE(in_package_folder("C:\\x\\WindowsApps\\NoPublisher_1\\a.exe", "NoPublisher!App"));
  EXPECT_TRUE(in_package_folder("C:\\x\\WindowsApps\\NoPublisher_1_\\a.exe", "NoPublisher!App"));

  // The host's first window is tied to the app only by its id, written in lower case here; its
  // second has no id and is not the app's. The IME window carries the id too, yet is left out: its
  // class sets it apart.
  load(R"({
    "files": [{"path": "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2_x64__8wekyb3d8bbwe\\Calc.exe"},
              {"path": "C:\\Windows\\host.exe"}, {"path": "C:\\Windows\\ime.exe"}],
    "packaged": [{"name": "Calculator", "id": "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App",
                  "image": "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2_x64__8wekyb3d8bbwe\\Calc.exe"}],
    "programs": [
      {"path": "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2_x64__8wekyb3d8bbwe\\Calc.exe",
       "windows": [{"title": "Calculator core", "controls": 1}]},
      {"path": "C:\\Windows\\host.exe", "windows": [{"title": "Calculator", "app_user_model_id": "microsoft.windowscalculator_8wekyb3d8bbwe!app"},
                                                   {"title": "Other"}]},
      {"path": "C:\\Windows\\ime.exe", "windows": [{"title": "IME", "class": "IME", "app_user_model_id": "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"}]}
    ],
    "running": [{"path": "C:\\Windows\\host.exe"}, {"path": "C:\\Windows\\ime.exe"}]
  })");
  auto window = open("calculator");
  ASSERT_TRUE(window) << window.error().message;
  // The host's window carries the app's id; the core window (its process in the package) has
  // too little to show.
  EXPECT_EQ(window->title, "Calculator");
  EXPECT_THAT(sim::take_events(), Contains("activate " + id));
  std::vector<std::string> titles;
  for (const auto& w : app_windows(state_, std::nullopt)) titles.push_back(w.title);
  // The core window was too bare to be the start window but still counts as the app's.
  EXPECT_EQ(titles, (std::vector<std::string>{"Calculator", "Calculator core"}));
}

TEST_F(AppTest, TheWindowToActOn) {
  load(R"({
    "files": [{"path": "C:\\Apps\\app.exe"}, {"path": "C:\\Apps\\other.exe"}],
    "shortcuts": [{"path": "App.lnk", "target": "C:\\Apps\\app.exe"}],
    "programs": [
      {"path": "C:\\Apps\\app.exe", "windows": [
        {"title": "Main", "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}},
        {"title": "Tools A", "bounds": {"x": 0, "y": 0, "width": 100, "height": 100}, "after_ms": 10},
        {"title": "tools b", "bounds": {"x": 0, "y": 0, "width": 100, "height": 100}, "after_ms": 20},
        {"title": "Save as", "class": "#32770", "bounds": {"x": 0, "y": 0, "width": 50, "height": 50}, "after_ms": 5000, "focus": true}
      ]},
      {"path": "C:\\Apps\\other.exe", "windows": [{"title": "Other", "focus": true}]}
    ]
  })");
  // With no app open, asking for the current window is an Error, while the two listing functions
  // simply return nothing.
  EXPECT_EQ(current_app_window(state_).error(), (Failure{FailureKind::Error, "no app is open"}));
  EXPECT_TRUE(app_windows(state_, std::nullopt).empty());
  EXPECT_TRUE(list_windows(state_).empty());

  auto main = open("app");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->title, "Main");
  // The foreground window first, then the last one chosen, then the start window.
  auto titles = [&](const std::optional<std::string>& filter) {
    std::vector<std::string> out;
    for (const auto& w : app_windows(state_, filter)) out.push_back(w.title);
    return out;
  };
  // Main is in front after opening; the other two follow front to back, and tools b, which
  // appeared 10 ms after Tools A, lies above it.
  EXPECT_EQ(titles(std::nullopt), (std::vector<std::string>{"Main", "tools b", "Tools A"}));
  EXPECT_EQ(titles("TOOLS"), (std::vector<std::string>{"tools b", "Tools A"}));
  EXPECT_EQ(titles(""), (std::vector<std::string>{"Main", "tools b", "Tools A"}));
  auto windows = list_windows(state_);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0], (Window{"Main", main->process_id, "C:\\Apps\\app.exe", Rect{0, 0, 800, 600}}));

  // A dialog of the application in the foreground is chosen.
  clock_.advance(5s);
  // The dialog appears 5000 ms after the start and takes the focus. Being in the foreground, it
  // wins over Main although Main is the start window.
  EXPECT_EQ(current_app_window(state_)->title, "Save as");
  EXPECT_EQ(titles(std::nullopt).front(), "Save as");
}

// Takes away each earlier choice so that area decides: Other is given the focus at 5000 ms, and
// the start and last windows are cleared by hand. Main covers 700 x 600 = 420000, Wide 1000 x 480
// = 480000 and Tall 480 x 1000 = 480000, so Main loses and a tie remains, which goes to the last
// of the equals.
TEST_F(AppTest, TheLargestWindowWhenNoneWasChosen) {
  load(R"({
    "files": [{"path": "C:\\Apps\\app.exe"}, {"path": "C:\\Apps\\other.exe"}],
    "shortcuts": [{"path": "App.lnk", "target": "C:\\Apps\\app.exe"}],
    "programs": [
      {"path": "C:\\Apps\\app.exe", "windows": [
        {"title": "Main", "bounds": {"x": 0, "y": 0, "width": 700, "height": 600}, "until_ms": 10000},
        {"title": "Wide", "bounds": {"x": 0, "y": 0, "width": 1000, "height": 480}, "after_ms": 10, "until_ms": 10000},
        {"title": "Tall", "bounds": {"x": 0, "y": 0, "width": 480, "height": 1000}, "after_ms": 20, "until_ms": 10000}
      ]},
      {"path": "C:\\Apps\\other.exe", "windows": [{"title": "Other", "after_ms": 5000, "focus": true}]}
    ],
    "running": [{"path": "C:\\Apps\\other.exe"}]
  })");
  ASSERT_TRUE(open("app"));
  clock_.advance(5s);
  state_.start_window.reset();
  state_.last_window.reset();
  // Wide and Tall have equal areas; of the two, Wide comes last front to back.
  EXPECT_EQ(current_app_window(state_)->title, "Wide");
  // current_app_window() stores its pick as the last window, so later calls can return to it.
  EXPECT_EQ(window_info(*state_.last_window)->title, "Wide");
  clock_.advance(5s);
  // The windows are gone after 10000 ms but the app still counts as open, so the result is a Fail
  // naming it, not "no app is open".
  EXPECT_EQ(current_app_window(state_).error(), (Failure{FailureKind::Fail, "App has no open window"}));
  EXPECT_TRUE(list_windows(state_).empty());
}

// A locked or secure desktop is noticed at once and costs no time, while a window that does not
// reach the front is waited for during 1000 ms. "DEFAULT" passes as the ordinary desktop, so its
// name is compared without regard to case. When another window has the input, its title is quoted
// with inner quotes escaped, followed by its program's path.
TEST_F(AppTest, WhenTheForegroundCannotBeHad) {
  struct Case {
    std::string setting;
    Failure failure;
    std::chrono::milliseconds cost;
  };
  const std::string locked = "the desktop is locked or shows the secure desktop; input is not possible";
  const std::vector<Case> cases{
      {R"("input_desktop": "Winlogon")", {FailureKind::Error, locked}, 0ms},
      {R"("input_desktop": null)", {FailureKind::Error, locked}, 0ms},
      {R"("input_desktop": "DEFAULT", "raise": "refused")",
       {FailureKind::Error, "the app did not come to the foreground; no window has the input"}, 1000ms},
      {R"("raise": "lost", "thief": "Notes \"1\"")",
       {FailureKind::Error,
        "the app did not come to the foreground; \"Notes \\\"1\\\"\" (C:\\Other\\notes.exe) has the input"},
       1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    load(R"({
      "files": [{"path": "C:\\Apps\\app.exe"}, {"path": "C:\\Other\\notes.exe"}],
      "shortcuts": [{"path": "App.lnk", "target": "C:\\Apps\\app.exe"}],
      "programs": [{"path": "C:\\Apps\\app.exe", "windows": [{"title": "App"}]},
                   {"path": "C:\\Other\\notes.exe", "windows": [{"title": "Notes \"1\""}]}],
      "running": [{"path": "C:\\Other\\notes.exe"}],)" +
         c.setting + "}");
    notes_.clear();
    // The open succeeds all the same, with a note.
    auto window = open("app");
    ASSERT_TRUE(window);
    ASSERT_EQ(notes_.size(), 2u);
    EXPECT_EQ(notes_[0], "App: " + c.failure.message);
    const auto before = clock_.now();
    EXPECT_EQ(focus_app_window(env_, state_, window->handle).error(), c.failure);
    EXPECT_EQ(clock_.now() - before, c.cost);
    close_app(env_, state_);
    // The closed window is reported in every row, the locked ones included, so the handle is
    // checked before the state of the desktop.
    EXPECT_EQ(focus_app_window(env_, state_, window->handle).error(),
              (Failure{FailureKind::Fail, "the window is no longer open"}));
  }
}

// Follows the foreground through three stages set by the windows' times: the app without a dialog,
// its dialog Question from 5000 ms, and Notes taking the focus at 20000 ms. focus_app_window()
// reports success in all of them, even where it raises nothing.
TEST_F(AppTest, DialogsAreNeverRaised) {
  load(R"({
    "files": [{"path": "C:\\Apps\\app.exe"}, {"path": "C:\\Other\\notes.exe"}],
    "shortcuts": [{"path": "App.lnk", "target": "C:\\Apps\\app.exe"}],
    "programs": [{"path": "C:\\Apps\\app.exe", "windows": [
                   {"title": "App"}, {"title": "Tool", "after_ms": 100},
                   {"title": "Question", "class": "#32770", "after_ms": 5000}]},
                 {"path": "C:\\Other\\notes.exe", "windows": [{"title": "Notes", "after_ms": 20000, "focus": true}]}],
    "running": [{"path": "C:\\Other\\notes.exe"}]
  })");
  auto app = open("app");
  ASSERT_TRUE(app);
  auto handle = [&](std::string_view title) {
    for (const auto& w : top_level_window_infos())
      if (w.title == title) return w.handle;
    ADD_FAILURE() << title;
    return ql_winapi::WindowHandle{};
  };
  EXPECT_EQ(ql_winapi::foreground_window(), app->handle);
  sim::take_events();
  // The app in front: focusing the window in front changes nothing; another one is raised.
  EXPECT_TRUE(focus_app_window(env_, state_, app->handle));
  EXPECT_TRUE(sim::take_events().empty());
  EXPECT_TRUE(focus_app_window(env_, state_, handle("Tool")));
  EXPECT_EQ(sim::take_events(), std::vector<std::string>{"raise Tool"});
  EXPECT_EQ(state_.last_window, handle("Tool"));
  // While the app shows a dialog, nothing of it is raised; focusing the dialog leaves the
  // choice on the window in front.
  clock_.advance(5s);
  EXPECT_TRUE(focus_app_window(env_, state_, app->handle));
  EXPECT_EQ(state_.last_window, app->handle);
  EXPECT_TRUE(focus_app_window(env_, state_, handle("Question")));
  // The dialog is not recorded as the last window. Tool, raised earlier, is still in front and is
  // recorded in its place.
  EXPECT_EQ(state_.last_window, handle("Tool"));
  EXPECT_TRUE(sim::take_events().empty());
  // Another program in front: a dialog is still not raised.
  clock_.advance(20s);
  EXPECT_TRUE(focus_app_window(env_, state_, handle("Question")));
  // The window in front is recorded even when it belongs to another program.
  EXPECT_EQ(state_.last_window, handle("Notes"));
  EXPECT_TRUE(sim::take_events().empty());
  // The dialog held back a raise only while the app was in front. Now Notes is in front, so App is
  // raised although Question is still open.
  EXPECT_TRUE(focus_app_window(env_, state_, app->handle));
  EXPECT_EQ(sim::take_events(), std::vector<std::string>{"raise App"});
}

}  // namespace
}  // namespace ql_desktop
