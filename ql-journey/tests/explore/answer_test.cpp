// The snapshot text byte for byte (page roots, desktop trees, match counts, flags, quoting,
// the cut line), the answer's wire form and a trial record's inlined evidence.
#include "ql_journey/explore/answer.h"

#include <gtest/gtest.h>

#include "ql_core/base64.h"
#include "ql_core/uuid.h"

namespace ql_journey {
namespace {

using nlohmann::json;

// Wraps the nodes in a page root, which gets no line of its own, so the children given here are
// expected at depth 0.
json page(json children) { return json{{"role", "RootWebArea"}, {"children", std::move(children)}}; }

// Each case pairs a tree with its whole text. The match count belongs to role and name together
// and runs over the whole tree: the "OK" button inside the group counts with the one outside it. A
// missing and an empty name share one count, while nameless groups and text nodes get none even
// when repeated. A member of an unexpected type, such as a numeric name or a level given as a
// string, is left out without dropping its node.
TEST(SnapshotText, Goldens) {
  const std::pair<json, std::string> cases[] = {
      // A heading and two same-named buttons.
      {page({{{"role", "heading"}, {"name", "Settings"}, {"level", 2}},
             {{"role", "button"}, {"name", "Save"}},
             {{"role", "button"}, {"name", "Save"}, {"disabled", true}}}),
       "- heading \"Settings\" level=2\n"
       "- button \"Save\" (2 matches)\n"
       "- button \"Save\" (2 matches) disabled\n"},
      // Page roots: nothing to show, and a root of another role shown as itself.
      {json{{"role", "RootWebArea"}}, "(empty page)\n"},
      {json{{"role", "RootWebArea"}, {"children", "x"}}, "(empty page)\n"},
      {json{{"role", "RootWebArea"}, {"children", json::array()}}, "(empty page)\n"},
      {json{{"role", "main"}, {"children", {{{"role", "link"}, {"name", "Home"}, {"url", "https://a.test/"}}}}},
       "- main\n  - link \"Home\" url=\"https://a.test/\"\n"},
      {json(nullptr), "- ?\n"},
      {page({1, {{"name", "x"}}}), "- ?\n- ? \"x\"\n"},
      // The desktop: the application has no line, its windows stand at depth 0.
      {json{{"role", "application"},
            {"name", "notepad"},
            {"children",
             {{{"role", "window"},
               {"name", "Untitled - Notepad"},
               {"children",
                {{{"role", "edit"}, {"name", "Text Editor"}, {"value", ""}, {"automationId", "15"}, {"focused", true}},
                 {{"role", "menuitem"}, {"name", "File"}, {"expanded", false}},
                 {{"role", "checkbox"}, {"name", "Word Wrap"}, {"checked", "false"}, {"disabled", false}}}}}}}},
       "- window \"Untitled - Notepad\"\n"
       "  - edit \"Text Editor\" value=\"\" focused automationId=\"15\"\n"
       "  - menuitem \"File\" collapsed\n"
       "  - checkbox \"Word Wrap\" checked=false\n"},
      // Match keys: named controls, nameless controls, nameless groups, text nodes.
      {page({{{"role", "button"}, {"name", "OK"}},
             {{"role", "group"}, {"children", {{{"role", "button"}, {"name", "OK"}}}}},
             {{"role", "button"}},
             {{"role", "button"}, {"name", ""}},
             {{"role", "group"}},
             {{"role", "text"}, {"name", "hi"}},
             {{"role", "text"}, {"name", "hi"}}}),
       "- button \"OK\" (2 matches)\n"
       "- group\n"
       "  - button \"OK\" (2 matches)\n"
       "- button (2 matches)\n"
       "- button (2 matches)\n"
       "- group\n"
       "- text \"hi\"\n"
       "- text \"hi\"\n"},
      // Tri-state texts, booleans and members of other types.
      {page({{{"role", "checkbox"}, {"checked", "true"}, {"pressed", "mixed"}, {"expanded", true}},
             {{"role", "checkbox"}, {"checked", true}, {"level", "2"}, {"selected", true}, {"required", true}},
             {{"role", "row"}, {"level", -1}, {"invalid", true}, {"name", 5}, {"value", 3}}}),
       "- checkbox (2 matches) checked pressed=mixed expanded\n"
       "- checkbox (2 matches) selected required\n"
       "- row invalid\n"},
  };
  // All cases share this one assertion, so the dumped tree is what tells a failing case apart.
  for (const auto& [tree, want] : cases) EXPECT_EQ(render_snapshot_tree(tree), want) << tree.dump();
}

TEST(SnapshotText, DesktopTrees) {
  // As the desktop worker answers them: windows at depth 0, a bare window left by the budget,
  // nameless controls counted together, the states a desktop node carries.
  const json tree = json::parse(R"({"role": "application", "name": "Form", "children": [
    {"role": "window", "name": "Form", "children": [
      {"role": "button", "automationId": "b1"},
      {"role": "button"},
      {"role": "checkbox", "name": "Some", "checked": "mixed", "disabled": true},
      {"role": "combobox", "name": "Size", "expanded": true, "children": [
        {"role": "listitem", "name": "Small", "selected": true}]},
      {"role": "edit", "name": "Body", "value": "two\nlines", "focused": true},
      {"role": "unknown", "name": "Odd"},
      {"role": "text", "name": "Ready"}]},
    {"role": "window"}]})");
  // The automation id has no part in the match count: the button with "b1" and the one without any
  // both say 2 matches. It is written after the count and the states. The line break inside the
  // value comes out as a backslash and an n, so a node keeps to one line.
  EXPECT_EQ(render_snapshot_tree(tree),
            "- window \"Form\"\n"
            "  - button (2 matches) automationId=\"b1\"\n"
            "  - button (2 matches)\n"
            "  - checkbox \"Some\" checked=mixed disabled\n"
            "  - combobox \"Size\" expanded\n"
            "    - listitem \"Small\" selected\n"
            "  - edit \"Body\" value=\"two\\nlines\" focused\n"
            "  - unknown \"Odd\"\n"
            "  - text \"Ready\"\n"
            "- window\n");
  // An application without windows.
  EXPECT_EQ(render_snapshot_tree(json::parse(R"({"role": "application", "name": ""})")), "(empty page)\n");
}

TEST(SnapshotText, Quoting) {
  EXPECT_EQ(quote_snapshot_text("a\"b\nc\\d\te\x01"), "\"a\\\"b\\nc\\\\d\\te\\u0001\"");
  // Text outside ASCII stays as it is, neither escaped nor replaced.
  EXPECT_EQ(quote_snapshot_text("Grüße ✓"), "\"Grüße ✓\"");
  // Empty text still gives a pair of quotes, which is how an edit with an empty value shows as
  // value="" in the trees above.
  EXPECT_EQ(quote_snapshot_text(""), "\"\"");
  // The longest text that is kept whole: at 160 characters there is no ellipsis yet.
  const std::string exact(160, 'x');
  EXPECT_EQ(quote_snapshot_text(exact), "\"" + exact + "\"");
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";  // two bytes each: cut by characters
  std::string kept;
  // 160 of these are 320 bytes. A cut by bytes would keep only 80 of them, and at an odd count it
  // would split one in half. The ellipsis stands inside the closing quote.
  for (int i = 0; i < 160; ++i) kept += "é";
  EXPECT_EQ(quote_snapshot_text(long_name), "\"" + kept + "…\"");
  // Names in a tree go through the same cut.
  EXPECT_EQ(render_snapshot_tree(page({{{"role", "button"}, {"name", std::string(200, 'n')}}})),
            "- button \"" + std::string(160, 'n') + "…\"\n");
}

TEST(SnapshotText, CutAfterTheLimit) {
  // Lines of 100 bytes; the first line that would start after byte 49152 and all later nodes,
  // descendants included, are counted instead of written.
  const std::string name(84, 'n');
  json children = json::array();
  // The four-digit number makes each name different, so no line gets a match count, and keeps all
  // the lines equally long, which the arithmetic below depends on.
  for (int i = 0; i < 600; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%04d", i);
    json node{{"role", "row"}, {"name", std::string(id) + name}};
    // Only the last row has a child. It lies far past the cut, so it must show up in the number of
    // elements left out and nowhere else.
    if (i == 599) node["children"] = {{{"role", "cell"}, {"name", "last"}}};
    children.push_back(std::move(node));
  }
  const std::string text = render_snapshot_tree(page(children));
  const std::size_t line = std::string("- row \"0000" + name + "\"\n").size();
  // 6 bytes for the dash and role, 2 quotes, 4 digits, 84 letters and the line break. The sums
  // below divide by this, so the test stops here if it differs.
  ASSERT_EQ(line, 97u);
  const std::size_t written = kSnapshotTextLimit / line + 1;  // lines until the text passes the limit
  // 600 - 507 rows and the one cell under the last row: 94 elements.
  const std::string tail = "… snapshot cut: " + std::to_string(600 - written + 1) + " more elements\n";
  EXPECT_EQ(text.size(), written * line + tail.size());
  EXPECT_TRUE(text.ends_with(tail)) << text.substr(text.size() - 200);
  EXPECT_EQ(text.find("last"), std::string::npos);
}

// The count is taken over the whole tree before the cut. Each line is 104 bytes, so only 473 of
// the 700 links fit, yet the lines that are written must say 700.
TEST(SnapshotText, CountsIncludeNodesLeftOut) {
  json children = json::array();
  for (int i = 0; i < 700; ++i) children.push_back({{"role", "link"}, {"name", std::string(80, 'l')}});
  const std::string text = render_snapshot_tree(page(children));
  EXPECT_NE(text.find("(700 matches)"), std::string::npos);
  EXPECT_GT(text.size(), kSnapshotTextLimit);
  // The text may pass the limit by the rest of one line and the closing cut line, well under 200
  // bytes together.
  EXPECT_LT(text.size(), kSnapshotTextLimit + 200);
}

// Unset optional members are written as null and an unset title as an empty string, but "app" is
// left out altogether until it has a value.
TEST(ExploreAnswerWire, MembersInKeyOrderWithNulls) {
  ExploreAnswer a;
  a.result = ql_core::RunResult::Passed;
  a.url = "https://a.test/";
  a.snapshot = "(empty page)\n";
  EXPECT_EQ(serialize_explore_answer(a).dump(),
            R"({"line":null,"message":null,"output":null,"result":"passed","screenshot":null,)"
            R"("snapshot":"(empty page)\n","title":"","url":"https://a.test/"})");
  // The same answer is filled in further, so the url, the snapshot and the empty title carry over
  // into the second text.
  a.app = "notepad";
  a.line = 7;
  a.message = "click: no element";
  a.output = "hi\n";
  a.result = ql_core::RunResult::Failed;
  a.screenshot = "UE5H";
  EXPECT_EQ(serialize_explore_answer(a).dump(),
            R"({"app":"notepad","line":7,"message":"click: no element","output":"hi\n","result":"failed",)"
            R"("screenshot":"UE5H","snapshot":"(empty page)\n","title":"","url":"https://a.test/"})");
}

// Builds an evidence record whose media type follows from its kind. The bytes are copied as given,
// so they need not be valid text or JSON.
ql_core::EvidenceRecord item(ql_core::EvidenceKind kind, std::string bytes, std::string part = "1-start.json") {
  ql_core::EvidenceRecord e;
  e.part = std::move(part);
  e.step = 2;
  e.kind = kind;
  e.media_type = kind == ql_core::EvidenceKind::Snapshot ? "application/json" : "image/png";
  e.data.assign(bytes.begin(), bytes.end());
  return e;
}

TEST(InlinedEvidence, Items) {
  using ql_core::EvidenceKind;
  auto snap = inline_evidence_item(item(
      EvidenceKind::Snapshot,
      R"({"url":"https://a.test/x","title":"Shop \"A\"","tree":{"role":"RootWebArea","children":[{"role":"button","name":"Buy"}]}})"));
  // The data member is taken from the result itself, so this comparison says nothing about the
  // encoding; the broken snapshot and the screenshot below check that.
  const json want{{"data", snap["data"]},
                  {"kind", "snapshot"},
                  {"media_type", "application/json"},
                  {"part", "1-start.json"},
                  {"step", 2},
                  {"text", "page: https://a.test/x \"Shop \\\"A\\\"\"\n- button \"Buy\"\n"}};
  EXPECT_EQ(snap.dump(), want.dump());
  EXPECT_TRUE(snap.dump().starts_with(R"({"data":)"));

  auto untitled = inline_evidence_item(item(EvidenceKind::Snapshot, R"({"tree":{"role":"RootWebArea"}})"));
  // Two spaces: the missing url leaves nothing between them, while the missing title is still
  // quoted.
  EXPECT_EQ(untitled["text"], "page:  \"\"\n(empty page)\n");
  auto no_tree = inline_evidence_item(item(EvidenceKind::Snapshot, R"({"url":"u"})"));
  // A missing tree is rendered like a null one, as a single unknown node, not as an empty page.
  EXPECT_EQ(no_tree["text"], "page: u \"\"\n- ?\n");

  // A snapshot that does not parse loses only its text; its bytes are still handed on encoded.
  auto broken = inline_evidence_item(item(EvidenceKind::Snapshot, "{not json"));
  EXPECT_FALSE(broken.contains("text"));
  EXPECT_EQ(broken["data"], ql_core::base64_encode("{not json"));

  auto shot = inline_evidence_item(item(EvidenceKind::Screenshot, std::string("\x89PNG\r\n\x1a\n\xff", 9), "x.png"));
  EXPECT_FALSE(shot.contains("text"));
  EXPECT_EQ(shot["kind"], "screenshot");
  // Nine bytes make twelve base64 characters without padding, and the last group, 1A 0A FF, ends
  // in a slash, which pins the standard alphabet.
  EXPECT_EQ(shot["data"], "iVBORw0KGgr/");
}

TEST(InlinedEvidence, RecordWithItsItemsInOrder) {
  ql_core::RunRecord r;
  r.run_id = ql_core::new_uuid_v4();
  r.journey = "shop";
  r.result = ql_core::RunResult::Passed;
  r.evidence.push_back(item(ql_core::EvidenceKind::Snapshot, R"({"tree":null})", "1-a.json"));
  r.evidence.push_back(item(ql_core::EvidenceKind::Screenshot, "png", "2-b.png"));
  auto v = inline_evidence(r);
  // Stops the case before the items are indexed.
  ASSERT_EQ(v["evidence"].size(), 2u);
  EXPECT_EQ(v["evidence"][0]["part"], "1-a.json");
  EXPECT_EQ(v["evidence"][0]["text"], "page:  \"\"\n- ?\n");
  EXPECT_EQ(v["evidence"][1]["part"], "2-b.png");
  EXPECT_EQ(v["run_id"], r.run_id);
  EXPECT_EQ(v["result"], "passed");
  // A request that was not set is left out, unlike the members below, which must be there even
  // though this record never sets most of them.
  EXPECT_FALSE(v.contains("request"));
  for (const char* key : {"journey", "revision", "script_hash", "started_at", "duration_ms", "message", "steps",
                          "output", "skipped_since_last"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }
}

}  // namespace
}  // namespace ql_journey
