// Pointer input, descriptions, screenshots, navigation and the load waits of a page; and the
// page as the surface operations see it.
#include <chrono>

#include <fmt/format.h>

#include "ql_core/base64.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"
#include "ql_journey/script/api.h"

namespace ql_journey {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDescribeScript = R"js(function () {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (!e) return { tag: '', text: '' };
  let t = e.innerText;
  if (!t) t = e.textContent || '';
  return { tag: e.tagName.toLowerCase(), text: t.replace(/\s+/g, ' ').trim().slice(0, 200) };
})js";

const json* at_pointer(const json& v, const char* pointer) {
  json::json_pointer p(pointer);
  return v.contains(p) ? &v.at(p) : nullptr;
}

json object_param(const PageElement& element) {
  json p = json::object();
  p["objectId"] = element.object_id;
  return p;
}

}  // namespace

std::optional<Point> first_quad_center(const json& answer) {
  const json* quads = answer.is_object() ? at_pointer(answer, "/quads") : nullptr;
  if (!quads || !quads->is_array()) return std::nullopt;
  for (const auto& quad : *quads) {
    if (!quad.is_array() || quad.size() != 8) continue;
    double v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = quad[i].is_number() ? quad[i].get<double>() : 0.0;
    return Point{(v[0] + v[2] + v[4] + v[6]) / 4, (v[1] + v[3] + v[5] + v[7]) / 4};
  }
  return std::nullopt;
}

asio::awaitable<OpResult<Point>> element_center(const Page& page, const PageElement& element) {
  // A failed scroll is no error: the quads decide.
  co_await page_command(page, "DOM.scrollIntoViewIfNeeded", object_param(element));
  auto quads = co_await page_command(page, "DOM.getContentQuads", object_param(element));
  if (quads) {
    if (auto centre = first_quad_center(*quads)) co_return *centre;
  }
  co_return op_fail("the element is not visible");
}

namespace {

json mouse_event(std::string type, double x, double y, std::uint32_t click_count) {
  json params = json::object();
  bool move = type == "mouseMoved";
  params["type"] = std::move(type);
  params["x"] = x;
  params["y"] = y;
  params["button"] = move ? "none" : "left";
  if (!move) params["clickCount"] = click_count;
  return params;
}

using Commands = std::vector<std::pair<std::string, json>>;

// Move, then a press and a release per click (count 0 is one click).
Commands click_events(double x, double y, std::uint32_t count) {
  Commands events;
  events.emplace_back("Input.dispatchMouseEvent", mouse_event("mouseMoved", x, y, 0));
  std::uint32_t n = count == 0 ? 1 : count;
  for (std::uint32_t i = 1; i <= n; ++i) {
    events.emplace_back("Input.dispatchMouseEvent", mouse_event("mousePressed", x, y, i));
    events.emplace_back("Input.dispatchMouseEvent", mouse_event("mouseReleased", x, y, i));
  }
  return events;
}

}  // namespace

asio::awaitable<OpStatus> dispatch_mouse_event(const Page& page, std::string type, double x,
                                               double y, std::uint32_t click_count) {
  Commands event;  // g++ 12 cannot take a braced list as a coroutine's argument
  event.emplace_back("Input.dispatchMouseEvent", mouse_event(std::move(type), x, y, click_count));
  auto r = co_await drawn_page_commands(page, std::move(event));
  if (!r) co_return std::unexpected(r.error());
  co_return OpStatus{};
}

asio::awaitable<OpStatus> click_at(const Page& page, double x, double y, std::uint32_t count) {
  // Sent at once: the page waits for a frame before it answers a lone move, and the press
  // that follows it in the queue lets the move through at once.
  auto r = co_await drawn_page_commands(page, click_events(x, y, count));
  if (!r) co_return std::unexpected(r.error());
  co_return OpStatus{};
}

namespace {

// Run on the element with the point its click aims at. After one drawn frame (or a short wait
// where no frame comes, as behind another page) the box must be where it was and the point
// must hit the element or something inside it. Then a one-shot watch for the press is set in
// the element's window and answered as an object; else a word: "detached", "moving",
// "outside", or "covered" and what covers it.
constexpr std::string_view kAimScript = R"js(async function (x, y) {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (!e || !e.isConnected) return 'detached';
  const win = e.ownerDocument.defaultView;
  const box = () => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(); };
  const before = box();
  await new Promise((done) => {
    win.requestAnimationFrame(() => win.requestAnimationFrame(done));
    win.setTimeout(done, 100);
  });
  if (!e.isConnected) return 'detached';
  if (box() !== before) return 'moving';
  const name = (n) => {
    const classes = typeof n.className === 'string' ? n.className.trim().split(/\s+/).filter(Boolean) : [];
    const text = n.localName + (n.id ? '#' + n.id : '') + classes.slice(0, 3).map((c) => '.' + c).join('');
    return text.slice(0, 100);
  };
  let hit = e.ownerDocument.elementFromPoint(x, y);
  while (hit && hit.shadowRoot) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  if (!hit) return 'outside';
  const within = (n, of) => {
    for (; n; n = n.parentNode || n.host) if (n === of) return true;
    return false;
  };
  let aim = e;
  if (!within(hit, e)) {
    // An element that takes no pointer events passes the click on to what lies under it.
    if (win.getComputedStyle(e).pointerEvents === 'none' && within(e, hit)) aim = hit;
    else return 'covered ' + name(hit);
  }
  const seen = { down: false, other: '', unverified: false };
  let on = win, inFrame = false;
  if (['iframe', 'frame', 'object', 'embed'].includes(hit.localName)) {
    // The press goes into the frame's own document: watched there when it is of this origin.
    inFrame = true;
    try {
      on = hit.contentWindow;
      on.addEventListener('mousedown', () => {}, true);
    } catch (_) {
      on = null;
    }
    if (!on) seen.unverified = true;
  }
  const press = (event) => {
    if (seen.down || seen.other) return;
    const path = event.composedPath();
    if (inFrame || path.includes(aim)) seen.down = true;
    else seen.other = name(path[0] && path[0].localName ? path[0] : aim);
  };
  const types = ['pointerdown', 'mousedown'];
  if (on) for (const t of types) on.addEventListener(t, press, true);
  seen.stop = () => { if (on) for (const t of types) on.removeEventListener(t, press, true); };
  return seen;
})js";

// Run on the watch after the press was sent: "down", "other" and what got it, "none", or
// "unverified" (a frame of another origin, which this page cannot watch).
constexpr std::string_view kPressSeenScript = R"js(async function () {
  if (!this.down && !this.other && !this.unverified)
    await new Promise((done) => setTimeout(done, 50));
  this.stop();
  if (this.unverified) return 'unverified';
  if (this.down) return 'down';
  return this.other ? 'other ' + this.other : 'none';
})js";

constexpr auto kClickPoll = 100ms;

json function_call(std::string object_id, std::string_view declaration, json args, bool by_value) {
  json params = json::object();
  params["objectId"] = std::move(object_id);
  params["functionDeclaration"] = std::string(declaration);
  params["arguments"] = std::move(args);
  params["returnByValue"] = by_value;
  params["awaitPromise"] = true;
  return params;
}

// Aims at the element: its watch's object id once the click can go, else the word that says
// why not.
struct Aim {
  std::string watch;
  std::string refusal;
};

asio::awaitable<OpResult<Aim>> aim_at(const Page& page, const PageElement& element, Point at) {
  json point = json::array();  // g++ 12 cannot take a braced list inside a co_await
  point.push_back(json{{"value", at.x}});
  point.push_back(json{{"value", at.y}});
  auto answer = co_await page_command(page, "Runtime.callFunctionOn",
                                      function_call(element.object_id, kAimScript, std::move(point), false));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_object() && answer->contains("exceptionDetails"))
    co_return op_error("page script: " + page_exception_text((*answer)["exceptionDetails"]));
  const json* id = at_pointer(*answer, "/result/objectId");
  if (id && id->is_string()) {
    Aim armed;
    armed.watch = id->get<std::string>();
    co_return armed;
  }
  const json* word = at_pointer(*answer, "/result/value");
  Aim refused;
  refused.refusal = word && word->is_string() ? word->get<std::string>() : std::string("detached");
  co_return refused;
}

// What the watch saw of the press. A watch whose document went (the press navigated the page
// away) cannot answer: that press arrived.
asio::awaitable<OpResult<std::string>> press_seen(const Page& page, const std::string& watch) {
  Commands read;
  read.emplace_back("Runtime.callFunctionOn", function_call(watch, kPressSeenScript, json::array(), true));
  json release = json::object();
  release["objectId"] = watch;
  read.emplace_back("Runtime.releaseObject", std::move(release));
  auto results = co_await send_cdp_commands(page.connection, page.session_id, std::move(read));
  auto& answer = results.front();
  if (!answer) {
    if (answer.error().kind == CdpError::Kind::Protocol) co_return std::string("down");
    co_return op_error("browser: " + answer.error().text());
  }
  auto value = script_answer_value(*answer);
  if (!value) co_return std::string("down");  // the page went while the watch answered
  co_return value->is_string() ? value->get<std::string>() : std::string("none");
}

}  // namespace

asio::awaitable<OpStatus> click_element(const Page& page, const PageElement& element,
                                        std::uint32_t count, Instant deadline) {
  int lost = 0;
  for (;;) {
    if (page.run && page.run->is_over()) co_return std::unexpected(OpError::run_over());
    auto at = co_await element_center(page, element);
    if (!at) co_return std::unexpected(at.error());
    auto aim = co_await aim_at(page, element, *at);
    if (!aim) co_return std::unexpected(aim.error());
    if (!aim->watch.empty()) {
      auto sent = co_await drawn_page_commands(page, click_events(at->x, at->y, count));
      if (!sent) co_return std::unexpected(sent.error());
      auto seen = co_await press_seen(page, aim->watch);
      if (!seen) co_return std::unexpected(seen.error());
      if (*seen == "down" || *seen == "unverified") co_return OpStatus{};
      if (seen->starts_with("other "))
        co_return op_fail("the click reached another element (" + seen->substr(6) + ")");
      // Dropped on the way (a page that has not drawn yet takes no input): aimed again once.
      if (++lost == 2) co_return op_error("the click did not reach the element");
    } else if (aim->refusal == "detached") {
      co_return op_fail("the element is not visible");
    } else if (Clock::now() >= deadline) {
      if (aim->refusal == "moving") co_return op_fail("the element did not hold still");
      if (aim->refusal == "outside") co_return op_fail("the element's centre is outside the page's view");
      co_return op_fail("the element is covered by another element (" +
                        aim->refusal.substr(aim->refusal.find(' ') + 1) + ")");
    }
    co_await ql_core::sleep_for(kClickPoll);
  }
}

asio::awaitable<OpResult<json>> describe_page_element(const Page& page,
                                                      const PageElement& element,
                                                      const Selector& found_by) {
  auto described =
      co_await call_function_on(page, element.object_id, std::string(kDescribeScript), {});
  if (!described) co_return std::unexpected(described.error());
  json params = object_param(element);
  params["fetchRelatives"] = false;
  auto partial = co_await page_command(page, "Accessibility.getPartialAXTree", std::move(params));
  json role = nullptr, name = nullptr;
  if (partial) {
    if (const json* r = at_pointer(*partial, "/nodes/0/role/value")) role = *r;
    if (const json* n = at_pointer(*partial, "/nodes/0/name/value")) name = *n;
  }
  json tag = nullptr, text = "";
  if (described->is_object()) {
    if (auto t = described->find("tag"); t != described->end() && t->is_string()) tag = *t;
    if (auto t = described->find("text"); t != described->end() && t->is_string()) text = *t;
  }
  json d = json::object();
  d["name"] = std::move(name);
  d["role"] = std::move(role);
  d["selector"] = ql_core::selector_to_json(found_by);
  d["tag"] = std::move(tag);
  d["text"] = std::move(text);
  d["visible"] = element.visible;
  co_return d;
}

asio::awaitable<OpResult<CapturedImage>> capture_page_screenshot(const Page& page,
                                                                 ImageFormat format) {
  json params = json::object();
  params["format"] = format.jpeg_quality ? "jpeg" : "png";
  if (format.jpeg_quality) params["quality"] = *format.jpeg_quality;
  Commands capture;
  capture.emplace_back("Page.captureScreenshot", std::move(params));
  auto answer = co_await drawn_page_commands(page, std::move(capture));
  if (!answer) co_return std::unexpected(answer.error());
  const json* data = answer->is_object() ? at_pointer(*answer, "/data") : nullptr;
  auto bytes = ql_core::base64_decode(data && data->is_string()
                                          ? std::string_view(data->get_ref<const std::string&>())
                                          : std::string_view());
  if (!bytes) co_return op_error("screenshot: " + bytes.error().message());
  CapturedImage image;
  image.bytes.assign(bytes->begin(), bytes->end());
  image.media_type = format.jpeg_quality ? "image/jpeg" : "image/png";
  co_return image;
}

asio::awaitable<OpStatus> navigate_page(const Page& page, std::string url) {
  auto current = co_await page_url(page);
  auto target = resolve_url(current ? *current : std::string(), url);
  if (!target) co_return op_error(fmt::format("invalid URL {}: {}", cut_argument(url), target.error()));
  if (!host_allowed(page.allow_hosts ? *page.allow_hosts : std::vector<std::string>{}, *target)) {
    EndReason reason;
    reason.message = fmt::format("host guard: navigation to {} is outside allowHosts",
                                 host_or_text(*target));
    reason.result = ql_core::RunResult::Error;
    page.run->end(std::move(reason));
    co_return std::unexpected(OpError::run_over());
  }
  auto seen = page.state->loads.value();
  page.state->loading.exchange(true);
  json params = json::object();
  params["url"] = *target;
  auto answer = co_await page_command(page, "Page.navigate", std::move(params));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_object()) {
    if (auto e = answer->find("errorText"); e != answer->end() && e->is_string()) {
      page.state->loading.exchange(false);
      // A renderer killed while the answer was awaited fails the navigation too: that is the
      // page's crash, not the site's failure.
      co_await page_renderer_gone(page);
      if (page.run->end_reason()) co_return std::unexpected(OpError::run_over());
      co_return op_fail(fmt::format("navigation to {} failed: {}", *target, e->get<std::string>()));
    }
    if (answer->contains("loaderId")) {
      for (;;) {
        if (page.run->is_over()) co_return std::unexpected(OpError::run_over());
        auto changed = co_await ql_core::with_timeout(page.state->loads.changed(seen), 100ms);
        if (changed) co_return OpStatus{};
      }
    }
  }
  page.state->loading.exchange(false);
  co_return OpStatus{};
}

asio::awaitable<OpStatus> settle_page(const Page& page) {
  co_await ql_core::sleep_for(50ms);
  for (;;) {
    if (!page.state->loading.load()) co_return OpStatus{};
    if (page.run->is_over()) co_return std::unexpected(OpError::run_over());
    co_await ql_core::sleep_for(50ms);
  }
}

asio::awaitable<json> page_surface_info(const Page& page) {
  auto url = co_await page_url(page);
  auto title = co_await evaluate(page, "document.title");
  json info = json::object();
  info["title"] = title ? *title : json(nullptr);
  info["url"] = url ? *url : std::string();
  co_return info;
}

asio::awaitable<void> close_page(const Page& page) {
  co_await discard_page(page.connection, page.session_id, page.target_id, page.browser_context_id,
                        page.events);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<OpResult<json>> BrowserPage::page_command(std::string method, json params) {
  return ql_journey::page_command(page_, std::move(method), std::move(params));
}
asio::awaitable<OpResult<json>> BrowserPage::evaluate(std::string expression) {
  return ql_journey::evaluate(page_, std::move(expression));
}
asio::awaitable<OpResult<json>> BrowserPage::call_function_on(const PageElement& element,
                                                              std::string function_declaration,
                                                              std::vector<json> args) {
  return ql_journey::call_function_on(page_, element.object_id, std::move(function_declaration),
                                      std::move(args));
}
asio::awaitable<OpResult<std::string>> BrowserPage::page_url() {
  return ql_journey::page_url(page_);
}
asio::awaitable<OpResult<std::optional<PageElement>>> BrowserPage::query_element(
    const Selector& s) {
  return ql_journey::query_element(page_, s);
}
asio::awaitable<OpResult<Point>> BrowserPage::element_center(const PageElement& element) {
  return ql_journey::element_center(page_, element);
}
asio::awaitable<OpStatus> BrowserPage::dispatch_mouse_event(std::string type, double x, double y,
                                                            std::uint32_t click_count) {
  return ql_journey::dispatch_mouse_event(page_, std::move(type), x, y, click_count);
}
asio::awaitable<OpStatus> BrowserPage::click_at(double x, double y, std::uint32_t count) {
  return ql_journey::click_at(page_, x, y, count);
}
asio::awaitable<OpStatus> BrowserPage::click_element(const PageElement& element,
                                                     std::uint32_t count, Instant deadline) {
  return ql_journey::click_element(page_, element, count, deadline);
}
asio::awaitable<OpResult<json>> BrowserPage::describe_element(const PageElement& element,
                                                              const Selector& found_by) {
  return describe_page_element(page_, element, found_by);
}
asio::awaitable<OpStatus> BrowserPage::navigate(std::string url) {
  return navigate_page(page_, std::move(url));
}
asio::awaitable<OpStatus> BrowserPage::settle() {
  return settle_page(page_);
}
asio::awaitable<OpResult<json>> BrowserPage::accessibility_tree() {
  return page_accessibility_tree(page_);
}
asio::awaitable<json> BrowserPage::surface_info() {
  return page_surface_info(page_);
}
asio::awaitable<OpResult<CapturedImage>> BrowserPage::capture_screenshot(ImageFormat format) {
  return capture_page_screenshot(page_, format);
}
asio::awaitable<void> BrowserPage::close() {
  return close_page(page_);
}

}  // namespace ql_journey
