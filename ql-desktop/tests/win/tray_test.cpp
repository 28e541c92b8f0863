// The tray icon on its own thread over the simulated notification area: its tooltip, its
// menu, pausing, stopping to share, and the taskbar coming back.
#include "win/tray.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ql_winapi/sim_testing.h"
#include "win/util.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
namespace sim = ql_winapi::sim_testing;

// Checks the tray's texts as plain functions, then a live Tray whose thread works against the
// simulated notification area. The live tests post an input with sim::tray_input and poll the
// simulated state or event list until the effect shows, since the tray answers on its own thread.
// The log callback and the tests share lines_, guarded by mutex_. A desktop must be loaded before
// the tray starts, and the tray is destroyed before that desktop is replaced.
TEST(TrayTexts, TooltipAndMenu) {
  EXPECT_EQ(tray_tooltip_text("idle", false), "Quenlore journeys: idle");
  EXPECT_EQ(tray_tooltip_text("run in Notes", true), "Quenlore journeys: run in Notes (paused)");
  auto plain = tray_menu_items("Quenlore journeys: idle", false, false);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].text, "Quenlore journeys: idle");
  EXPECT_EQ(plain[0].flags, ql_winapi::kMfGrayed);
  EXPECT_EQ(plain[1].flags, ql_winapi::kMfSeparator);
  EXPECT_EQ(plain[2].text, "Pause journeys on this desktop");
  EXPECT_EQ(plain[2].id, kPauseItem);
  EXPECT_EQ(plain[2].flags, 0u);
  // With both flags set the pause item is checked and a fourth item appears, which the plain menu
  // above lacks.
  auto paired = tray_menu_items("t", true, true);
  ASSERT_EQ(paired.size(), 4u);
  EXPECT_EQ(paired[2].flags, ql_winapi::kMfChecked);
  EXPECT_EQ(paired[3].text, "Stop sharing this desktop");
  EXPECT_EQ(paired[3].id, kStopSharingItem);
}

TEST(TrayTexts, TooltipCutBetweenCharacters) {
  EXPECT_EQ(cut_to_utf16_units("abc", 127), "abc");
  EXPECT_EQ(cut_to_utf16_units(std::string(130, 'a'), 127), std::string(127, 'a'));
  // A character outside the BMP takes two units and is never split.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 126 letters and a two-unit character would make 128 units, so the whole character is left out
  // and 126 remain. With 125 letters, on the next line, it ends exactly at 127 and only the "b"
  // goes.
  EXPECT_EQ(cut_to_utf16_units(std::string(126, 'a') + emoji, 127), std::string(126, 'a'));
  EXPECT_EQ(cut_to_utf16_units(std::string(125, 'a') + emoji + "b", 127), std::string(125, 'a') + emoji);
  EXPECT_EQ(cut_to_utf16_units(std::string(200, 'e') + "\xC3\xA9", 127), std::string(127, 'e'));
}

class TrayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The tray must go first: members are destroyed in reverse order, so without this lines_ and
    // mutex_ would be gone before the tray whose callback uses them.
    tray_.reset();
    sim::load_desktop(json::object());
  }
  void start(bool paired, const json& description = json::object()) {
    sim::load_desktop(description);
    auto t = Tray::start(paired, [this](std::string_view line) {
      // The callback can run on the tray's thread while the test reads lines_, so both sides take
      // the lock.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(t);
    tray_ = std::move(*t);
  }
  // Waits (the tray thread runs on its own) until the tray state holds.
  static json wait_for(const std::function<bool(const json&)>& holds) {
    json state;
    // 1000 looks with 10 ms between them give the tray about ten seconds before the wait counts as
    // failed.
    for (int i = 0; i < 1000; ++i) {
      state = sim::tray_state();
      if (holds(state)) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The failure is recorded without stopping the test, and the last state seen is returned so
    // that the caller's checks still have something to read.
    ADD_FAILURE() << "tray state never held: " << state.dump();
    return state;
  }
  static json wait_for_tooltip(const std::string& tooltip) {
    return wait_for([&](const json& s) { return s["tooltip"] == tooltip; });
  }
  // Clicks the icon and waits until its menu was shown and the choice carried out.
  static json choose(const std::string& input) {
    // Discards events of earlier inputs, so that an old "menu" is not counted as the answer to
    // this one.
    sim::take_events();
    sim::tray_input(input);
    wait_for_menus(1);
    return sim::tray_state();
  }
  // Waits until `n` menus were shown since the events were last taken.
  static void wait_for_menus(int n) {
    int shown = 0;
    for (int i = 0; i < 1000 && shown < n; ++i) {
      // The comparison adds 1 for each "menu" event. Since taking the events removes them, the
      // count is carried over from one look to the next.
      for (const auto& e : sim::take_events()) shown += e == "menu";
      if (shown < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Fails on too few menus after the timeout, and also when one look brings more than were
    // expected.
    EXPECT_EQ(shown, n);
  }

  std::unique_ptr<Tray> tray_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(TrayTest, PauseTwiceAndTheMenuShowsTheState) {
  start(false);
  wait_for_tooltip("Quenlore journeys: idle");
  EXPECT_FALSE(tray_->journeys_paused());

  auto menu = choose("right 1001")["menu"];
  ASSERT_EQ(menu.size(), 3u);
  // The menu was built before its own choice was carried out, so the pause item is still unchecked
  // although the choice then pauses the journeys.
  EXPECT_EQ(menu[2]["flags"], 0);
  wait_for_tooltip("Quenlore journeys: idle (paused)");
  EXPECT_TRUE(tray_->journeys_paused());

  // A new status replaces only the middle of the tooltip; the paused mark stays.
  tray_->set_status("checkout in Shop");
  wait_for_tooltip("Quenlore journeys: checkout in Shop (paused)");
  menu = choose("left")["menu"];  // looked at, dismissed
  EXPECT_EQ(menu[0]["text"], "Quenlore journeys: checkout in Shop (paused)");
  EXPECT_EQ(menu[2]["flags"], ql_winapi::kMfChecked);
  EXPECT_TRUE(tray_->journeys_paused());

  choose("select 1001");
  wait_for_tooltip("Quenlore journeys: checkout in Shop");
  EXPECT_FALSE(tray_->journeys_paused());

  // A middle click or a mouse move opens no menu: only the key selection after them does,
  // and it is dismissed.
  sim::take_events();
  for (const char* input : {"middle 1001", "move 1001", "keyselect"}) sim::tray_input(input);
  wait_for_menus(1);
  // Three inputs may give one menu in all. The pause leaves time for a late second one to appear
  // before the events are read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& e : sim::take_events()) EXPECT_NE(e, "menu");
  EXPECT_FALSE(tray_->journeys_paused());

  std::lock_guard lock(mutex_);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TrayTest, StopSharingOnlyWhenPaired) {
  start(true);
  wait_for_tooltip("Quenlore journeys: idle");
  auto menu = choose("context 1002")["menu"];
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[3]["text"], "Stop sharing this desktop");
  // The menu event can come before the log line is written, so this waits on lines_ and ignores
  // the tray state it is handed.
  wait_for([&](const json&) {
    std::lock_guard lock(mutex_);
    return !lines_.empty();
  });
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(lines_, std::vector<std::string>{"quenlore-agent: stop sharing this desktop"});
  }
  EXPECT_FALSE(tray_->journeys_paused());
  EXPECT_EQ(tray_->status(), "idle");
}

TEST_F(TrayTest, LongStatusAndTheTaskbarComingBack) {
  start(false);
  wait_for_tooltip("Quenlore journeys: idle");
  const std::string status = "search in " + std::string(150, 'x');
  const std::string whole = "Quenlore journeys: " + status;
  tray_->set_status(status);
  // The whole text is 19 + 10 + 150 = 179 ASCII characters, one unit each, so the tooltip keeps
  // the first 127. The menu's first item shows the same text uncut.
  wait_for_tooltip(whole.substr(0, 127));
  EXPECT_EQ(choose("right")["menu"][0]["text"], whole);

  // After the restart the new tooltip must appear on an icon that is present again, which shows
  // that the tray put it back.
  sim::tray_input("taskbar-restart");
  tray_->set_status("idle");
  wait_for_tooltip("Quenlore journeys: idle");
  EXPECT_TRUE(sim::tray_state()["icon"]);

  tray_->stop();
  EXPECT_FALSE(sim::tray_state()["icon"]);
  tray_->set_status("after");  // nothing to refresh any more
}

TEST_F(TrayTest, NoWindowNoIcon) {
  // start still asserts success here: without its window the tray runs with no icon, keeps its
  // status and answers the tooltip text itself.
  start(true, json{{"tray", {{"window_fails", true}}}});
  tray_->set_status("open in Notes");
  EXPECT_EQ(tray_->tooltip(), "Quenlore journeys: open in Notes");
  tray_->stop();
  EXPECT_FALSE(sim::tray_state()["icon"]);
}

}  // namespace
}  // namespace ql_desktop
