// Finding elements on the simulated desktop: roles and aliases, the name and text filters,
// the pick, naming from content and the per-window limit.
#include "win/uia.h"

#include <gmock/gmock.h>

#include "desk_fixture.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using testing::DeskTest;
namespace sim = ql_winapi::sim_testing;
using testing::form_desktop;

// Checks how raw UI Automation facts become element records and how a query picks one element from
// the simulated desktop. The role and description tests call plain functions; the FindTest cases
// first open a desktop and then pass a Query to find. Its answer has two layers: the outer one
// fails on an error such as an unknown role, and the inner one is empty when nothing matches. A
// test therefore checks the outer layer before it reads the inner one.
json box(int x, int y, int w = 80, int h = 24) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

TEST(DesktopRoles, NamesAliasesAndTheUnknown) {
  EXPECT_EQ(desktop_roles().front(), "appbar");
  EXPECT_EQ(desktop_roles().back(), "window");
  // Spaces around the name and its case do not matter, and then aliases apply. Two of them cross:
  // "tab" means a single tab item, while "tablist" means the desktop role "tab". A name that is no
  // known role comes back as given, its non-ASCII capital included.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Link\t", "hyperlink"}, {"TEXTBOX", "edit"}, {"tab", "tabitem"},  {"tablist", "tab"},
      {"BUTTON", "button"},     {"dialog", "window"}, {"spinbutton", "spinner"}, {"Ärger", "Ärger"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_role(in), want) << in;
  EXPECT_EQ(role_name(50000), "button");
  EXPECT_EQ(role_name(50040), "appbar");
  // 50040 is the last control type with a name here; the next number up and a missing one both
  // give "unknown".
  EXPECT_EQ(role_name(50041), "unknown");
  EXPECT_EQ(role_name(std::nullopt), "unknown");
  EXPECT_TRUE(is_content_named_role("radiobutton"));
  EXPECT_FALSE(is_content_named_role("text"));
}

TEST(DescribeElement, DefaultsOfUnreadableFactsAndThePassword) {
  ql_winapi::CachedFacts f;  // nothing readable
  auto e = describe_uia_element(f);
  EXPECT_EQ(e.role, "unknown");
  // With neither bounds nor the offscreen fact readable, the element counts as not visible, yet it
  // counts as enabled.
  EXPECT_FALSE(e.visible);
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.focused);
  // These are optionals, so the test asks whether each fact is present, not whether it is true.
  EXPECT_FALSE(e.value || e.checked || e.selected || e.expanded);

  f.control_type = 50004;
  // U+3000 is a full-width space; trimming removes it as well as the ASCII ones.
  f.name = "  User \u3000";
  f.bounds = ql_winapi::Rect{1, 2, 3, 4};
  f.offscreen = false;
  // The 600 characters exceed the limit for a value, which is cut to the first 500.
  f.value = {true, std::string(600, 'x')};
  f.toggle = {true, 2};
  f.expand_collapse = {true, 3};
  f.selection_item = {true, false};
  e = describe_uia_element(f);
  EXPECT_EQ(e.name, "User");
  EXPECT_TRUE(e.visible);
  EXPECT_EQ(e.value, std::string(500, 'x'));
  EXPECT_EQ(e.checked, "mixed");
  EXPECT_EQ(e.expanded, std::nullopt);  // a leaf
  // False differs from absent: the element supports selection but is not selected.
  EXPECT_EQ(e.selected, false);
  f.password = true;
  EXPECT_FALSE(describe_uia_element(f).value);
  // Clears the password fact, so that the next check fails to find a value because of the empty
  // text alone.
  f.password.reset();
  f.value = {true, ""};  // empty is no value
  EXPECT_FALSE(describe_uia_element(f).value);
}

class FindTest : public DeskTest {};

TEST_F(FindTest, RolesNamesTextsAndThePick) {
  // The order of the controls matters, as ties go to the first fitting one. "Save as" stands
  // before "Save", and an offscreen "save the file" with odd spacing stands before its visible
  // twin.
  open(form_desktop(json::parse(R"([
    {"role": "button", "name": "Save as", "bounds": {"x": 110, "y": 110, "width": 80, "height": 24}},
    {"role": "button", "name": "Save", "bounds": {"x": 200, "y": 110, "width": 80, "height": 24}},
    {"role": "button", "name": "save\tthe  file", "offscreen": true, "bounds": {"x": 300, "y": 110, "width": 80, "height": 24}},
    {"role": "button", "name": "save the file", "bounds": {"x": 300, "y": 140, "width": 80, "height": 24}},
    {"role": "button", "name": "OK", "bounds": {"x": 400, "y": 110, "width": 80, "height": 24}},
    {"role": "button", "name": "O K", "bounds": {"x": 500, "y": 110, "width": 80, "height": 24}},
    {"role": "edit", "name": "Look", "automation_id": "look", "value": "Look", "bounds": {"x": 110, "y": 200, "width": 80, "height": 24}},
    {"role": "edit", "name": "Secret", "automation_id": "pw", "password": true, "value": "ok", "bounds": {"x": 110, "y": 240, "width": 80, "height": 24}},
    {"role": "hyperlink", "name": "Help", "bounds": {"x": 110, "y": 300, "width": 80, "height": 24}},
    {"role": "tabitem", "name": "Tab one", "bounds": {"x": 110, "y": 340, "width": 80, "height": 24}},
    {"role": "tab", "name": "Tabs", "bounds": {"x": 110, "y": 340, "width": 300, "height": 24}},
    {"role": "button", "automation_id": "submit", "invoke": true, "bounds": {"x": 110, "y": 400, "width": 80, "height": 24},
     "children": [{"role": "text", "raw": true, "name": "  "}, {"role": "text", "raw": true, "name": " Submit "}]},
    {"role": "text", "name": "Hidden", "offscreen": true, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}},
    {"role": "text", "name": "Hidden too", "bounds": {"x": 0, "y": 0, "width": 0, "height": 10}}
  ])")));
  struct Case {
    Query q;
    std::optional<std::string> name;  // of the answer; nothing when none
  };
  // Builds a query from the three filters under test; one passed as {} stays unset and does not
  // restrict the search.
  const auto q = [](std::optional<std::string> role, std::optional<std::string> name, std::optional<std::string> text = {}) {
    Query out;
    out.role = std::move(role);
    out.name = std::move(name);
    out.text = std::move(text);
    return out;
  };
  // For role "button" and name "save" no name is equal, since case counts in that step. The looser
  // step ignores case, four buttons contain the word, and the first visible one, "Save as", wins.
  const std::vector<Case> cases{
      {q(" Link ", {}), "Help"},
      {q("TEXTBOX", {}), "Look"},
      {q("tab", {}), "Tab one"},
      {q("tablist", {}), "Tabs"},
      {q("BUTTON", "Save"), "Save"},             // exact before contained
      {q("button", "save"), "Save as"},          // no exact: contained, first visible
      {q({}, "  save  the   file "), "save the file"},  // both exact, the visible one
      {q({}, {}, "ok"), "OK"},                   // not "O K"
      {q("edit", {}, "look"), "Look"},
      {q({}, "Submit"), "Submit"},               // named from content
      {q({}, "nothing like it"), std::nullopt},
      {q("text", "Hidden"), "Hidden"},           // none visible: the first
      {Query{}, "Form"},                         // no keys: the window itself
  };
  for (const auto& c : cases) {
    auto found = find(c.q);
    // A failed search stops the test here, so that an error cannot pass for the "no match" that
    // one case expects.
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found ? std::optional((*found)->name) : std::nullopt, c.name)
        << c.q.role.value_or("-") << "/" << c.q.name.value_or("-") << "/" << c.q.text.value_or("-");
  }
  // The answer's record; the password's value is never told.
  auto look = find(by_id("look"));
  ASSERT_TRUE(look && *look);
  EXPECT_EQ((*look)->role, "edit");
  EXPECT_EQ((*look)->value, "Look");
  EXPECT_EQ((*look)->automation_id, "look");
  EXPECT_EQ((*look)->window, "Form");
  EXPECT_EQ((*look)->bounds, (Rect{110, 200, 80, 24}));
  EXPECT_TRUE((*look)->visible && (*look)->enabled);
  auto pw = find(by_id("pw"));
  ASSERT_TRUE(pw && *pw);
  EXPECT_EQ((*pw)->value, std::nullopt);
  // Text matches a value when the name does not hold it.
  auto by_value = find(q("edit", {}, "LOOK"));
  ASSERT_TRUE(by_value && *by_value);
}

TEST_F(FindTest, UnknownRolesAndConditions) {
  open(form_desktop(json::parse(R"([
    {"role": "edit", "automation_id": "a", "class": "Box", "name": "one"},
    {"role": "edit", "automation_id": "A", "class": "Box", "name": "two"}
  ])")));
  Query q;
  // The leading space is kept in the message, which is why two spaces follow "unknown role" in the
  // expected text.
  q.role = " widget";
  auto r = find(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Error);
  EXPECT_EQ(r.error().message,
            "unknown role  widget; desktop roles: appbar, button, calendar, checkbox, combobox, custom, datagrid, "
            "dataitem, document, edit, group, header, headeritem, hyperlink, image, list, listitem, menu, menubar, "
            "menuitem, pane, progressbar, radiobutton, scrollbar, semanticzoom, separator, slider, spinner, "
            "splitbutton, statusbar, tab, tabitem, table, text, thumb, titlebar, toolbar, tooltip, tree, treeitem, "
            "window");
  // An empty role is an unknown role, unlike an unset one, which filters nothing.
  q.role = "";
  EXPECT_THAT(find(q).error().message, ::testing::StartsWith("unknown role ; desktop roles: appbar"));
  // Automation id and class compare exactly.
  q = by_id("A");
  q.class_name = "Box";
  EXPECT_EQ((**find(q)).name, "two");
  q.class_name = "box";
  EXPECT_FALSE(*find(q));
}

TEST_F(FindTest, AtMost2000ElementsOfAWindow) {
  json many = json::array();
  // The list reaches well past the limit, so its tail, from about item 2000 on, exists on the
  // desktop but cannot be found.
  for (int i = 0; i < 2100; ++i) many.push_back({{"role", "listitem"}, {"name", "item " + std::to_string(i)}});
  auto d = form_desktop(many);
  d["programs"][0]["windows"].push_back(
      {{"title", "Form 2"}, {"bounds", box(0, 0, 100, 100)}, {"elements", {{{"role", "listitem"}, {"name", "item 2050"}}}}});
  open(d);
  // The window counts as one of its 2001 control-view elements.
  auto r = find(by_name("item 1998"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->window, "Form");
  // Both windows hold an "item 2050", but in the first it lies beyond the limit. The search goes
  // on with the next window, which has a count of its own.
  r = find(by_name("item 2050"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->window, "Form 2");
  // Only the first window has this item, out of reach, and the answer is "no match" rather than an
  // error.
  r = find(by_name("item 2099"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(FindTest, NoAppOpenIsNoMatch) {
  sim::load_desktop(json::object());
  // This test does not call open, so it creates the automation itself, after loading the empty
  // desktop.
  state_.uia.automation = *ql_winapi::create_automation();
  // An empty query matches the window itself when an app is open, so an empty answer here can only
  // come from there being no window.
  auto r = find(Query{});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace ql_desktop
