// Pointer input, descriptions, screenshots, navigation and the load waits of a page; and the
// page as the surface operations see it.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "ql_core/base64.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/gate.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"
#include "page_js.h"
#include "ql_journey/script/api.h"

namespace ql_journey {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDescribeScript = page_js::describe;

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

constexpr std::string_view kAimScript = page_js::aim;

constexpr std::string_view kPressSeenScript = page_js::press_seen;

constexpr std::string_view kCentreScript = page_js::centre;

constexpr std::string_view kLabelTookScript = page_js::label_took;

constexpr auto kClickPoll = 100ms;
// How long a click waits for a box that moves (an entrance animation) to hold still; one that
// moves for good (a pulse, a marquee) is pressed where its point hits it.
constexpr auto kStillWait = 500ms;
// The pauses before aiming again after each press kept from the page, the last repeated: a
// press kept once (the ticker moved) goes again at once.
constexpr std::array<Clock::duration, 5> kKeptPauses{0ms, 20ms, 100ms, 100ms, 500ms};
// How long a box the page drew anew past finding by its id is looked for in its place, and how
// often: the half second its read-back gives the page.
constexpr auto kSuccessorWait = 500ms;
constexpr auto kSuccessorPoll = 50ms;
// The objects a click makes in either world, released together when it ends.
constexpr std::string_view kClickGroup = "ql-click";

// A click's script with the shared rules of what a press works put in.
std::string with_boxes(std::string_view script) {
  std::string s(script);
  const std::string_view mark = "BOXES";
  s.replace(s.find(mark), mark.size(), page_js::boxes);
  return s;
}

const std::string& aim_script() {
  static const std::string script = [] {
    std::string s = with_boxes(kAimScript);
    auto put = [&s](std::string_view mark, std::string_view with) {
      s.replace(s.find(mark), mark.size(), with);
    };
    put("WORLD_KEY", "'" + std::string(press_watch_key()) + "'");
    put("WATCH", press_watch_installer());
    return s;
  }();
  return script;
}

const std::string& press_seen_script() {
  static const std::string script = with_boxes(kPressSeenScript);
  return script;
}

const std::string& label_took_script() {
  static const std::string script = with_boxes(kLabelTookScript);
  return script;
}

const std::string& successor_script() {
  static const std::string script = with_boxes(page_js::successor);
  return script;
}

json function_call(std::string object_id, std::string_view declaration, json args, bool by_value) {
  json params = json::object();
  params["objectId"] = std::move(object_id);
  params["functionDeclaration"] = std::string(declaration);
  params["arguments"] = std::move(args);
  params["returnByValue"] = by_value;
  params["awaitPromise"] = true;
  params["objectGroup"] = std::string(kClickGroup);
  return params;
}

json value_argument(json value) {
  json a = json::object();
  a["value"] = std::move(value);
  return a;
}

// The element as the click sees it: the centre of its first box once scrolled into view, and
// the element's object in the press watch's world (the page's own where that world cannot be
// made).
struct Sight {
  Point at;
  std::string element;
  bool isolated = false;
};

// The commands that tell where an element's node is and make the press watch's world, whose
// answers `in_watch_world` reads.
void look_for_world(Commands& look, const Page& page, const PageElement& element) {
  json world = json::object();
  world["frameId"] = page.target_id;
  world["worldName"] = std::string(press_watch_world());
  look.emplace_back("DOM.describeNode", object_param(element));
  look.emplace_back("Page.createIsolatedWorld", std::move(world));
}

// The element's object in the press watch's world, from the answers of `look_for_world`; none
// where the page refused that world. The world is a help, not a need: a page that refuses it
// keeps the scripts of its own world.
asio::awaitable<OpResult<std::optional<std::string>>> in_watch_world(const Page& page, const CdpResult& described,
                                                                     const CdpResult& made) {
  for (const CdpResult* answer : {&described, &made}) {
    if (!*answer && answer->error().kind != CdpError::Kind::Protocol)
      co_return op_error("browser: " + answer->error().text());
  }
  const json* node = described ? at_pointer(*described, "/node/backendNodeId") : nullptr;
  const json* context = made ? at_pointer(*made, "/executionContextId") : nullptr;
  if (!node || !context) co_return std::nullopt;
  json resolve = json::object();
  resolve["backendNodeId"] = *node;
  resolve["executionContextId"] = *context;
  resolve["objectGroup"] = std::string(kClickGroup);
  auto resolved = co_await send_cdp_command(page.connection, page.session_id, "DOM.resolveNode",
                                            std::move(resolve));
  if (!resolved && resolved.error().kind != CdpError::Kind::Protocol)
    co_return op_error("browser: " + resolved.error().text());
  const json* id = resolved ? at_pointer(*resolved, "/object/objectId") : nullptr;
  if (!id || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

asio::awaitable<OpResult<Sight>> sight(const Page& page, const PageElement& element) {
  Commands look;
  look.emplace_back("DOM.scrollIntoViewIfNeeded", object_param(element));
  look.emplace_back("DOM.getContentQuads", object_param(element));
  look_for_world(look, page, element);
  auto answers = co_await send_cdp_commands(page.connection, page.session_id, std::move(look));
  // A failed scroll is no error: the quads decide.
  std::optional<Point> centre;
  if (answers[1]) centre = first_quad_center(*answers[1]);
  if (!centre) co_return op_fail("the element is not visible");
  Sight s;
  s.at = *centre;
  s.element = element.object_id;
  auto isolated = co_await in_watch_world(page, answers[2], answers[3]);
  if (!isolated) co_return std::unexpected(isolated.error());
  if (*isolated) {
    s.element = std::move(**isolated);
    s.isolated = true;
  }
  co_return s;
}

// Aims at the element: the aim's object id once the click can go, else the word that says
// why not.
struct Aim {
  std::string watch;
  std::string refusal;
};

asio::awaitable<OpResult<Aim>> aim_at(const Page& page, const Sight& s, bool still,
                                      std::uint32_t count, bool via_label = false) {
  json args = json::array();  // g++ 12 cannot take a braced list inside a co_await
  args.push_back(value_argument(s.at.x));
  args.push_back(value_argument(s.at.y));
  args.push_back(value_argument(still));
  args.push_back(value_argument(s.isolated));
  args.push_back(value_argument(via_label));
  args.push_back(value_argument(count == 0 ? 1 : count));
  auto answer = co_await page_command(page, "Runtime.callFunctionOn",
                                      function_call(s.element, aim_script(), std::move(args), false));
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
  auto answer = co_await send_cdp_command(page.connection, page.session_id, "Runtime.callFunctionOn",
                                          function_call(watch, press_seen_script(), json::array(), true));
  if (!answer) {
    if (answer.error().kind == CdpError::Kind::Protocol) co_return std::string("down");
    co_return op_error("browser: " + answer.error().text());
  }
  auto value = script_answer_value(*answer);
  if (!value) co_return std::string("down");  // the page went while the watch answered
  co_return value->is_string() ? value->get<std::string>() : std::string("none");
}

// What a press on a checkbox's or radio's label must make of it (each press turns a checkbox; a
// radio the press selects), and the box's role and name.
struct LabelPress {
  bool want = false;
  std::string named;
};

// A checkbox or radio whose own point is hidden or covered is worked through a label that is
// shown, as a person works it: the aim answered where, and is made again at that point. Gives
// what the press on the label must do, or none where the aim was at the control itself.
asio::awaitable<OpResult<std::optional<LabelPress>>> aim_at_label(const Page& page, Sight& s, Aim& aim,
                                                                  std::uint32_t count) {
  if (!aim.refusal.starts_with("label ")) co_return std::nullopt;
  auto spot = json::parse(aim.refusal.substr(6), nullptr, false);
  if (!spot.is_object() || !spot["x"].is_number() || !spot["y"].is_number())
    co_return op_error("page script: unreadable aim " + aim.refusal);
  s.at = Point{spot["x"].get<double>(), spot["y"].get<double>()};
  const bool turns = std::max(count, 1u) % 2 == 1;
  LabelPress press;
  press.want = spot["radio"] == true || turns != (spot["checked"] == true);
  if (spot["named"].is_string()) press.named = spot["named"].get<std::string>();
  auto again = co_await aim_at(page, s, false, count, true);
  if (!again) co_return std::unexpected(again.error());
  aim = std::move(*again);
  co_return press;
}

// A box the press was to turn that the page drew anew past finding by its id ("gone" and what
// it was to hold): the one the step's selector finds now, or within the half second a box is
// given to show its state (a form checked for a moment first), is read back in its place when it
// is shown and has the pressed one's role, name and row. Where none stands there (a menu closed
// on the click, its hidden copy for small screens left) the press counts as taken; a menu's item
// is not waited for, as a menu closes once chosen.
asio::awaitable<OpStatus> successor_took(const Page& page, const Selector* again, std::string_view gone,
                                         std::string failure) {
  auto was = json::parse(gone, nullptr, false);
  if (!again || !was.is_object()) co_return OpStatus{};
  const Instant until = Clock::now() + (was["menu"] == true ? Clock::duration::zero() : Clock::duration(kSuccessorWait));
  OpResult<std::optional<PageElement>> found;
  for (;;) {
    found = co_await query_element(page, *again);
    if (!found) co_return std::unexpected(found.error());
    if (*found && (*found)->visible) break;
    if (Clock::now() >= until) co_return OpStatus{};
    co_await ql_core::sleep_for(kSuccessorPoll);
  }
  // Read where the page cannot answer for it, as the press was aimed.
  Commands look;
  look_for_world(look, page, **found);
  auto answers = co_await send_cdp_commands(page.connection, page.session_id, std::move(look));
  auto isolated = co_await in_watch_world(page, answers[0], answers[1]);
  if (!isolated) co_return std::unexpected(isolated.error());
  json args = json::array();
  args.push_back(value_argument(std::move(was)));
  auto answer = co_await send_cdp_command(page.connection, page.session_id, "Runtime.callFunctionOn",
                                          function_call(isolated->value_or((*found)->object_id), successor_script(),
                                                        std::move(args), true));
  if (!answer) {
    if (answer.error().kind == CdpError::Kind::Protocol) co_return OpStatus{};
    co_return op_error("browser: " + answer.error().text());
  }
  auto took = script_answer_value(*answer);
  if (took && *took == false) co_return op_fail(std::move(failure));
  co_return OpStatus{};
}

// A press on a label that did not work its control is no click. A page the press took away
// took it.
asio::awaitable<OpStatus> label_took(const Page& page, const Sight& s, std::optional<LabelPress> press,
                                     const Selector* again) {
  if (!press) co_return OpStatus{};
  json args = json::array();
  args.push_back(value_argument(press->want));
  args.push_back(value_argument(press->named));
  auto call = function_call(s.element, label_took_script(), std::move(args), true);
  auto answer = co_await send_cdp_command(page.connection, page.session_id,
                                          "Runtime.callFunctionOn", std::move(call));
  if (!answer) {
    if (answer.error().kind == CdpError::Kind::Protocol) co_return OpStatus{};
    co_return op_error("browser: " + answer.error().text());
  }
  const std::string failure = "the press on the element's label did not change it";
  auto took = script_answer_value(*answer);
  if (took && took->is_string() && took->get_ref<const std::string&>().starts_with("gone "))
    co_return co_await successor_took(page, again, std::string_view(took->get_ref<const std::string&>()).substr(5),
                                      failure);
  if (took && *took == false) co_return op_fail(failure);
  co_return OpStatus{};
}

asio::awaitable<OpStatus> press_element(const Page& page, PageElement element,
                                        std::uint32_t count, Instant deadline,
                                        const Selector* again) {
  int lost = 0;
  bool centred = false;
  bool looked_again = false;
  bool kept = false;  // the last press was kept from the page
  std::size_t keeps = 0;
  std::optional<Instant> moving_since;
  for (;;) {
    if (page.run && page.run->is_over()) co_return std::unexpected(OpError::run_over());
    auto s = co_await sight(page, element);
    if (!s && s.error().kind != OpErrorKind::Fail) co_return std::unexpected(s.error());
    OpResult<Aim> aim;
    OpResult<std::optional<LabelPress>> want;
    if (s) {
      // After a kept press the box gets a frame to hold still in, whatever it did before.
      const bool still = kept || !moving_since || Clock::now() - *moving_since < kStillWait;
      kept = false;
      aim = co_await aim_at(page, *s, still, count);
      if (!aim) co_return std::unexpected(aim.error());
      want = co_await aim_at_label(page, *s, *aim, count);
      if (!want) co_return std::unexpected(want.error());
    }
    if (!s || aim->refusal == "detached") {
      // Taken away or hidden while the click waited (a disabled control drawn anew once
      // enabled, a list drawn anew under its loading cover): the selector names the one shown
      // now, or none yet.
      if (!again || Clock::now() >= deadline) co_return op_fail("the element is not visible");
      if (looked_again) co_await ql_core::sleep_for(kClickPoll);
      looked_again = true;
      auto found = co_await query_element(page, *again);
      if (!found) co_return std::unexpected(found.error());
      if (*found && (*found)->visible) {
        element = std::move(**found);
        centred = false;
        moving_since.reset();
      }
      continue;
    }
    looked_again = false;
    if (!aim->watch.empty()) {
      // The release goes in the same write as its press and follows it as closely as the
      // browser allows: the less time between them, the less content that moves can slip in.
      auto sent = co_await drawn_page_commands(page, click_events(s->at.x, s->at.y, count));
      if (!sent) co_return std::unexpected(sent.error());
      auto seen = co_await press_seen(page, aim->watch);
      if (!seen) co_return std::unexpected(seen.error());
      if (*seen == "down" || *seen == "unverified") co_return co_await label_took(page, *s, *want, again);
      // Pressed once only: a second press could undo what the first did after all.
      if (*seen == "unchanged") co_return op_fail("the element did not change its state");
      if (seen->starts_with("gone "))
        co_return co_await successor_took(page, again, std::string_view(*seen).substr(5),
                                          "the element did not change its state");
      if (seen->starts_with("other "))
        co_return op_fail("the click reached another element (" + seen->substr(6) + ")");
      // The element moved off the point after the aim: the watch kept the press from the page.
      if (seen->starts_with("kept ")) {
        kept = true;
        if (Clock::now() < deadline) {
          // One that moves off each press (away from the pointer as it comes) is aimed at less
          // and less often, as a hand gives up chasing it.
          co_await ql_core::sleep_for(std::min<Clock::duration>(kKeptPauses[std::min(keeps++, kKeptPauses.size() - 1)],
                                                                 deadline - Clock::now()));
          continue;
        }
        co_return op_fail("the click would have reached another element (" + seen->substr(5) + ")");
      }
      // Dropped on the way (a page that has not drawn yet takes no input): aimed again once.
      if (++lost == 2) co_return op_error("the click did not reach the element");
      continue;
    }
    const std::string& word = aim->refusal;
    if (word == "moving") {
      // The aim waited a frame already.
      if (!moving_since) moving_since = Clock::now();
      if (Clock::now() < deadline) continue;
      co_return op_fail("the element did not hold still");
    }
    if (!centred && word != "disabled") {
      centred = true;
      auto scrolled = co_await page_command(page, "Runtime.callFunctionOn",
                                            function_call(s->element, kCentreScript, json::array(), true));
      if (!scrolled) co_return std::unexpected(scrolled.error());
      continue;
    }
    if (Clock::now() >= deadline) {
      if (word == "disabled") co_return op_fail("the element is disabled");
      if (word == "outside") co_return op_fail("the element's centre is outside the page's view");
      if (word.starts_with("through "))
        co_return op_fail("the element takes no pointer events (the click would reach " +
                          word.substr(8) + ")");
      co_return op_fail("the element is covered by another element (" +
                        word.substr(word.find(' ') + 1) + ")");
    }
    co_await ql_core::sleep_for(kClickPoll);
  }
}

}  // namespace

asio::awaitable<OpStatus> click_element(const Page& page, const PageElement& element,
                                        std::uint32_t count, Instant deadline,
                                        const Selector* again) {
  auto done = co_await press_element(page, element, count, deadline, again);
  json group = json::object();
  group["objectGroup"] = std::string(kClickGroup);
  co_await send_cdp_command(page.connection, page.session_id, "Runtime.releaseObjectGroup",
                            std::move(group));
  co_return done;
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

namespace {

// Behind its host gate the browser names every connection the gate could not make for it
// alike; the gate knows what it met (the site refused, its name has no address...), and a
// navigation that failed so is named as the browser names that failure without a proxy. A site
// that reset the connection before answering anything is named a reset too where the browser
// met the reset other than while reading (its socket already gone, its answer empty); one whose
// connection the gate gave up on is named a connection's time-out, which the reason the guard
// fails its document with reads only as a time-out.
std::string navigation_failure(const Page& page, const std::string& target, std::string error, Instant sent) {
  const std::string_view name = error;
  const bool socks = name == "net::ERR_SOCKS_CONNECTION_FAILED";
  const bool maybe_reset = name == "net::ERR_SOCKET_NOT_CONNECTED" || name == "net::ERR_EMPTY_RESPONSE" ||
                           name == "net::ERR_CONNECTION_CLOSED";
  const bool timed_out = name == "net::ERR_TIMED_OUT";
  if (!(socks || maybe_reset || timed_out) || !page.gate) return error;
  auto site = url_host_port(target);
  if (!site) return error;
  if (socks) return page.gate->connection_failure(site->first, site->second, sent).value_or(std::move(error));
  auto cause = page.gate->connection_failure_at(site->first, site->second, sent);
  const char* named = timed_out ? "net::ERR_CONNECTION_TIMED_OUT" : "net::ERR_CONNECTION_RESET";
  return cause == named ? std::move(*cause) : std::move(error);
}

// How long a failed navigation waits for the browser's page telling of the failure.
constexpr auto kErrorPageWait = 10s;

// `reached` is where the navigation's document went, after any redirect: its connection is the
// one that failed.
std::string navigation_failed_message(const Page& page, const std::string& target, std::string error,
                                      Instant sent, const std::string& reached) {
  return fmt::format("navigation to {} failed: {}", target,
                     navigation_failure(page, reached, std::move(error), sent));
}

}  // namespace

asio::awaitable<OpStatus> navigate_page(const Page& page, std::string url) {
  // Resolved against the address the page last committed, not asked of the page: a page whose
  // own navigation is pending answers no script until that one ends, and the browser's
  // navigation replaces it at once.
  auto target = resolve_url(page.state->navigations.committed_url(), url);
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
  const Instant sent = Clock::now();
  auto answer = co_await page_command(page, "Page.navigate", std::move(params));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_object()) {
    if (auto e = answer->find("errorText"); e != answer->end() && e->is_string()) {
      page.state->loading.exchange(false);
      // A renderer killed while the answer was awaited fails the navigation too: that is the
      // page's crash, not the site's failure.
      co_await page_renderer_gone(page);
      if (page.run->end_reason()) co_return std::unexpected(OpError::run_over());
      std::string error = e->get<std::string>();
      // The browser's page for the failure is what the step's evidence shows: it is given a
      // moment to load. A navigation given up shows none.
      if (error != "net::ERR_ABORTED") co_await ql_core::with_timeout(page.state->loads.changed(seen), kErrorPageWait);
      const json* loader = at_pointer(*answer, "/loaderId");
      const auto reached = loader && loader->is_string()
                               ? page.state->navigations.url_of(loader->get<std::string>())
                               : std::nullopt;
      co_return op_fail(navigation_failed_message(page, *target, std::move(error), sent, reached.value_or(*target)));
    }
    if (auto loader = answer->find("loaderId"); loader != answer->end()) {
      const std::string loader_id = loader->is_string() ? loader->get<std::string>() : std::string();
      for (;;) {
        if (page.run->is_over()) co_return std::unexpected(OpError::run_over());
        auto changed = co_await ql_core::with_timeout(page.state->loads.changed(seen), 100ms);
        if (changed) co_return OpStatus{};
        // A document that failed once it had begun to show (a site that reset mid-answer)
        // never gets its load.
        if (auto failed = page.state->navigations.failure_of(loader_id))
          co_return op_fail(navigation_failed_message(page, *target, std::move(failed->error), sent, failed->url));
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
asio::awaitable<OpResult<json>> BrowserPage::insert_text_and_call(std::string text, const PageElement& element,
                                                                  std::string function_declaration,
                                                                  std::vector<json> args) {
  return ql_journey::insert_text_and_call(page_, std::move(text), element.object_id, std::move(function_declaration),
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
                                                     std::uint32_t count, Instant deadline,
                                                     const Selector* again) {
  return ql_journey::click_element(page_, element, count, deadline, again);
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
std::optional<std::string> BrowserPage::failed_navigation(std::optional<Instant> since) const {
  // Once the browser's page for it has loaded, which the step's evidence then shows.
  if (!page_.state || page_.state->loading.load()) return std::nullopt;
  auto failed = page_.state->navigations.shown_failure();
  if (!failed || (since && failed->sent < *since)) return std::nullopt;
  return navigation_failed_message(page_, failed->url, std::move(failed->error), failed->sent, failed->url);
}
bool BrowserPage::failing_navigation() const {
  return page_.state && page_.state->loading.load() && page_.state->navigations.latest_failed();
}
std::optional<std::string> BrowserPage::pending_navigation() const {
  if (!page_.state) return std::nullopt;
  return page_.state->navigations.pending();
}
std::uint64_t BrowserPage::navigations() const {
  return page_.state ? page_.state->navigations.asked() : 0;
}
bool BrowserPage::connecting_navigation() const {
  auto opening = pending_navigation();
  if (!opening || !page_.gate) return false;
  auto site = url_host_port(*opening);
  return site && page_.gate->opening(site->first, site->second);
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
