// The accessibility snapshot on the simulated desktop: folding, dropping, redundant texts,
// node facts, the budget and the depth limit.
#include "win/snapshot.h"

#include <gmock/gmock.h>

#include "desk_fixture.h"
#include "ql_desktop/records.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using testing::DeskTest;
namespace sim = ql_winapi::sim_testing;
using testing::form_desktop;

// Loads a simulated desktop, takes its accessibility snapshot and compares the result, as JSON or
// by walking the nodes, with the expected tree. Each test sets up the desktop first, through the
// fixture's open or sim::load_desktop, because the snapshot is built from the automation and
// windows reachable through state_. The JSON form leaves out absent facts, so an expected node
// without a key also checks that the fact is not reported.
class SnapshotTest : public DeskTest {
 protected:
  json snapshot() { return node_to_value(take_snapshot(state_.uia, app_windows(state_, std::nullopt), "Form")); }
};

TEST_F(SnapshotTest, FoldsDropsAndFacts) {
  // The unnamed pane is folded and its two buttons move up, while the pane with an automation id
  // stays. The blank text is dropped together with its child button. The custom element whose role
  // cannot be read gives way to its image.
  open(form_desktop(json::parse(R"([
    {"role": "pane", "children": [{"role": "button", "name": "One"}, {"role": "button", "name": "Two"}]},
    {"role": "pane", "automation_id": "kept", "children": [{"role": "group", "name": "Named group"}]},
    {"role": "button", "name": "Same", "children": [{"role": "text", "name": "Same"}]},
    {"role": "button", "name": "Other", "children": [{"role": "text", "name": "Else"}]},
    {"role": "text", "name": " ", "children": [{"role": "button", "name": "Lost"}]},
    {"role": "checkbox", "name": "On", "toggle": "on", "enabled": false},
    {"role": "edit", "name": "Secret", "password": true, "value": "pw", "focus": true},
    {"role": "edit", "name": "Plain", "value": "v"},
    {"role": "listitem", "name": "Chosen", "selected": true},
    {"role": "listitem", "name": "Not chosen", "selected": false},
    {"role": "combobox", "name": "Size", "expand": "partial"},
    {"role": "treeitem", "children": [{"role": "text", "raw": true, "name": "From content"}]},
    {"role": "custom", "name": "", "unreadable": ["control_type"], "children": [{"role": "image", "name": "Logo"}]}
  ])")));
  // False or withheld facts have no key here: the unselected item has no "selected" and the
  // password field has no "value". A partial expansion counts as expanded.
  const json want = json::parse(R"({"role": "application", "name": "Form", "children": [
    {"role": "window", "name": "Form", "children": [
      {"role": "button", "name": "One"},
      {"role": "button", "name": "Two"},
      {"role": "pane", "automationId": "kept", "children": [{"role": "group", "name": "Named group"}]},
      {"role": "button", "name": "Same"},
      {"role": "button", "name": "Other", "children": [{"role": "text", "name": "Else"}]},
      {"role": "checkbox", "name": "On", "checked": "true", "disabled": true},
      {"role": "edit", "name": "Secret", "focused": true},
      {"role": "edit", "name": "Plain", "value": "v"},
      {"role": "listitem", "name": "Chosen", "selected": true},
      {"role": "listitem", "name": "Not chosen"},
      {"role": "combobox", "name": "Size", "expanded": true},
      {"role": "treeitem", "name": "From content"},
      {"role": "image", "name": "Logo"}
    ]}]})");
  EXPECT_EQ(snapshot(), want) << snapshot().dump(1);
}

TEST_F(SnapshotTest, WindowsBudgetAndDepth) {
  // 3100 buttons in the first window, a chain 70 deep in the second, a titled third.
  json many = json::array();
  for (int i = 0; i < 3100; ++i) many.push_back({{"role", "button"}, {"name", "b" + std::to_string(i)}});
  // The chain is built from the inside out: g70 is the innermost group and each turn wraps it once
  // more, so g1 ends up outermost.
  json deep = {{"role", "group"}, {"name", "g70"}};
  for (int i = 69; i >= 1; --i) deep = {{"role", "group"}, {"name", "g" + std::to_string(i)}, {"children", {deep}}};
  auto d = form_desktop(many);
  d["programs"][0]["windows"].push_back({{"title", "Deep"}, {"role", "pane"}, {"controls", 1}, {"elements", {deep}},
                                         {"bounds", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}}});
  open(d);
  auto s = snapshot();
  // A window is still listed once the budget is spent, but without children, as the second one
  // shows.
  ASSERT_EQ(s["children"].size(), 2u);
  const auto& first = s["children"][0];
  EXPECT_EQ(first["name"], "Form");
  EXPECT_EQ(first["children"].size(), 3000u);  // the window's own node is entered before the budget runs out
  EXPECT_EQ(s["children"][1], json::parse(R"({"role": "window", "name": "Deep"})")) << s["children"][1].size();

  // Alone, the deep window is cut at 60 levels below its element.
  auto only = take_snapshot(state_.uia, app_windows(state_, std::string("Deep")), "Form");
  const Node* n = &only.children.at(0);
  int levels = 0;
  // The first child reached is g1, at level 1, so level 60 is g60 and the groups g61 to g70 are
  // cut off.
  while (!n->children.empty()) {
    n = &n->children.front();
    ++levels;
  }
  EXPECT_EQ(levels, 60);
  EXPECT_EQ(n->name, "g60");
}

TEST_F(SnapshotTest, NoWindowIsTheRootAlone) {
  sim::load_desktop(json::object());
  // An empty window list still gives a root, with the name passed in and no "children" key.
  EXPECT_EQ(node_to_value(take_snapshot(state_.uia, {}, "")), json::parse(R"({"role": "application", "name": ""})"));
}

}  // namespace
}  // namespace ql_desktop
