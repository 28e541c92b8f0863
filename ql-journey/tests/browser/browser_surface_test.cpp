// The page operations and the surface layer on the real browser, headless, on loopback pages:
// element queries, input read back in the page, descriptions, screenshots, navigation, the
// waits, the page's tree and closing.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "real_browser.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"
#include "ql_journey/surface.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using nlohmann::json;

class BrowserSurfaceTest : public ql_test::RealBrowserSuite {
 public:
  // A page on a.test (and whatever else is allowed), showing `path`.
  Surface open(const std::string& path, std::vector<std::string> allow = {}) {
    allow.push_back("a.test");
    auto p = block(open_page(*browser_, Viewport{1024, 700}, allow, run_));
    EXPECT_TRUE(p) << p.error().message;
    if (!p) throw std::runtime_error("page did not open");
    auto ops = std::make_shared<BrowserPage>(*p);
    pages_.push_back(ops);
    Surface s{PageSurface{ops}};
    if (!path.empty()) {
      auto r = block(navigate(s, url("a.test", path)));
      EXPECT_TRUE(r) << r.error().message;
    }
    return s;
  }

  static const Page& page_of(const Surface& s) {
    return static_cast<BrowserPage*>(s.page())->page();
  }

  OpResult<std::optional<PageElement>> query(const Surface& s, Selector selector) {
    return block(s.page()->query_element(selector));
  }

  // The id attribute of a found element (of its parent element for other nodes).
  std::string id_of(const Surface& s, const PageElement& e) {
    auto v = block(s.page()->call_function_on(
        e, "function () { return (this.nodeType === 1 ? this : this.parentElement).id; }", {}));
    return v && v->is_string() ? v->get<std::string>() : "?";
  }

  // The found element's id and visibility, or "none" / the error's message.
  std::string found(const Surface& s, Selector selector) {
    auto r = query(s, std::move(selector));
    if (!r) return r.error().message;
    if (!*r) return "none";
    return id_of(s, **r) + ((*r)->visible ? "" : " (hidden)");
  }

  json eval(const Surface& s, const std::string& expression) {
    auto v = block(s.page()->evaluate(expression));
    return v ? *v : json("error: " + v.error().message);
  }

  void TearDown() override {
    for (auto& p : pages_) block(p->close());
  }

  std::shared_ptr<RunControl> run_ = RunControl::create(ql_core::Duration{120, 0});
  std::vector<std::shared_ptr<BrowserPage>> pages_;
};

Selector css(std::string s) {
  return Selector{Selector::Css{std::move(s)}};
}
Selector text(std::string s) {
  return Selector{Selector::Text{std::move(s)}};
}
Selector role(std::optional<std::string> r, std::optional<std::string> n) {
  return Selector{Selector::Role{std::move(r), std::move(n)}};
}

const char* kQueryPage = R"(<!doctype html><title>Query</title><body>
<div id="h1" class="item" style="display:none">first</div>
<div id="v1" class="item">second</div>
<span id="ah1" class="allhidden" style="display:none">a</span>
<span id="ah2" class="allhidden" style="visibility:hidden">b</span>
<p id="tp">para <b id="bold">Bold Words</b></p>
<form id="f"><button id="buy" type="button">Buy   now</button></form>
<div class="dup" id="light-dup">light</div>
<div id="host"></div>
<a id="l1" href="/cart">Go to cart</a> <a id="l2" href="/list">Cart list</a>
<button id="google" type="button">Log in with Google</button> <button id="login" type="button">Log In</button>
<script>var hidden = "Buy now";</script>
<script>
  const outer = document.getElementById('host').attachShadow({mode: 'open'});
  outer.innerHTML = '<div class="dup" id="shadow-dup">s</div><div id="mid"></div>';
  const inner = outer.getElementById('mid').attachShadow({mode: 'open'});
  inner.innerHTML = '<span id="deep">deep</span>';
</script></body>)";

TEST_F(BrowserSurfaceTest, EngineSelectors) {
  server_->route("/query", kQueryPage);
  auto s = open("/query");
  struct Case {
    Selector selector;
    std::string want;
  };
  const std::vector<Case> cases = {
      {css(".item"), "v1"},                                // visible beats an earlier hidden one
      {css(".allhidden"), "ah1 (hidden)"},                 // none visible: the first
      {css("#nothing"), "none"},
      {Selector{Selector::XPath{"//p[@id='tp']/text()"}}, "tp"},  // a text node: its parent
      {Selector{Selector::XPath{"//b"}}, "bold"},
      {Selector{Selector::Pierce{"#deep"}}, "deep"},       // nested shadow roots
      {Selector{Selector::Pierce{".dup"}}, "light-dup"},   // the light DOM first
      {css("#deep"), "none"},
      {text("Buy \n now"), "buy"},                         // white space runs; the deepest
      {text("bold wor"), "bold"},                          // contained, lower case, deepest
      {text("Log in"), "login"},                           // the same text in another case first
      {text("no such words"), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(s, c.selector), c.want) << ql_core::selector_text(c.selector);

  auto bad = query(s, css("[["));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OpErrorKind::Error);
  EXPECT_TRUE(bad.error().message.starts_with("invalid selector { css: \"[[\" }: SyntaxError: "))
      << bad.error().message;
  auto bad_xpath = query(s, Selector{Selector::XPath{"//*["}});
  ASSERT_FALSE(bad_xpath);
  EXPECT_TRUE(bad_xpath.error().message.starts_with("invalid selector { xpath: \"//*[\" }: "))
      << bad_xpath.error().message;
  Selector desktop{Selector::Query{.automation_id = "ok"}};
  EXPECT_EQ(query(s, desktop).error(),
            OpError::error("{ automationId: \"ok\" } is a desktop selector"));
}

TEST_F(BrowserSurfaceTest, RoleAndNameSelectors) {
  server_->route("/query", kQueryPage);
  auto s = open("/query");
  EXPECT_EQ(found(s, role("link", "Cart list")), "l2");  // exact before contained
  EXPECT_EQ(found(s, role("link", "CART")), "l1");       // contained, in tree order
  EXPECT_EQ(found(s, role("button", "Log in")), "login");  // the same name in another case first
  EXPECT_EQ(found(s, role("button", "Buy now")), "buy");
  EXPECT_EQ(found(s, role(std::nullopt, "Bold Words")), "bold");  // the full tree
  EXPECT_EQ(found(s, role("link", "no such link")), "none");
  EXPECT_EQ(found(s, role("button", std::nullopt)), "buy");

  // Fifty candidates that are not visible come first: the bound stops before the visible one.
  std::string page = "<!doctype html><body>";
  for (int i = 0; i < 50; ++i)
    page += "<button id=\"z" + std::to_string(i) +
            "\" style=\"width:0;height:0;padding:0;border:0;overflow:hidden\">Go</button>";
  page += "<button id=\"shown\">Go</button></body>";
  server_->route("/fifty", page);
  auto t = open("/fifty");
  EXPECT_EQ(found(t, role("button", "Go")), "z0 (hidden)");
  EXPECT_EQ(found(t, css("button")), "shown");
}

const char* kInputPage = R"(<!doctype html><body style="margin:0">
<button id="b" style="position:absolute;left:100px;top:100px;width:100px;height:40px">B</button>
<form id="f" action="/submitted" style="position:absolute;top:200px"><input id="t" name="t"></form>
<textarea id="ta" style="position:absolute;top:300px"></textarea>
<div id="drag" style="position:absolute;left:400px;top:400px;width:300px;height:200px"></div>
<script>
  window.log = [];
  const note = (e) => log.push({type: e.type, trusted: e.isTrusted, detail: e.detail,
                                 key: e.key, code: e.code, x: e.clientX, y: e.clientY,
                                 buttons: e.buttons, ctrl: e.ctrlKey});
  for (const t of ['click', 'dblclick']) document.getElementById('b').addEventListener(t, note);
  let down = false;
  const drag = document.getElementById('drag');
  drag.addEventListener('mousedown', (e) => { down = true; note(e); });
  drag.addEventListener('mouseup', (e) => { down = false; note(e); });
  drag.addEventListener('mousemove', (e) => { if (down) note(e); });
  document.addEventListener('keydown', note);
</script></body>)";

TEST_F(BrowserSurfaceTest, MouseInput) {
  server_->route("/input", kInputPage);
  auto s = open("/input");
  auto* page = s.page();
  auto button = query(s, css("#b"));
  ASSERT_TRUE(button && *button);
  auto centre = block(page->element_center(**button));
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, (Point{150, 120}));

  ASSERT_TRUE(block(page->click_at(centre->x, centre->y, 2)));
  ASSERT_TRUE(block(page->click_at(centre->x, centre->y, 3)));
  EXPECT_EQ(eval(s, "JSON.stringify(log.map(e => [e.type, e.trusted, e.detail]))"),
            json(R"([["click",true,1],["click",true,2],["dblclick",true,2],)"
                 R"(["click",true,1],["click",true,2],["dblclick",true,2],["click",true,3]])"));

  eval(s, "log = []");
  ASSERT_TRUE(block(page->drag_mouse(Point{410, 410}, Point{610, 510})));
  auto drag = eval(s, "JSON.stringify(log.map(e => [e.type, e.x, e.y]))");
  auto events = json::parse(drag.get<std::string>());
  ASSERT_GE(events.size(), 3u) << drag;
  EXPECT_EQ(events.front(), json::parse(R"(["mousedown",410,410])"));
  EXPECT_EQ(events[1], json::parse(R"(["mousemove",430,420])"));
  EXPECT_EQ(events.back(), json::parse(R"(["mouseup",610,510])"));

  // An element without a box cannot be clicked.
  eval(s, "document.getElementById('b').style.display = 'none'");
  EXPECT_EQ(block(page->element_center(**button)).error(), OpError::fail("the element is not visible"));
}

// A cover over the button, gone a moment after the load; a link that leaves on its press.
const char* kClickPage = R"html(<!doctype html><body style="margin:0">
<button id="b" style="position:absolute;left:100px;top:100px;width:100px;height:40px">B</button>
<div id="cover" style="position:fixed;inset:0;background:rgba(0,0,0,0.2)"></div>
<a id="away" href="/left" onmousedown="location.href = '/left'"
   style="position:absolute;left:100px;top:300px">away</a>
<script>
  window.presses = [];
  document.addEventListener('mousedown', (e) => presses.push(e.target.id));
  window.uncover = (ms) => setTimeout(() => document.getElementById('cover').remove(), ms);
</script></body>)html";

// The click waits for its point to hit the element, and tells a press the page never got from
// one that arrived, also when the press took the page away.
TEST_F(BrowserSurfaceTest, AClickReachesItsElementOrFails) {
  server_->route("/click", kClickPage);
  server_->route("/left", "<title>left</title>");
  auto element = [&](const Surface& s, const char* id) {
    auto e = query(s, css(id));
    if (!e || !*e) throw std::runtime_error(std::string("no ") + id);
    return **e;
  };
  auto outcome = [](const OpStatus& r) {
    if (r) return std::string("done");
    return std::string(r.error().kind == OpErrorKind::Fail ? "fail: " : "error: ") + r.error().message;
  };
  {
    // Covered for good: nothing is pressed, and the failure names the cover.
    auto s = open("/click");
    EXPECT_EQ(outcome(block(s.page()->click_element(element(s, "#b"), 1, Clock::now() + 500ms))),
              "fail: the element is covered by another element (div#cover)");
    EXPECT_EQ(eval(s, "presses.join()"), json(""));
    // Uncovered while the click waits: the button gets it, the cover nothing.
    eval(s, "uncover(400), 1");
    ASSERT_TRUE(block(s.page()->click_element(element(s, "#b"), 1, Clock::now() + 20s)));
    EXPECT_EQ(eval(s, "presses.join()"), json("b"));
  }
  {
    // A browser that drops the input: said so, not reported done.
    auto s = open("/click");
    eval(s, "document.getElementById('cover').remove(), 1");
    ASSERT_TRUE(block(s.page()->page_command("Input.setIgnoreInputEvents", json{{"ignore", true}})));
    EXPECT_EQ(outcome(block(s.page()->click_element(element(s, "#b"), 1, Clock::now() + 20s))),
              "error: the click did not reach the element");
    ASSERT_TRUE(block(s.page()->page_command("Input.setIgnoreInputEvents", json{{"ignore", false}})));
    EXPECT_EQ(eval(s, "presses.join()"), json(""));
    // A press that takes the page away has arrived, though nothing in the page can say so.
    ASSERT_TRUE(block(s.page()->click_element(element(s, "#away"), 1, Clock::now() + 20s)));
    EXPECT_TRUE(eventually([&] { return eval(s, "document.title") == json("left"); }));
  }
}

TEST_F(BrowserSurfaceTest, KeyboardInput) {
  server_->route("/input", kInputPage);
  server_->route("/submitted", "<p>submitted</p>");
  auto s = open("/input");
  auto* page = s.page();
  auto field = query(s, css("#t"));
  ASSERT_TRUE(field && *field);
  auto centre = block(page->element_center(**field));
  ASSERT_TRUE(block(page->click_at(centre->x, centre->y, 1)));
  ASSERT_TRUE(block(page->insert_text("hello")));
  ASSERT_TRUE(block(page->send_key_chord(*parse_key("Control+a"))));
  EXPECT_EQ(eval(s, "[t.selectionStart, t.selectionEnd, t.value].join()"), json("0,5,hello"));
  EXPECT_EQ(eval(s, "JSON.stringify(log.filter(e => e.type == 'keydown').map(e => [e.key, e.code, e.ctrl, e.trusted]))"),
            json(R"([["a","KeyA",true,true]])"));

  auto area = query(s, css("#ta"));
  auto area_centre = block(page->element_center(**area));
  ASSERT_TRUE(block(page->click_at(area_centre->x, area_centre->y, 1)));
  ASSERT_TRUE(block(page->insert_text("a\nb")));
  EXPECT_EQ(eval(s, "document.getElementById('ta').value"), json("a\nb"));
  EXPECT_EQ(eval(s, "log.filter(e => e.type == 'keydown').length"), json(1));  // no key events

  // Enter in the form's field submits it. Looking for the new page while the old one is torn
  // down may meet a context that has gone: the look waits for the load instead.
  ASSERT_TRUE(block(page->click_at(centre->x, centre->y, 1)));
  auto& loads = page_of(s).state->loads;
  const auto before = loads.value();
  ASSERT_TRUE(block(page->send_key_chord(*parse_key("Enter"))));
  ASSERT_TRUE(block(ql_core::with_timeout(loads.changed(before), 20s)));
  auto landed = block(wait_for(Clock::now() + 20s, s, text("submitted"), WaitState::Visible));
  ASSERT_TRUE(landed) << landed.error().message;
  EXPECT_EQ(block(page->page_url()).value(), url("a.test", "/submitted?t=hello"));
}

TEST_F(BrowserSurfaceTest, Descriptions) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "word \t\n ";
  server_->route("/describe", "<!doctype html><title>D</title><body>"
                              "<p id=\"long\">" + long_text + "</p>"
                              "<button id=\"later\" style=\"display:none\">Later</button>"
                              "<span id=\"plain\">plain text</span></body>");
  auto s = open("/describe");
  auto p = query(s, css("#long"));
  ASSERT_TRUE(p && *p);
  auto d = block(describe_element(s, **p, css("#long")));
  ASSERT_TRUE(d) << d.error().message;
  std::string want_text;
  while (want_text.size() < 200) want_text += "word ";
  want_text.resize(200);
  EXPECT_EQ((*d)["text"], want_text);
  EXPECT_EQ((*d)["tag"], "p");
  EXPECT_EQ((*d)["role"], "paragraph");
  EXPECT_EQ((*d)["selector"], json::parse(R"({"css":"#long"})"));
  EXPECT_EQ((*d)["visible"], true);

  auto later = query(s, css("#later"));
  ASSERT_TRUE(later && *later);
  EXPECT_FALSE((*later)->visible);
  eval(s, "document.getElementById('later').style.display = 'block'");
  auto dl = block(describe_element(s, **later, css("#later")));
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->dump(), R"({"name":"Later","role":"button","selector":{"css":"#later"},"tag":"button","text":"Later","visible":false})");

  // A text node is described through its parent element.
  auto node = block(s.page()->page_command(
      "Runtime.evaluate", json{{"expression", "document.getElementById('plain').firstChild"}}));
  ASSERT_TRUE(node);
  PageElement text_node{(*node)["result"]["objectId"].get<std::string>(), true};
  auto dt = block(describe_element(s, text_node, text("plain text")));
  ASSERT_TRUE(dt);
  EXPECT_EQ((*dt)["tag"], "span");
  EXPECT_EQ((*dt)["text"], "plain text");

  DesktopElement other{1, json::object()};
  EXPECT_EQ(block(describe_element(s, other, css("x"))).error(),
            OpError::error("element of another target"));
}

// Width and height of a PNG (its header) or a JPEG (its first frame marker).
std::pair<std::uint32_t, std::uint32_t> image_size(const std::vector<std::uint8_t>& b) {
  auto be = [&](std::size_t i, int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | b[i + k];
    return v;
  };
  if (b.size() > 24 && b[0] == 0x89 && b[1] == 'P') return {be(16, 4), be(20, 4)};
  for (std::size_t i = 2; i + 9 < b.size();) {
    if (b[i] != 0xFF) return {0, 0};
    std::uint8_t marker = b[i + 1];
    if (marker >= 0xC0 && marker <= 0xC2) return {be(i + 7, 2), be(i + 5, 2)};
    i += 2 + be(i + 2, 2);
  }
  return {0, 0};
}

TEST_F(BrowserSurfaceTest, Screenshots) {
  server_->route("/shot", "<!doctype html><body style=\"background:#c33\">shot</body>");
  auto s = open("/shot");
  auto png = block(capture_screenshot(s, ImageFormat::png()));
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->media_type, "image/png");
  EXPECT_EQ(image_size(png->bytes), (std::pair<std::uint32_t, std::uint32_t>{1024, 700}));
  auto jpeg = block(capture_screenshot(s, ImageFormat::jpeg(60)));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->media_type, "image/jpeg");
  ASSERT_GT(jpeg->bytes.size(), 3u);
  EXPECT_EQ(jpeg->bytes[0], 0xFF);
  EXPECT_EQ(jpeg->bytes[1], 0xD8);
  EXPECT_EQ(image_size(jpeg->bytes), (std::pair<std::uint32_t, std::uint32_t>{1024, 700}));
}

TEST_F(BrowserSurfaceTest, Navigation) {
  server_->route("/shop/list", "<title>List</title><p>list</p>");
  server_->route("/shop/item", "<title>Item</title><p>item</p>");
  server_->route("/home", "<title>Home</title><p>home</p>");
  server_->route("/shop/moved", "<title>Moved</title><script>history.pushState(null, '', 'deep/here')</script>");
  server_->route("/shop/deep/item", "<title>Deep</title><p>deep</p>");
  auto s = open("", {"nowhere.test"});
  // From about:blank a relative URL has no base.
  EXPECT_EQ(block(navigate(s, "/home")).error(),
            OpError::error("invalid URL /home: relative URL without a base"));
  ASSERT_TRUE(block(navigate(s, url("a.test", "/shop/list"))));
  ASSERT_TRUE(block(navigate(s, "item")));
  EXPECT_EQ(block(surface_info(s)), (json{{"title", "Item"}, {"url", url("a.test", "/shop/item")}}));
  ASSERT_TRUE(block(navigate(s, "/home")));
  EXPECT_EQ(block(s.page()->page_url()).value(), url("a.test", "/home"));
  // Within the document: no load to wait for, and none left pending once the page has settled
  // (the browser may still tell of a start and a stop of loading for it after the answer).
  ASSERT_TRUE(block(navigate(s, "#part")));
  EXPECT_TRUE(block(settle(s)));
  EXPECT_FALSE(page_of(s).state->loading.load());
  // Against where the page's own script took it within its document.
  ASSERT_TRUE(block(navigate(s, "/shop/moved")));
  ASSERT_TRUE(block(navigate(s, "item")));
  EXPECT_EQ(block(s.page()->page_url()).value(), url("a.test", "/shop/deep/item"));

  // Sites that cannot be reached, named as the browser names them without a proxy, in the
  // failure and on the page the browser shows for it: a port where nothing listens, one sent
  // there by a redirect, a name without an address, a server that resets its connections, one
  // that resets its connection halfway through the page (which never loads).
  ql_test::RefusingPort refusing;
  ql_test::ResettingPort resetting;
  const std::string refused = "http://a.test:" + std::to_string(refusing.port());
  server_->route("/moved", ql_test::HttpResponse{302, "text/plain", "", {{"Location", refused + "/y"}}});
  server_->handle("/halfway", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply r;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = "<!doctype html><title>Halfway</title><p id=top>top</p>" + std::string(8192, 'x');
    r.mode = ql_test::Reply::Mode::ResetBody;
    return r;
  });
  const struct {
    std::string url;
    std::string error;
  } unreachable[] = {
      {refused + "/x", "net::ERR_CONNECTION_REFUSED"},
      {url("a.test", "/moved"), "net::ERR_CONNECTION_REFUSED"},
      {url("nowhere.test", "/x"), "net::ERR_NAME_NOT_RESOLVED"},
      {"http://a.test:" + std::to_string(resetting.port()) + "/x", "net::ERR_CONNECTION_RESET"},
      {url("a.test", "/halfway"), "net::ERR_CONNECTION_RESET"},
  };
  for (const auto& u : unreachable) {
    auto failed = block(ql_core::with_timeout(navigate(s, u.url), 30s));
    ASSERT_TRUE(failed) << u.url << " did not end";
    ASSERT_FALSE(*failed) << u.url;
    EXPECT_EQ(failed->error().kind, OpErrorKind::Fail);
    EXPECT_EQ(failed->error().message, "navigation to " + u.url + " failed: " + u.error);
    if (u.url.ends_with("/halfway")) continue;  // the page shows what came of it
    std::string shown;
    EXPECT_TRUE(eventually([&] {
      shown = block(accessibility_tree(s)).value_or(json()).dump();
      return shown.find("ERR_") != std::string::npos;
    })) << u.url << ": " << shown;
    EXPECT_NE(shown.find(u.error.substr(5)), std::string::npos) << u.url << ": " << shown;
  }

  // A site the guard connects before the browser asks for it gets one connection, which the
  // browser's request takes.
  ql_test::HttpServer fresh;
  fresh.route("/one", "<title>One</title><p>one</p>");
  ASSERT_TRUE(block(navigate(s, fresh.origin("a.test") + "/one")));
  EXPECT_EQ(fresh.connections(), 1u);

  // A host outside the list: nothing is sent, the run ends.
  auto before = server_->count("/secret");
  auto outside = block(navigate(s, url("evil.test", "/secret")));
  EXPECT_EQ(outside.error().kind, OpErrorKind::RunOver);
  EXPECT_EQ(run_->end_reason()->message, "host guard: navigation to evil.test is outside allowHosts");
  EXPECT_EQ(run_->end_reason()->result, ql_core::RunResult::Error);
  EXPECT_EQ(server_->count("/secret"), before);
}

TEST_F(BrowserSurfaceTest, Waiting) {
  server_->route("/wait", R"(<!doctype html><body><div id="gone" style="display:none">x</div>
<script>setTimeout(() => { const d = document.createElement('p'); d.id = 'late';
d.textContent = 'late'; document.body.appendChild(d); }, 300);</script></body>)");
  auto s = open("/wait");
  auto late = block(wait_for(Clock::now() + 20s, s, css("#late"), WaitState::Visible));
  ASSERT_TRUE(late && *late) << (late ? "none" : late.error().message);
  EXPECT_TRUE(std::get<PageElement>(**late).visible);

  auto attached = block(wait_for(Clock::now() + 5s, s, css("#gone"), WaitState::Attached));
  ASSERT_TRUE(attached && *attached);
  EXPECT_FALSE(std::get<PageElement>(**attached).visible);
  auto hidden = block(wait_for(Clock::now() + 5s, s, css("#gone"), WaitState::Hidden));
  ASSERT_TRUE(hidden && *hidden);
  auto nothing = block(wait_for(Clock::now() + 5s, s, css("#never"), WaitState::Hidden));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  struct Case {
    Selector selector;
    WaitState state;
    std::string word;
  };
  // The time told is the time waited, which depends on the machine's load: none is told
  // before the deadline, and no more than the call took.
  const auto waited = [](const OpError& e) {
    std::smatch m;
    static const std::regex within(R"( within (\d+\.\d)s$)");
    return std::regex_search(e.message, m, within) ? std::stod(m[1]) : -1.0;
  };
  for (const auto& c : std::vector<Case>{{css("#never"), WaitState::Visible, "visible"},
                                          {css("#never"), WaitState::Attached, "attached"},
                                          {css("#late"), WaitState::Hidden, "hidden"}}) {
    auto r = block(wait_for(Clock::now() - 1s, s, c.selector, c.state));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OpErrorKind::Fail);
    EXPECT_TRUE(r.error().message.starts_with(ql_core::selector_text(c.selector) + " did not become " + c.word +
                                              " within "))
        << r.error().message;
    EXPECT_GE(waited(r.error()), 0.0) << r.error().message;
  }
  const auto asked = Clock::now();
  auto timed = block(wait_for(asked + 300ms, s, css("#never"), WaitState::Visible));
  const std::chrono::duration<double> took = Clock::now() - asked;
  ASSERT_FALSE(timed);
  EXPECT_GE(took.count(), 0.3);
  EXPECT_GE(waited(timed.error()), 0.0) << timed.error().message;
  EXPECT_LE(waited(timed.error()), took.count() + 0.05) << timed.error().message;

  Selector desktop{Selector::Query{.window = "w"}};
  EXPECT_EQ(block(wait_for(Clock::now() + 5s, s, desktop, WaitState::Visible)).error(),
            OpError::error("{ window: \"w\" } is a desktop selector; browser journeys select by "
                           "{ role, name }, { text } or CSS"));
  auto invalid = block(wait_for(Clock::now() + 20s, s, css("[["), WaitState::Visible));
  EXPECT_TRUE(invalid.error().message.starts_with("invalid selector"));

  run_->end(EndReason{"done", std::nullopt, false, ql_core::RunResult::Passed});
  EXPECT_EQ(block(wait_for(Clock::now() + 20s, s, css("#never"), WaitState::Visible)).error().kind,
            OpErrorKind::RunOver);
}

// A page frozen in a script answers no look-up: the wait ends at its deadline all the same,
// for engine and role selectors alike, and for a deadline already past, saying that the
// look-up did not finish (not that the element did not show).
TEST_F(BrowserSurfaceTest, AFrozenPageHoldsAWaitNoLongerThanItsDeadline) {
  server_->route("/frozen", "<p id='here'>here</p><button>Go</button>");
  auto s = open("/frozen");
  eval(s, "setTimeout(() => { for (;;) {} }, 0), 1");
  for (const auto& [selector, deadline] : std::vector<std::pair<Selector, Instant>>{
           {css("#here"), Clock::now() + 1s},
           {role("button", "Go"), Clock::now() + 1s},
           {css("#here"), Clock::now() - 1s}}) {
    auto r = block(ql_core::with_timeout(wait_for(deadline, s, selector, WaitState::Visible), 20s));
    ASSERT_TRUE(r) << "the wait for " << ql_core::selector_text(selector) << " outlived its deadline";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, OpErrorKind::Fail);
    EXPECT_TRUE(r->error().message.starts_with("the look-up of " + ql_core::selector_text(selector) +
                                                " did not finish within "))
        << r->error().message;
  }
}

TEST_F(BrowserSurfaceTest, InfoTreeAndClose) {
  server_->route("/tree", "<!doctype html><title>Shop</title><body><main>"
                          "<h1>Welcome</h1><button>Buy</button>"
                          "<a href=\"/cart\">Cart</a><input type=\"checkbox\" checked "
                          "aria-label=\"Gift\"></main></body>");
  auto s = open("/tree");
  EXPECT_EQ(block(surface_info(s)), (json{{"title", "Shop"}, {"url", url("a.test", "/tree")}}));
  auto tree = block(accessibility_tree(s));
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ((*tree)["role"], "RootWebArea");
  EXPECT_EQ((*tree)["name"], "Shop");
  std::string dump = tree->dump();
  for (const char* part : {R"({"level":1,"name":"Welcome","role":"heading"})",
                           R"({"name":"Buy","role":"button"})",
                           R"("name":"Cart","role":"link","url":")",
                           R"({"checked":"true","name":"Gift","role":"checkbox"})"})
    EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;

  Page page = page_of(s);
  auto context = page.browser_context_id;
  block(close_surface(s));
  pages_.clear();
  auto targets = block(send_cdp_command(page.connection, std::nullopt, "Target.getTargets",
                                        json::object()));
  ASSERT_TRUE(targets);
  for (const auto& t : (*targets)["targetInfos"])
    EXPECT_NE(t.value("browserContextId", ""), context) << t.dump();
  // The closed page's title read fails: null title, empty URL.
  EXPECT_EQ(block(page_surface_info(page)), (json{{"title", nullptr}, {"url", ""}}));
}

}  // namespace
