// The snapshot text as the assistant meets it, byte for byte: page roots as the browser's node
// list gives them, the cut line at the text limit, and the `text` of inlined snapshot items as
// the journey runner writes their evidence.
#include <gtest/gtest.h>

#include "../run/fake_surface.h"
#include "ql_core/json.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/explore/answer.h"
#include "ql_journey/run/evidence.h"

namespace ql_journey {
namespace {

using nlohmann::json;

// One node of the browser's flat accessibility list.
json ax(std::string id, std::string role, std::string name = "", std::vector<std::string> children = {},
        json properties = json::array()) {
  json n{{"nodeId", std::move(id)},
         {"ignored", false},
         {"role", {{"type", "role"}, {"value", std::move(role)}}},
         {"childIds", std::move(children)},
         {"properties", std::move(properties)}};
  if (!name.empty()) n["name"] = {{"type", "computedString"}, {"value", std::move(name)}};
  return n;
}

json with_parent(json n, const std::string& parent) {
  n["parentId"] = parent;
  return n;
}

json ignored(json n) {
  n["ignored"] = true;
  return n;
}

json property(const std::string& name, json value) { return {{"name", name}, {"value", {{"value", std::move(value)}}}}; }

// The example page: a heading and two buttons named Save, the second disabled, each with the
// static text and inline boxes the browser puts under them.
json settings_page_nodes() {
  return json::array({
      ax("1", "RootWebArea", "Settings", {"2"}, json::array({property("focused", true)})),
      with_parent(ignored(ax("2", "generic", "", {"3", "5", "7"})), "1"),
      with_parent(ax("3", "heading", "Settings", {"4"}, json::array({property("level", 2)})), "2"),
      with_parent(ax("4", "StaticText", "Settings", {"40"}), "3"),
      with_parent(ax("40", "InlineTextBox", "Settings"), "4"),
      with_parent(ax("5", "button", "Save", {"6"}, json::array({property("focusable", true)})), "2"),
      with_parent(ax("6", "StaticText", "Save"), "5"),
      with_parent(ax("7", "button", "Save", {"8"}, json::array({property("disabled", true)})), "2"),
      with_parent(ax("8", "StaticText", "Save"), "7"),
  });
}

constexpr const char* kSettingsText =
    "- heading \"Settings\" level=2\n"
    "- button \"Save\" (2 matches)\n"
    "- button \"Save\" (2 matches) disabled\n";

TEST(SnapshotPageRoots, FromTheBrowsersNodeList) {
  const std::pair<json, std::string> cases[] = {
      // The document root has no line, whatever its name; its children stand at depth 0.
      {settings_page_nodes(), kSettingsText},
      // A root the browser ignores: what it holds stands at depth 0 all the same.
      {json::array({ignored(ax("1", "RootWebArea", "", {"2", "3"})), with_parent(ax("2", "banner", "Top"), "1"),
                    with_parent(ax("3", "link", "Home", {}, json::array({property("url", "https://a.test/")})), "1")}),
       "- banner \"Top\"\n- link \"Home\" url=\"https://a.test/\"\n"},
      // Links of a page reached with a user name and password carry them: shown without, as
      // the page's own address is; an "@" past the host stays.
      {json::array({ax("1", "RootWebArea", "", {"2", "3", "4"}),
                    with_parent(ax("2", "link", "Next", {}, json::array({property("url", "http://ann:s3cr3t@a.test:81/next")})), "1"),
                    with_parent(ax("3", "link", "Mail", {}, json::array({property("url", "https://ann@a.test/m?to=b@c.test#@")})), "1"),
                    with_parent(ax("4", "link", "Other", {}, json::array({property("url", "mailto:ann@a.test")})), "1")}),
       "- link \"Next\" url=\"http://a.test:81/next\"\n- link \"Mail\" url=\"https://a.test/m?to=b@c.test#@\"\n"
       "- link \"Other\" url=\"mailto:ann@a.test\"\n"},
      // Only the root is unwrapped: a page's own application region and a frame's document keep
      // their lines.
      {json::array({ax("1", "RootWebArea", "Outer", {"2", "4"}),
                    with_parent(ax("2", "application", "Editor", {"3"}), "1"),
                    with_parent(ax("3", "textbox", "", {}, json::array({property("focused", true)})), "2"),
                    with_parent(ax("4", "Iframe", "", {"5"}), "1"), with_parent(ax("5", "RootWebArea", "Inner", {"6"}), "4"),
                    with_parent(ax("6", "button", "Go"), "5")}),
       "- application \"Editor\"\n"
       "  - textbox focused\n"
       "- Iframe\n"
       "  - RootWebArea \"Inner\"\n"
       "    - button \"Go\"\n"},
      // Nothing but layout under the root, and no nodes at all.
      {json::array({ax("1", "RootWebArea", "Blank", {"2"}), with_parent(ax("2", "generic", "", {"3"}), "1"),
                    with_parent(ax("3", "none"), "2")}),
       "(empty page)\n"},
      {json::array(), "(empty page)\n"},
  };
  for (const auto& [nodes, want] : cases) EXPECT_EQ(render_snapshot_tree(page_ax_tree(nodes)), want) << nodes.dump();
}

// A node whose line is exactly `bytes` long at depth 0 (or `depth`).
json line_of(std::size_t bytes, std::size_t depth = 0) {
  return json{{"role", std::string(bytes - 3 - 2 * depth, 'r')}};
}

json lines_up_to_the_limit() {
  // 48 lines of 1024 bytes: the text is then exactly at the limit, not over it.
  json children = json::array();
  for (int i = 0; i < 48; ++i) children.push_back(line_of(1024));
  return children;
}

TEST(SnapshotCutLine, StartsOnlyOnceTheTextIsOverTheLimit) {
  json children = lines_up_to_the_limit();
  children.push_back({{"role", "last"}});  // still written: the text is not over the limit yet
  children.push_back({{"role", "list"}, {"children", {{{"role", "listitem"}}, {{"role", "listitem"}}}}});
  const std::string text = render_snapshot_tree({{"role", "RootWebArea"}, {"children", children}});
  std::string want;
  for (int i = 0; i < 48; ++i) want += "- " + std::string(1021, 'r') + "\n";
  ASSERT_EQ(want.size(), kSnapshotTextLimit);
  want += "- last\n";
  want += "\xE2\x80\xA6 snapshot cut: 3 more elements\n";
  EXPECT_EQ(text, want);
}

TEST(SnapshotCutLine, CountsTheRestOfADeepSubtreeAndTheLaterSiblings) {
  // A group at depth 0 whose 49 children pass the limit after the 48th; the group's sibling
  // after it is left out too.
  json items = json::array();
  for (int i = 0; i < 49; ++i) items.push_back(line_of(1024, 1));
  const json tree{{"role", "RootWebArea"},
                  {"children", {{{"role", "group"}, {"children", items}}, {{"role", "contentinfo"}, {"name", "Footer"}}}}};
  const std::string text = render_snapshot_tree(tree);
  std::string want = "- group\n";
  for (int i = 0; i < 48; ++i) want += "  - " + std::string(1019, 'r') + "\n";
  want += "\xE2\x80\xA6 snapshot cut: 2 more elements\n";
  EXPECT_EQ(text, want);
  // A tree that ends within the limit has no cut line.
  EXPECT_EQ(render_snapshot_tree({{"role", "RootWebArea"}, {"children", lines_up_to_the_limit()}}).size(),
            kSnapshotTextLimit);
}

ql_core::EvidenceRecord snapshot_item(const json& document) {
  const std::string bytes = ql_core::json_pretty(document);  // as the runner writes the item
  ql_core::EvidenceRecord e;
  e.part = "2-snapshot.json";
  e.step = 1;
  e.kind = ql_core::EvidenceKind::Snapshot;
  e.media_type = "application/json";
  e.data.assign(bytes.begin(), bytes.end());
  return e;
}

// The evidence document the runner takes of a surface, inlined.
std::string inlined_text(Surface surface) {
  auto doc = fake::run(snapshot_document(surface));
  if (!doc) return "error: " + doc.error().message;
  auto item = inline_evidence_item(snapshot_item(*doc));
  return item.value("text", std::string("(no text)"));
}

TEST(InlinedSnapshotText, AsTheRunnerWritesTheEvidence) {
  auto page = std::make_shared<fake::Page>();
  page->answers.set("surface_info", fake::Answer::value({{"title", "R\xC3\xA9glages \"1\"\t"}, {"url", "https://a.test/s?q=1"}}));
  page->answers.set("accessibility_tree", fake::Answer::value(page_ax_tree(settings_page_nodes())));
  EXPECT_EQ(inlined_text(Surface{PageSurface{page}}),
            std::string("page: https://a.test/s?q=1 \"R\xC3\xA9glages \\\"1\\\"\\t\"\n") + kSettingsText);

  // A desktop item has no address, only the window's title; the application has no line.
  auto worker = std::make_shared<fake::Desktop>();
  worker->answers.set("windows", fake::Answer::value(json::array(
                                     {{{"bounds", {{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}},
                                       {"process", "notepad.exe"},
                                       {"process_id", 4},
                                       {"title", "Untitled - Notepad"}}})));
  worker->answers.set("snapshot", fake::Answer::value(json::parse(R"({"role": "application", "name": "notepad",
      "children": [{"role": "window", "name": "Untitled - Notepad", "children": [
        {"role": "edit", "name": "Text Editor", "value": "hi", "automationId": "15"}]}]})")));
  EXPECT_EQ(inlined_text(Surface{DesktopSurface{"notepad", worker, nullptr}}),
            "page:  \"Untitled - Notepad\"\n"
            "- window \"Untitled - Notepad\"\n"
            "  - edit \"Text Editor\" value=\"hi\" automationId=\"15\"\n");
}

TEST(InlinedSnapshotText, OddDocuments) {
  json cut{{"role", "RootWebArea"}, {"children", lines_up_to_the_limit()}};
  cut["children"].push_back({{"role", "last"}});
  cut["children"].push_back({{"role", "more"}});
  const std::pair<json, std::string> cases[] = {
      // Members of other types count as absent.
      {{{"url", 5}, {"title", nullptr}, {"tree", {{"role", "RootWebArea"}, {"children", {{{"role", "button"}}}}}}},
       "page:  \"\"\n- button\n"},
      // A long title is not cut: only the tree's texts are.
      {{{"url", "u"}, {"title", std::string(200, 't')}, {"tree", {{"role", "RootWebArea"}}}},
       "page: u \"" + std::string(200, 't') + "\"\n(empty page)\n"},
      // A large tree carries its cut line into the item's text.
      {{{"url", "u"}, {"title", "T"}, {"tree", cut}},
       "page: u \"T\"\n" + render_snapshot_tree(cut)},
  };
  for (const auto& [doc, want] : cases) {
    EXPECT_EQ(inline_evidence_item(snapshot_item(doc)).value("text", std::string("(no text)")), want) << doc.dump();
  }
  EXPECT_TRUE(render_snapshot_tree(cut).ends_with("- last\n\xE2\x80\xA6 snapshot cut: 1 more elements\n"));
}

}  // namespace
}  // namespace ql_journey
