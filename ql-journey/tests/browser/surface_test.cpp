// The parts of the surface layer that need no browser: key chords, the condensed
// accessibility tree, URL resolution, and the desktop halves against a scripted worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/surface.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------------------------
// Key chords

TEST(ParseKey, Chords) {
  // An empty `want` means the chord must be refused. The last number in a KeyChord is the modifier
  // mask: Alt 1, Control 2, Meta 4, Shift 8. CMD+OPTION is therefore 4 + 1 = 5, and a repeated
  // Shift stays 8 because bits are set, not added.
  struct Case {
    std::string chord;
    std::optional<KeyChord> want;
  };
  // Modifier names match in either case ("control", "CMD"), but key names must match exactly:
  // "enter" and "f5" are refused. A letter's key code is that of its capital (65 for "a"), while
  // its text keeps the case written. Function keys count up from F1 = 112, so F12 is 112 + 11 =
  // 123. A lone "+" is a key, yet "Ctrl++" is refused, since "+" is also the separator. Characters
  // outside the known keys keep their text, with an empty code and key code 0.
  const std::vector<Case> cases = {
      {"Enter", KeyChord{"Enter", "Enter", "\r", 13, 0}},
      {"Control+a", KeyChord{"a", "KeyA", "a", 65, 2}},
      {"control+a", KeyChord{"a", "KeyA", "a", 65, 2}},
      {"Shift+Tab", KeyChord{"Tab", "Tab", std::nullopt, 9, 8}},
      {"Alt+x", KeyChord{"x", "KeyX", "x", 88, 1}},
      {"CMD+OPTION+z", KeyChord{"z", "KeyZ", "z", 90, 5}},
      {"Shift+Shift+A", KeyChord{"A", "KeyA", "A", 65, 8}},
      {"Space", KeyChord{" ", "Space", " ", 32, 0}},
      {" ", KeyChord{" ", "Space", " ", 32, 0}},
      {"+", KeyChord{"+", "", "+", 0, 0}},
      {"Ctrl++", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"F12", KeyChord{"F12", "F12", std::nullopt, 123, 0}},
      {"F1", KeyChord{"F1", "F1", std::nullopt, 112, 0}},
      {"F0", std::nullopt},
      {"F13", std::nullopt},
      {"F01", std::nullopt},
      {"f5", std::nullopt},
      {"7", KeyChord{"7", "Digit7", "7", 55, 0}},
      {"\xC3\xA9", KeyChord{"\xC3\xA9", "", "\xC3\xA9", 0, 0}},
      {"/", KeyChord{"/", "", "/", 0, 0}},
      {"Meta", KeyChord{"Meta", "MetaLeft", std::nullopt, 91, 0}},
      {"", std::nullopt},
      {"enter", std::nullopt},
      {"Enterr", std::nullopt},
      {"ab", std::nullopt},
      {"Foo+a", std::nullopt},
      {"Win+a", std::nullopt},
      {"+a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key(c.chord), c.want) << c.chord;
}

// ---------------------------------------------------------------------------------------------
// The condensed accessibility tree

json ax(std::string id, std::string role, std::string name = "", std::vector<std::string> kids = {},
        json extra = json::object()) {
  // Builds a node in the shape the DevTools protocol gives, with role and name each wrapped in an
  // object under "value". An empty name leaves the key out altogether, while "childIds" is written
  // even when empty. `extra` is merged last, so it can add "parentId" or "ignored" and would
  // replace a key set before it.
  json n = {{"nodeId", id}, {"role", {{"value", role}}}};
  if (!name.empty()) n["name"] = {{"value", name}};
  n["childIds"] = kids;
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// A property in the same wrapped form as a node's name. The result is a JSON object, so a braced
// list of two of these becomes an array, whereas a braced list of string and value pairs becomes
// an object; the tables below rely on both.
json prop(std::string name, json value) {
  return {{"name", name}, {"value", {{"value", value}}}};
}

TEST(PageAxTree, Condensing) {
  // With no nodes at all there is still a root, and it has no "children" key. Compare `empty_root`
  // below, where the key is there with an empty array.
  EXPECT_EQ(page_ax_tree(json::array()), json({{"role", "RootWebArea"}}));

  // The text nodes under the button only repeat its name, so the button comes out as a leaf.
  json shop = json::array({ax("1", "RootWebArea", "Shop", {"2"}),
                           ax("2", "button", "Buy", {"3"}, {{"parentId", "1"}}),
                           ax("3", "StaticText", "Buy", {"4"}, {{"parentId", "2"}}),
                           ax("4", "InlineTextBox", "Buy", {}, {{"parentId", "3"}})});
  EXPECT_EQ(page_ax_tree(shop),
            json::parse(R"({"children":[{"name":"Buy","role":"button"}],"name":"Shop","role":"RootWebArea"})"));

  // The nameless generic is replaced by its two links, which move up to "main" in order. Node 5
  // has a name but neither a parent nor a place in any "childIds", so a walk from node 1 does not
  // reach it and it is absent from the result.
  json generic = json::array({ax("1", "main", "", {"2"}), ax("2", "generic", "", {"3", "4"}),
                              ax("3", "link", "A"), ax("4", "link", "B"), ax("5", "generic", "Cart")});
  generic[1]["parentId"] = "1";
  EXPECT_EQ(page_ax_tree(generic),
            json::parse(R"({"children":[{"name":"A","role":"link"},{"name":"B","role":"link"}],"role":"main"})"));

  // An ignored root is still written, by role, because the tree needs a top. The StaticText
  // holding only whitespace is dropped.
  json ignored_root = json::array({ax("1", "RootWebArea", "", {"2", "3", "4"}, {{"ignored", true}}),
                                   ax("2", "heading", "Title"), ax("3", "StaticText", " \n "),
                                   ax("4", "button", "Go")});
  EXPECT_EQ(page_ax_tree(ignored_root),
            json::parse(R"({"children":[{"name":"Title","role":"heading"},{"name":"Go","role":"button"}],"role":"RootWebArea"})"));
  // Being ignored flattens a node whatever its role: the group goes and its heading takes its
  // place.
  json ignored_one = json::array({ax("1", "main", "", {"2"}), ax("2", "group", "", {"3"}, {{"ignored", true}}),
                                  ax("3", "heading", "Title")});
  EXPECT_EQ(page_ax_tree(ignored_one),
            json::parse(R"({"children":[{"name":"Title","role":"heading"}],"role":"main"})"));
  json empty_root = json::array({ax("1", "RootWebArea", "", {"2"}, {{"ignored", true}}),
                                 ax("2", "generic", "")});
  EXPECT_EQ(page_ax_tree(empty_root), json::parse(R"({"children":[],"role":"RootWebArea"})"));
  // A generic with a name is kept as it stands, even as the root; it is the nameless one that gets
  // flattened.
  EXPECT_EQ(page_ax_tree(json::array({ax("1", "generic", "Cart")})),
            json::parse(R"({"name":"Cart","role":"generic"})"));
}

TEST(PageAxTree, PropertiesAndValues) {
  struct Case {
    std::string role;
    json properties;
    json value;  // the node's "/value/value", or null for none
    json want;
  };
  // "checked" and "pressed" come out as strings, so that "mixed" fits beside "true", and are left
  // out when false. "expanded" is kept when false, since collapsed differs from not expandable. A
  // false "disabled" is omitted, and of two entries the later wins. "url" is written for the link
  // but not the button, and "readonly" not at all. Values become strings with their spaces
  // untouched, and an empty one is omitted.
  const std::vector<Case> cases = {
      {"checkbox", {prop("checked", true)}, nullptr, {{"checked", "true"}}},
      {"checkbox", {prop("checked", "mixed")}, nullptr, {{"checked", "mixed"}}},
      {"checkbox", {prop("checked", false)}, nullptr, json::object()},
      {"checkbox", {prop("checked", "false")}, nullptr, json::object()},
      {"button", {prop("pressed", true)}, nullptr, {{"pressed", "true"}}},
      {"treeitem", {prop("expanded", false)}, nullptr, {{"expanded", false}}},
      {"button", {prop("disabled", false), prop("focused", true)}, nullptr, {{"focused", true}}},
      {"button", {prop("disabled", true), prop("disabled", false)}, nullptr, json::object()},
      {"heading", {prop("level", 2)}, nullptr, {{"level", 2}}},
      {"link", {prop("url", "/cart")}, nullptr, {{"url", "/cart"}}},
      {"button", {prop("url", "/cart")}, nullptr, json::object()},
      {"textbox", {prop("readonly", true), prop("required", true), prop("invalid", true)},
       nullptr, {{"required", true}, {"invalid", true}}},
      {"textbox", json::array(), 42, {{"value", "42"}}},
      {"textbox", json::array(), true, {{"value", "true"}}},
      {"textbox", json::array(), "", json::object()},
      {"textbox", json::array(), "  two  words ", {{"value", "  two  words "}}},
  };
  for (const auto& c : cases) {
    json node = ax("1", c.role, "X");
    node["properties"] = c.properties;
    // A null in the table means the node has no "value" key at all, not a key that holds null.
    if (!c.value.is_null()) node["value"] = {{"value", c.value}};
    json want = {{"role", c.role}, {"name", "X"}};
    want.update(c.want);
    EXPECT_EQ(page_ax_tree(json::array({node})), want) << c.role << " " << c.properties.dump();
  }
}

TEST(PageAxTree, Bounds) {
  // 300 nested groups: cut below depth 200.
  json chain = json::array();
  for (int i = 0; i < 300; ++i)
    chain.push_back(ax(std::to_string(i), "group", "g", {std::to_string(i + 1)}));
  // Node 0 is left without a parent, which makes it the root. Node 299 names a child "300" that
  // does not exist, but the depth limit cuts the chain long before that.
  for (int i = 1; i < 300; ++i) chain[i]["parentId"] = std::to_string(i - 1);
  json node = page_ax_tree(chain);
  int depth = 1;
  while (node.contains("children")) {
    // The child is copied before `node` is overwritten, as json's assignment takes its argument by
    // value. The count starts at 1 for the root, so 201 means the root and 200 levels below it.
    node = node["children"][0];
    ++depth;
  }
  EXPECT_EQ(depth, 201);

  // 6000 list items: at most 5000 kept; the list and its root are still written.
  json list = json::array({ax("root", "RootWebArea", "Page", {"list"}), ax("list", "list", "")});
  list[1]["parentId"] = "root";
  for (int i = 0; i < 6000; ++i) {
    // `list[1]` is looked up afresh on each pass: the push_back to `list` below can move its
    // elements, and a reference kept across passes would dangle.
    list[1]["childIds"].push_back("i" + std::to_string(i));
    list.push_back(ax("i" + std::to_string(i), "listitem", "item"));
    list.back()["parentId"] = "list";
  }
  json tree = page_ax_tree(list);
  ASSERT_EQ(tree["role"], "RootWebArea");
  ASSERT_EQ(tree["children"][0]["role"], "list");
  EXPECT_LE(tree["children"][0]["children"].size(), 5000u);
  // The lower bound leaves room for the root and the list to count towards the 5000 themselves,
  // without fixing exactly how many nodes are spent on them.
  EXPECT_GE(tree["children"][0]["children"].size(), 4990u);

  // Flattened nodes that each list the next one twice: 2^200 paths within the depth limit,
  // ended by the bound on nodes visited.
  json doubling = json::array();
  for (int i = 0; i < 200; ++i)
    doubling.push_back(ax(std::to_string(i), "generic", "",
                          {std::to_string(i + 1), std::to_string(i + 1)}));
  doubling.push_back(ax("200", "button", "end"));
  json result = page_ax_tree(doubling);
  // Node 0 is a nameless generic and yet the root, so it is written as RootWebArea. How many
  // copies of the button come out depends on where the visiting stops, so only their presence is
  // checked.
  EXPECT_EQ(result["role"], "RootWebArea");
  EXPECT_FALSE(result["children"].empty());
}

TEST(PageAxTree, CollapseWhitespace) {
  // The escapes are an em space (U+2003) and a no-break space (U+00A0) in UTF-8: Unicode spaces
  // collapse and trim like ASCII ones. The literal is split before "c" because "c" is a hex digit
  // and would be read as part of the \x83 escape.
  EXPECT_EQ(collapse_whitespace("  a \t b\n\xE2\x80\x83" "c\xC2\xA0"), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

// ---------------------------------------------------------------------------------------------
// URL resolution for navigate

TEST(ResolveUrl, AgainstTheCurrentPage) {
  struct Case {
    std::string base, input;
    std::expected<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"http://a.test/x/y", "/z", "http://a.test/z"},
      {"http://a.test/x/y", "z", "http://a.test/x/z"},
      {"http://a.test/x/y", "../z?q#f", "http://a.test/z?q#f"},
      {"http://a.test/x/y", "?q", "http://a.test/x/y?q"},
      {"http://a.test/x/y?q", "#f", "http://a.test/x/y?q#f"},
      {"http://a.test/x/y", "//b.test/p", "http://b.test/p"},
      {"http://a.test/x/y", "HTTPS://B.Test:443", "https://b.test/"},
      {"http://a.test/x/y", "http://b.test:8080/a/./b/../c", "http://b.test:8080/a/c"},
      {"http://a.test/", "http:other", "http://a.test/other"},
      {"http://a.test/", "a b<c>", "http://a.test/a%20b%3Cc%3E"},
      {"http://a.test/", "http://user:pw@b.test/", "http://user:pw@b.test/"},
      {"http://a.test/", "http://[::1]:81/", "http://[::1]:81/"},
      {"http://a.test/", "http://0x7f.1/", "http://127.0.0.1/"},
      {"http://a.test/", "http://b\xC3\xBC.test/", "http://xn--b-eha.test/"},
      {"about:blank", "/cart", std::unexpected("relative URL without a base")},
      {"", "cart", std::unexpected("relative URL without a base")},
      {"about:blank", "https://b.test", "https://b.test/"},
      {"http://a.test/", "http://", std::unexpected("empty host")},
      {"http://a.test/", "http://b.test:99999/", std::unexpected("invalid port number")},
      {"http://a.test/", "http://b.test:8x/", std::unexpected("invalid port number")},
      {"http://a.test/", "http://1.2.3.400/", std::unexpected("invalid IPv4 address")},
      {"http://a.test/", "http://[1::2::3]/", std::unexpected("invalid IPv6 address")},
      {"http://a.test/", "http://a<b/", std::unexpected("invalid domain character")},
      {"http://a.test/", "http://a\xEF\xBF\xBD.test/", std::unexpected("invalid international domain name")},
      {"http://a.test/", "file:///C:/x.html", "file:///C:/x.html"},
      {"http://a.test/", "mailto:me@a.test", "mailto:me@a.test"},
      {"http://a.test/", "data:text/plain,hi there", "data:text/plain,hi there"},
      // An empty host: a slash after it is a path of one empty segment, and nothing is none.
      {"", "fild:///", "fild:///"},
      {"fild:///1:/", "..", "fild:///"},
      {"", "fild://", "fild://"},
      {"", "fild://h", "fild://h"},
  };
  for (const auto& c : cases) {
    auto got = resolve_url(c.base, c.input);
    EXPECT_EQ(got, c.want) << c.base << " + " << c.input << " gave "
                           << (got ? *got : "error " + got.error());
  }
}

// ---------------------------------------------------------------------------------------------
// The desktop halves against a scripted worker

class ScriptedWorker : public DesktopOps {
 public:
  using Answer = OpResult<json>;
  // Requests in the order they came, each as its operation and fields. There is no lock, so read
  // or clear it only between calls to `block`, as the tests here do.
  std::vector<std::pair<std::string, json>> requests;
  std::function<Answer(const std::string&, const json&)> answer = [](auto&, auto&) -> Answer {
    return json(nullptr);
  };
  bool silent = false;

  // The arguments are taken by value so that they live in the coroutine's frame: with `silent` set
  // it suspends and uses them again afterwards. The request is recorded before that wait, so even
  // one that is given up on can be counted.
  asio::awaitable<OpResult<json>> request(std::string op, json fields) override {
    requests.emplace_back(op, fields);
    if (silent) co_await ql_core::sleep_for(1h);
    co_return answer(op, fields);
  }
};

// A found element as the worker reports it. The id has to be a number; FindAndWait shows a string
// being refused.
json element_record(bool visible) {
  return {{"id", 7},          {"role", "button"},  {"name", "OK"},  {"automationId", "ok"},
          {"className", "Button"}, {"visible", visible}, {"enabled", true},
          {"bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}, {"window", "Main"}};
}

class DesktopHalfTest : public ::testing::Test {
 protected:
  // The runtime is made here and not in a constructor because ASSERT_TRUE returns from the
  // function, which a constructor does not allow.
  void SetUp() override {
    auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }
  template <class T>
  T block(asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }
  // The order of these members matters. `surface_` is built from `worker_` and `run_`, so it must
  // follow them, and `runtime_` comes last so that it is destroyed first, while the objects its
  // coroutines use still exist.
  std::shared_ptr<ScriptedWorker> worker_ = std::make_shared<ScriptedWorker>();
  std::shared_ptr<RunControl> run_ = RunControl::create(ql_core::Duration{60, 0});
  Surface surface_{DesktopSurface{"notepad", worker_, run_}};
  std::unique_ptr<ql_core::Runtime> runtime_;
};

TEST_F(DesktopHalfTest, FindAndWait) {
  Selector by_name{Selector::Role{std::nullopt, "OK"}};
  worker_->answer = [](auto&, auto&) { return json(nullptr); };
  // A deadline of now keeps the test short: the worker is still asked once, as the single request
  // below shows, and then the wait fails. The unset role is left out of the query instead of being
  // sent as null.
  auto none = block(wait_for(Clock::now(), surface_, by_name, WaitState::Present));
  ASSERT_FALSE(none);
  // The message gives the time waited, which a loaded machine stretches past 0.0s.
  EXPECT_EQ(none.error().kind, OpErrorKind::Fail);
  EXPECT_THAT(none.error().message,
              MatchesRegex(R"(\{ name: "OK" \} did not become present within [0-9]+\.[0-9]s)"));
  ASSERT_EQ(worker_->requests.size(), 1u);
  EXPECT_EQ(worker_->requests[0].first, "find");
  EXPECT_EQ(worker_->requests[0].second, json::parse(R"({"query":{"name":"OK"}})"));

  worker_->answer = [](auto&, auto&) { return element_record(false); };
  // An element that is there but not visible satisfies Hidden, and the wait hands it back; the
  // same record fails Visible.
  auto hidden = block(wait_for(Clock::now(), surface_, by_name, WaitState::Hidden));
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_EQ(std::get<DesktopElement>(**hidden).id, 7u);
  auto invisible = block(wait_for(Clock::now(), surface_, by_name, WaitState::Visible));
  ASSERT_FALSE(invisible);
  EXPECT_THAT(invisible.error().message,
              MatchesRegex(R"(\{ name: "OK" \} did not become visible within [0-9]+\.[0-9]s)"));

  // A record that cannot be read is an Error, not a Fail: the kind tells a broken answer from a
  // condition that did not come true.
  worker_->answer = [](auto&, auto&) { return json{{"id", "seven"}}; };
  auto odd = block(wait_for(Clock::now(), surface_, by_name, WaitState::Present));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, OpErrorKind::Error);
  EXPECT_TRUE(odd.error().message.starts_with("desktop: unexpected answer: ")) << odd.error().message;

  worker_->answer = [](auto&, auto&) -> ScriptedWorker::Answer {
    return std::unexpected(OpError::fail("no such window"));
  };
  // The worker's own failure comes back unchanged, not reworded as a "did not become present"
  // message.
  auto failed = block(wait_for(Clock::now() + 10s, surface_, by_name, WaitState::Present));
  EXPECT_EQ(failed.error(), OpError::fail("no such window"));

  // Cleared so that the check for no requests proves the selector was refused before the worker
  // was asked.
  worker_->requests.clear();
  auto css = block(wait_for(Clock::now(), surface_, Selector{Selector::Css{"a"}}, WaitState::Present));
  ASSERT_FALSE(css);
  EXPECT_TRUE(css.error().message.ends_with(
      " is a browser selector; desktop journeys select by { role, name }, { text }, { automationId } or { ocr }"))
      << css.error().message;
  EXPECT_TRUE(worker_->requests.empty());

  // This must stay the last step, since `surface_` shares `run_` and an ended run fails the waits
  // after it. The worker would still answer "no such window", so the RunOver kind shows that the
  // end of the run takes precedence.
  run_->end(EndReason{"stopped", std::nullopt, false, ql_core::RunResult::Error});
  auto over = block(wait_for(Clock::now() + 10s, surface_, by_name, WaitState::Present));
  EXPECT_EQ(over.error().kind, OpErrorKind::RunOver);
}

TEST_F(DesktopHalfTest, DescribeScreenshotInfoTreeAndNavigate) {
  Selector sel{Selector::Role{"button", std::nullopt}};
  auto record = element_record(true);
  DesktopElement element{7, record};
  auto d = block(describe_element(surface_, element, sel));
  ASSERT_TRUE(d);
  // The comparison is of exact text, which works because json sorts its keys. "tag" comes from the
  // class name, and "text" falls back to the name while there is no value; the id and bounds are
  // not passed on.
  EXPECT_EQ(d->dump(), R"({"automationId":"ok","enabled":true,"name":"OK","role":"button","selector":{"role":"button"},"tag":"Button","text":"OK","value":null,"visible":true,"window":"Main"})");
  record["value"] = "typed";
  EXPECT_EQ(describe_desktop_element(DesktopElement{7, record}, sel)["text"], "typed");
  auto wrong = block(describe_element(surface_, PageElement{"obj", true}, sel));
  EXPECT_EQ(wrong.error(), OpError::error("element of another target"));

  worker_->answer = [](const std::string& op, const json&) -> ScriptedWorker::Answer {
    if (op == "screenshot")
      return json{{"data", "iVBORw=="}, {"media_type", "image/jpeg"}, {"width", 2}, {"height", 3}};
    if (op == "windows")
      return json::parse(R"([{"title":"Untitled","process_id":7,"process":"C:\\n.exe",
                              "bounds":{"x":0,"y":0,"width":10,"height":10}}])");
    if (op == "snapshot") return json{{"role", "application"}};
    return json(nullptr);
  };
  // A quality of 250 is capped at 100 before it reaches the worker. The base64 text in the answer
  // decodes to the four bytes expected below. For PNG the quality is sent as null, so the key is
  // present either way.
  auto shot = block(capture_screenshot(surface_, ImageFormat::jpeg(250)));
  ASSERT_TRUE(shot);
  EXPECT_EQ(worker_->requests.back().second, json::parse(R"({"jpeg_quality":100})"));
  EXPECT_EQ(shot->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  block(capture_screenshot(surface_, ImageFormat::png()));
  EXPECT_EQ(worker_->requests.back().second, json::parse(R"({"jpeg_quality":null})"));

  EXPECT_EQ(block(surface_info(surface_)), json::parse(R"({"app":"notepad","title":"Untitled"})"));
  EXPECT_EQ(*block(accessibility_tree(surface_)), json::parse(R"({"role":"application"})"));

  // Data that is not base64 fails the screenshot under its own prefix, whereas an empty window
  // list is no error: the title is just empty.
  worker_->answer = [](const std::string& op, const json&) -> ScriptedWorker::Answer {
    if (op == "screenshot") return json{{"data", "!!"}, {"media_type", "image/png"}, {"width", 1}, {"height", 1}};
    if (op == "windows") return json::array();
    return json{{"nothing", 1}};
  };
  auto bad = block(capture_screenshot(surface_, ImageFormat::png()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("screenshot: ")) << bad.error().message;
  EXPECT_EQ(block(surface_info(surface_)), json::parse(R"({"app":"notepad","title":""})"));
  worker_->answer = [](auto&, auto&) { return json::array(); };
  auto not_image = block(capture_screenshot(surface_, ImageFormat::png()));
  EXPECT_TRUE(not_image.error().message.starts_with("desktop: unexpected answer: "));

  // The count before and after shows that navigating a desktop surface is refused without asking
  // the worker.
  std::size_t before = worker_->requests.size();
  EXPECT_EQ(block(navigate(surface_, "https://a.test/")).error(),
            OpError::error("app.navigate is for browser journeys"));
  EXPECT_EQ(worker_->requests.size(), before);

  auto start = Clock::now();
  EXPECT_TRUE(block(settle(surface_)));
  // Only a lower bound is checked, as a loaded machine can stretch the pause.
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST_F(DesktopHalfTest, CloseGivesUpOnASilentWorker) {
  worker_->silent = true;
  auto start = Clock::now();
  block(close_surface(surface_));
  auto took = Clock::now() - start;
  // The worker would stay silent for an hour. The lower bound shows that closing gives it a real
  // chance to answer, the upper one that closing does not hang; the gap allows for a slow machine.
  // The single request shows that "close" is not sent again. This test therefore takes at least
  // nine seconds of real time.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
  ASSERT_EQ(worker_->requests.size(), 1u);
  EXPECT_EQ(worker_->requests[0].first, "close");
}

}  // namespace
