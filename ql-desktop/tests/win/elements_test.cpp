// The element table and the element actions on the simulated desktop: ids, bounds and click
// points, and every route of click, fill and clear.
#include "win/elements.h"

#include <gmock/gmock.h>

#include "desk_fixture.h"
#include "ql_winapi/window.h"
#include "win/actions.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using testing::DeskTest;
namespace sim = ql_winapi::sim_testing;
using testing::form_desktop;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Checks the element table on its own, then drives click_element and fill_element against a
// simulated form. Each ActionTest opens the form first; a lookup by automation id registers the
// element in the worker's table, and the resulting number is what the actions take. The returned
// word names the route used, while element_state and the recorded input and events show what
// reached the desktop. Taking a record empties it, so a check sees only what happened since the
// last take.
TEST(ElementTableIds, CountOnWrapAndClearAtTheCap) {
  ElementTable t;
  EXPECT_EQ(t.add(OcrEntry{}), 1u);
  // Both kinds of entry draw from one sequence of ids.
  EXPECT_EQ(t.add(UiaEntry{}), 2u);
  // 0 is not a valid id, so the 0 that id_of returns for a failed lookup cannot reach an element.
  EXPECT_FALSE(element_entry(t, 0));
  EXPECT_EQ(element_entry(t, 0).error(), (Failure{FailureKind::Error, "unknown element; find it again"}));
  // The loop counter equals the id handed out, and it is stored as the height so that a lookup can
  // prove which entry it got.
  for (std::uint32_t i = 3; i <= 4096; ++i) t.add(OcrEntry{{}, Rect{0, 0, 1, static_cast<std::int32_t>(i)}});
  EXPECT_EQ(t.size(), 4096u);
  EXPECT_EQ(element_bounds(t, 4096)->height, 4096);
  EXPECT_EQ(t.add(OcrEntry{}), 4097u);  // the table was cleared first
  EXPECT_EQ(t.size(), 1u);
  // Old ids turn unknown after the clearing instead of pointing at newer entries.
  EXPECT_FALSE(element_entry(t, 1));
  EXPECT_FALSE(element_bounds(t, 4096));
  t.clear();
  EXPECT_EQ(t.add(OcrEntry{}), 4098u);  // ids go on across clears
  // The largest 32-bit value is still handed out; the next id wraps past 0 to 1.
  t.set_next_id(4294967295u);
  EXPECT_EQ(t.add(OcrEntry{}), 4294967295u);
  EXPECT_EQ(t.add(OcrEntry{}), 1u);
}

TEST(ElementTableIds, OcrEntriesKeepTheirBounds) {
  ElementTable t;
  WindowInfo w;
  w.title = "Notes";
  const auto e = register_ocr_match(t, w, "Save As", Rect{10, 20, 31, 10});
  EXPECT_EQ(e, (Element{1, "text", "Save As", "", "", std::nullopt, true, true, Rect{10, 20, 31, 10}, "Notes"}));
  // The centre uses whole-number halves: 10 + 31 / 2 = 25 and 20 + 10 / 2 = 25.
  EXPECT_EQ(*element_click_point(t, e.id), std::pair(25, 25));
  // An entry without width is accepted into the table; only asking for its click point fails.
  EXPECT_EQ(t.add(OcrEntry{{}, Rect{10, 20, 0, 5}}), 2u);
  EXPECT_EQ(element_click_point(t, 2).error(),
            (Failure{FailureKind::Fail, "the element has no area on screen (hidden or scrolled away)"}));
}

// Each control offers a different set of patterns or a different flaw, so each leads to its own
// route. on_toggle and on_invoke rename the "status" text, which lets a test see that the pattern
// really ran. "far" lies at y 900, below the window's edge at 700.
constexpr const char* kForm = R"([
  {"role": "checkbox", "name": "Now", "automation_id": "now", "toggle": "off", "bounds": {"x": 110, "y": 110, "width": 80, "height": 20},
   "on_toggle": {"target": "status", "name": "Toggled"}},
  {"role": "checkbox", "name": "Late", "automation_id": "late", "toggle": "on", "toggle_flips": "late", "bounds": {"x": 200, "y": 110, "width": 80, "height": 20}},
  {"role": "checkbox", "name": "Stuck", "automation_id": "stuck", "toggle": "off", "toggle_flips": "never", "bounds": {"x": 300, "y": 110, "width": 80, "height": 20}},
  {"role": "button", "name": "Go", "automation_id": "go", "invoke": true, "bounds": {"x": 110, "y": 150, "width": 80, "height": 20},
   "on_invoke": {"target": "status", "name": "Went"}},
  {"role": "listitem", "name": "Apple", "automation_id": "apple", "selected": false, "bounds": {"x": 110, "y": 190, "width": 80, "height": 20}},
  {"role": "combobox", "name": "Size", "automation_id": "size", "expand": "collapsed", "bounds": {"x": 110, "y": 230, "width": 80, "height": 20}},
  {"role": "combobox", "name": "Open size", "automation_id": "open", "expand": "expanded", "bounds": {"x": 200, "y": 230, "width": 80, "height": 20}},
  {"role": "menuitem", "name": "File", "automation_id": "file", "invoke": true, "bounds": {"x": 110, "y": 270, "width": 40, "height": 20}},
  {"role": "menuitem", "name": "Far", "automation_id": "far", "invoke": true, "offscreen": true, "bounds": {"x": 110, "y": 900, "width": 40, "height": 20}},
  {"role": "button", "name": "Down there", "automation_id": "down", "offscreen": true, "scroll_item": true, "bounds": {"x": 300, "y": 270, "width": 40, "height": 20}},
  {"role": "button", "name": "Flat", "automation_id": "flat", "bounds": {"x": 400, "y": 270, "width": 0, "height": 20}},
  {"role": "text", "name": "Ready", "automation_id": "status", "bounds": {"x": 110, "y": 310, "width": 200, "height": 20}},
  {"role": "edit", "name": "User", "automation_id": "user", "value": "old", "bounds": {"x": 110, "y": 350, "width": 200, "height": 20}},
  {"role": "edit", "name": "Fixed", "automation_id": "fixed", "value": "was", "read_only": true, "bounds": {"x": 110, "y": 390, "width": 200, "height": 20}},
  {"role": "edit", "name": "Plain", "automation_id": "plain", "bounds": {"x": 110, "y": 430, "width": 200, "height": 20}},
  {"role": "button", "name": "Hangs", "automation_id": "hangs", "invoke": true, "hangs": true, "bounds": {"x": 110, "y": 470, "width": 80, "height": 20}}
])";

class ActionTest : public DeskTest {
 protected:
  // Looks the element up anew on each call; a lookup that finds nothing already fails the test
  // inside id_of.
  std::expected<std::string, Failure> click(std::string id, std::uint32_t count = 1) {
    return click_element(env_, state_, id_of(by_id(std::move(id))), count);
  }
  std::expected<std::string, Failure> fill(std::string id, std::string_view text) {
    return fill_element(env_, state_, id_of(by_id(std::move(id))), text);
  }
  // Asks the simulator directly, so the check does not lean on the lookup code being tested.
  static json el(std::string_view id) { return sim::element_state(id); }
};

TEST_F(ActionTest, ClickRoutes) {
  open(form_desktop(json::parse(kForm)));
  EXPECT_EQ(click("now"), "toggle");
  EXPECT_EQ(el("now")["toggle"], 1);
  EXPECT_EQ(el("status")["name"], "Toggled");
  // An empty record proves that the pattern did the work alone.
  EXPECT_THAT(sim::take_input(), ElementsAre());  // no mouse

  auto before = clock_.now();
  EXPECT_EQ(click("late"), "toggle");  // seen within the watch
  EXPECT_EQ(el("late")["toggle"], 0);
  EXPECT_LT(clock_.now() - before, 500ms);

  before = clock_.now();
  // The pattern call leaves this box unchanged, so the toggle to 1 below comes from the mouse
  // click at its centre: 300 + 80 / 2 and 110 + 20 / 2.
  EXPECT_EQ(click("stuck"), "physical");  // no change for 500 ms: the mouse as well
  EXPECT_GE(clock_.now() - before, 500ms);
  EXPECT_EQ(el("stuck")["toggle"], 1);
  EXPECT_THAT(sim::take_input(), ElementsAre("move 340,120", "down 340,120", "up 340,120"));

  EXPECT_EQ(click("go"), "invoke");
  EXPECT_EQ(el("status")["name"], "Went");
  EXPECT_EQ(click("apple"), "select");
  EXPECT_EQ(el("apple")["selected"], true);
  EXPECT_EQ(click("size"), "expand");
  EXPECT_EQ(el("size")["expand"], 1);
  // The same route closes an open box: the word stays "expand" although the state goes to 0.
  EXPECT_EQ(click("open"), "expand");
  EXPECT_EQ(el("open")["expand"], 0);
  // Drops earlier events, so that the "click File" below can only come from the next click.
  sim::take_events();
  // A menu item on screen is clicked with the mouse; one off screen through its pattern.
  EXPECT_EQ(click("file"), "physical");
  EXPECT_THAT(sim::take_events(), ::testing::Contains("click File"));
  EXPECT_EQ(click("far"), "invoke");
  // Two clicks are always the mouse's, the pause a quarter of the double-click time.
  sim::take_input();
  before = clock_.now();
  // "go" has an invoke pattern, yet a count of two skips it. The pointer moves once for both
  // clicks, and 125 ms means a double-click time of 500 ms.
  EXPECT_EQ(click("go", 2), "physical");
  EXPECT_EQ(clock_.now() - before, 125ms);
  EXPECT_THAT(sim::take_input(), ElementsAre("move 150,160", "down 150,160", "up 150,160", "down 150,160", "up 150,160"));
  // Scrolled into view first; no area fails.
  EXPECT_EQ(click("down"), "physical");
  // The element began off screen, so this shows that its scroll pattern ran before the mouse was
  // used.
  EXPECT_EQ(el("down")["offscreen"], false);
  EXPECT_EQ(click("status"), "physical");  // no pattern at all
  EXPECT_EQ(click("flat"), std::unexpected(Failure{FailureKind::Fail,
                                                   "the element has no area on screen (hidden or scrolled away)"}));
  // A pattern call that never comes back falls back to the mouse after the time-out.
  EXPECT_EQ(click("hangs"), "physical");
  EXPECT_EQ(click_element(env_, state_, 999, 1), std::unexpected(Failure{FailureKind::Error, "unknown element; find it again"}));
}

TEST_F(ActionTest, FillAndClearRoutes) {
  open(form_desktop(json::parse(kForm)));
  EXPECT_EQ(fill("user", "new"), "value");
  EXPECT_EQ(el("user")["value"], "new");
  // Clearing takes the value pattern too, so an empty text is a valid value here and needs no
  // keys.
  EXPECT_EQ(fill("user", ""), "value");
  EXPECT_EQ(el("user")["value"], "");
  EXPECT_THAT(sim::take_input(), ElementsAre());

  // Read-only yet focusable: the keyboard replaces the text.
  EXPECT_EQ(fill("fixed", "typed"), "keyboard");
  EXPECT_EQ(el("fixed")["value"], "typed");
  EXPECT_TRUE(el("fixed")["focused"]);
  // Control+a selects the old text, and Control is released before typing so the letters do not
  // act as shortcuts. Each character is then sent as its code, pressed and released: 0074 0079
  // 0070 0065 0064 spell "typed".
  EXPECT_THAT(sim::take_input(),
              ElementsAre("key 17 29 down", "key 65 30 down", "key 65 30 up", "key 17 29 up", "unicode 0074 down",
                          "unicode 0074 up", "unicode 0079 down", "unicode 0079 up", "unicode 0070 down",
                          "unicode 0070 up", "unicode 0065 down", "unicode 0065 up", "unicode 0064 down",
                          "unicode 0064 up"));
  // Without the value pattern, clearing presses Control+a and Delete.
  EXPECT_EQ(fill("plain", "abc"), "keyboard");
  EXPECT_EQ(el("plain")["keyed"], "abc");
  // Discards the keys of "abc", leaving only those of the clearing to compare.
  sim::take_input();
  EXPECT_EQ(fill("plain", ""), "keyboard");
  EXPECT_EQ(el("plain")["keyed"], "");
  // There is no character to type over the selection, so Delete removes it; "ext" marks it as an
  // extended key.
  EXPECT_THAT(sim::take_input(), ElementsAre("key 17 29 down", "key 65 30 down", "key 65 30 up", "key 17 29 up",
                                             "key 46 83 down ext", "key 46 83 up ext"));

  EXPECT_EQ(fill("status", "x"), std::unexpected(Failure{FailureKind::Error, "the element is not editable"}));
  // An OCR match has only a rectangle and no control behind it: filling is refused, while a click
  // needs just the centre and works.
  const auto ocr = register_ocr_match(state_.uia.elements, window_, "Ready", Rect{110, 310, 40, 16});
  EXPECT_EQ(fill_element(env_, state_, ocr.id, "x"),
            std::unexpected(Failure{FailureKind::Error, "text found by OCR cannot be filled; select the field itself"}));
  EXPECT_EQ(click_element(env_, state_, ocr.id, 1), "physical");
}

TEST_F(ActionTest, ElementsOfAClosedWindowAreGone) {
  open(form_desktop(json::parse(kForm)));
  const auto id = id_of(by_id("user"));
  // Shows that the id works while the window is open, so the failures below come from the closing.
  EXPECT_EQ(*element_bounds(state_.uia.elements, id), (Rect{110, 350, 200, 20}));
  ql_winapi::post_close(window_.handle);
  // Gone is a Fail, whereas an id the table does not know is an Error, so a caller can tell the
  // two apart.
  const Failure gone{FailureKind::Fail, "the element is no longer there"};
  EXPECT_EQ(element_bounds(state_.uia.elements, id), std::unexpected(gone));
  EXPECT_EQ(element_click_point(state_.uia.elements, id), std::unexpected(gone));
  // The entry stays: still "gone", not unknown.
  EXPECT_EQ(element_bounds(state_.uia.elements, id), std::unexpected(gone));
}

}  // namespace
}  // namespace ql_desktop
