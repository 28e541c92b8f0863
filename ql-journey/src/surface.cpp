/*
 * Drives the target of a journey, a browser page or a desktop application, through one set of
 * coroutines. Each surface operation asks whether the surface holds a page and hands over to it;
 * otherwise it sends a named request to the desktop worker and checks the shape of the answer.
 * Look-ups feed `wait_for`, which polls until the wanted state holds, the deadline passes or the
 * run ends, and which explains a silent page through its navigation state. Key chords are parsed
 * here into the fields that the page's key events carry. Failures travel as values in the result
 * types.
 */
#include "ql_journey/surface.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ql_core/base64.h"
#include "ql_core/sync.h"
#include "ql_desktop/query.h"
#include "ql_desktop/records.h"
#include "ql_journey/script/api.h"

namespace ql_journey {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The views point into string literals, so a definition can be copied about freely. `text` is what
// the key types; it is absent for a key that types nothing, which later makes the key-down event a
// raw one.
struct KeyDefinition {
  std::string_view name, code;
  std::int32_t virtual_key;
  std::optional<std::string_view> text;
};

// Names match exactly, case included. Space is listed both as a word and as the character itself,
// and both entries lead to the same code. Enter types a carriage return, not a line feed. The
// modifier keys are here so that they can be pressed alone; as the last part of a chord they set
// no modifier bit.
constexpr KeyDefinition kKeys[] = {
    {"Enter", "Enter", 13, "\r"},       {"Tab", "Tab", 9, {}},
    {"Escape", "Escape", 27, {}},       {"Backspace", "Backspace", 8, {}},
    {"Delete", "Delete", 46, {}},       {"ArrowLeft", "ArrowLeft", 37, {}},
    {"ArrowUp", "ArrowUp", 38, {}},     {"ArrowRight", "ArrowRight", 39, {}},
    {"ArrowDown", "ArrowDown", 40, {}}, {"Home", "Home", 36, {}},
    {"End", "End", 35, {}},             {"PageUp", "PageUp", 33, {}},
    {"PageDown", "PageDown", 34, {}},   {"Space", "Space", 32, " "},
    {" ", "Space", 32, " "},            {"Shift", "ShiftLeft", 16, {}},
    {"Control", "ControlLeft", 17, {}}, {"Alt", "AltLeft", 18, {}},
    {"Meta", "MetaLeft", 91, {}},
};

// The bits are those of the DevTools input events: Alt 1, Control 2, Meta 4, Shift 8. Lower-casing
// is done by hand on ASCII letters, so the locale plays no part: "CTRL" and "Control" both give 2.
std::optional<std::uint32_t> modifier_bit(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "alt" || lower == "option") return 1;
  if (lower == "ctrl" || lower == "control") return 2;
  if (lower == "meta" || lower == "cmd" || lower == "command") return 4;
  if (lower == "shift") return 8;
  return std::nullopt;
}

// Length of the UTF-8 sequence that starts with `lead`; 0 for a byte that starts none.
std::size_t utf8_length(unsigned char lead) {
  // The high bits of the lead byte carry the length: 0xC3 masked with 0xE0 is 0xC0, hence two
  // bytes. Continuation bytes, 0x80 to 0xBF, match none of the masks and end at 0.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Tries the table, then the function keys, then a single character. The table has to come first,
// since " " would also pass as a single character but would then get no code. The modifiers are
// left for `parse_key` to set.
std::optional<KeyChord> key_from_name(std::string_view name) {
  for (const auto& k : kKeys) {
    if (k.name != name) continue;
    KeyChord chord;
    chord.key = name == "Space" ? " " : std::string(name);
    chord.code = std::string(k.code);
    chord.windows_virtual_key_code = k.virtual_key;
    if (k.text) chord.text = std::string(*k.text);
    return chord;
  }
  // The size limit keeps the number to two digits, so `stoi` cannot overflow, and the test on the
  // first digit refuses "F0" and "F05". A lone "F" is too short for this branch and goes on to be
  // the letter.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      name[1] != '0') {
    int n = std::stoi(std::string(name.substr(1)));
    if (n >= 1 && n <= 12) {
      KeyChord chord;
      chord.key = chord.code = std::string(name);
      // F1 to F12 have consecutive virtual-key codes starting at 112: "F5" gives 111 + 5 = 116.
      chord.windows_virtual_key_code = 111 + n;
      return chord;
    }
    return std::nullopt;
  }
  // Accepts one UTF-8 character: "é" is two bytes and its lead byte announces two, while "ab"
  // announces one and is refused. The empty name must be tested first, as `name[0]` is read next.
  if (name.empty() || utf8_length(static_cast<unsigned char>(name[0])) != name.size())
    return std::nullopt;
  KeyChord chord;
  chord.key = std::string(name);
  chord.text = std::string(name);
  char c = name[0];
  // Letters and digits get a physical code; another character, such as "/" or "é", keeps what
  // `KeyChord` starts with and relies on its key and text.
  if (name.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
    char upper = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    chord.code = std::string("Key") + upper;
    // The virtual-key code of a letter is its upper-case ASCII value, so "a" gives KeyA and 65
    // while the key and text stay "a". Digits work alike: "7" gives Digit7 and 55.
    chord.windows_virtual_key_code = upper;
  } else if (name.size() == 1 && c >= '0' && c <= '9') {
    chord.code = std::string("Digit") + c;
    chord.windows_virtual_key_code = c;
  }
  return chord;
}

// For an answer that arrived but could not be read; a request that failed keeps its own error
// instead.
OpError desktop_unexpected(const std::string& why) {
  return OpError::error("desktop: unexpected answer: " + why);
}

// A desktop record whose `visible` is missing or not a boolean counts as not visible, so a wait
// for Visible goes on polling rather than failing.
bool element_visible(const ElementHandle& element) {
  if (auto* p = std::get_if<PageElement>(&element)) return p->visible;
  const auto& record = std::get<DesktopElement>(element).record;
  auto it = record.find("visible");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Attached and Present are the same condition to `wait_for`; the word in the message follows the
// kind of surface, not the state asked for.
std::string_view state_word(WaitState state, bool page) {
  switch (state) {
    case WaitState::Visible:
      return "visible";
    case WaitState::Attached:
    case WaitState::Present:
      return page ? "attached" : "present";
    case WaitState::Hidden:
      return "hidden";
  }
  // Reached just by a value outside the enumeration; it keeps the function from running off its
  // end.
  return "visible";
}

}  // namespace

// Strips modifiers from the left and leaves the last part as the key: "Ctrl+Shift+A" gives 2 | 8 =
// 10 and the key "A". An unknown modifier or key refuses the whole chord, and so does "Ctrl+",
// whose key is empty.
std::optional<KeyChord> parse_key(std::string_view chord) {
  // Must come before the loop, which would split a lone plus into an empty modifier and refuse it.
  if (chord == "+") return KeyChord{"+", "", "+", 0, 0};
  std::uint32_t modifiers = 0;
  for (;;) {
    auto plus = chord.find('+');
    if (plus == std::string_view::npos) break;
    auto bit = modifier_bit(chord.substr(0, plus));
    if (!bit) return std::nullopt;
    modifiers |= *bit;
    chord.remove_prefix(plus + 1);
  }
  auto key = key_from_name(chord);
  if (!key) return std::nullopt;
  key->modifiers = modifiers;
  return key;
}

// ---------------------------------------------------------------------------------------------
// The input defaults of a page.

asio::awaitable<OpStatus> PageOps::drag_mouse(Point from, Point to) {
  // The pointer is brought to the start before the press, so that the press lands on whatever is
  // under that point.
  if (auto r = co_await dispatch_mouse_event("mouseMoved", from.x, from.y, 0); !r) co_return r;
  if (auto r = co_await dispatch_mouse_event("mousePressed", from.x, from.y, 1); !r) co_return r;
  // Ten equal steps, so a page that follows the drag by its move events sees a path and not a
  // jump: from x = 0 to 200 the moves go to 20, 40 and so on up to 200. The last one is at the
  // target, where the release then happens.
  for (int i = 1; i <= 10; ++i) {
    double x = from.x + (to.x - from.x) * i / 10;
    double y = from.y + (to.y - from.y) * i / 10;
    if (auto r = co_await dispatch_mouse_event("mouseMoved", x, y, 0); !r) co_return r;
  }
  co_return co_await dispatch_mouse_event("mouseReleased", to.x, to.y, 1);
}

// Sends a key-down and a key-up. The modifiers travel as a bit mask on both events; no separate
// events are sent for the modifier keys themselves.
asio::awaitable<OpStatus> PageOps::send_key_chord(KeyChord chord) {
  // With Control (2) or Meta (4) held the chord is a shortcut and must not type its character:
  // "Ctrl+a" goes out as a raw key-down without text. Alt and Shift leave the text in place.
  bool types = chord.text && (chord.modifiers & (2u | 4u)) == 0;
  json down = json::object();
  down["type"] = types ? "keyDown" : "rawKeyDown";
  down["key"] = chord.key;
  down["code"] = chord.code;
  down["windowsVirtualKeyCode"] = chord.windows_virtual_key_code;
  down["modifiers"] = chord.modifiers;
  // Copied before the text is added, so the key-up never carries any.
  json up = down;
  up["type"] = "keyUp";
  if (types) {
    down["text"] = *chord.text;
    down["unmodifiedText"] = *chord.text;
  }
  if (auto r = co_await page_command("Input.dispatchKeyEvent", std::move(down)); !r)
    co_return std::unexpected(r.error());
  if (auto r = co_await page_command("Input.dispatchKeyEvent", std::move(up)); !r)
    co_return std::unexpected(r.error());
  co_return OpStatus{};
}

// The text goes in as one piece, without the key events that `send_key_chord` would produce.
asio::awaitable<OpStatus> PageOps::insert_text(std::string text) {
  json params = json::object();
  params["text"] = std::move(text);
  if (auto r = co_await page_command("Input.insertText", std::move(params)); !r)
    co_return std::unexpected(r.error());
  co_return OpStatus{};
}

// The insertion names no element, so the text goes to whatever has the focus; `element` is just
// the target of the call. A failed insertion ends it before the call is made.
asio::awaitable<OpResult<json>> PageOps::insert_text_and_call(std::string text, const PageElement& element,
                                                              std::string function_declaration,
                                                              std::vector<json> args) {
  if (auto r = co_await insert_text(std::move(text)); !r) co_return std::unexpected(r.error());
  co_return co_await call_function_on(element, std::move(function_declaration), std::move(args));
}

// An element whose centre cannot be found fails here, before `click_at` is reached.
asio::awaitable<OpStatus> PageOps::click_element(const PageElement& element, std::uint32_t count,
                                                 Instant, const Selector*) {
  auto at = co_await element_center(element);
  if (!at) co_return std::unexpected(std::move(at.error()));
  co_return co_await click_at(at->x, at->y, count);
}

// ---------------------------------------------------------------------------------------------
// Surface operations.

asio::awaitable<OpStatus> navigate(const Surface& surface, std::string url) {
  if (auto* page = surface.page()) co_return co_await page->navigate(std::move(url));
  co_return op_error("app.navigate is for browser journeys");
}

// A page judges for itself when it has settled. A desktop surface gets a fixed pause instead, and
// that branch cannot report a failure.
asio::awaitable<OpStatus> settle(const Surface& surface, const RunTuning& tuning) {
  if (auto* page = surface.page()) co_return co_await page->settle();
  co_await ql_core::sleep_for(tuning.desktop_settle);
  co_return OpStatus{};
}

// Has three outcomes: an error, an empty optional when the worker answers null for no match, or
// the element. The selector is turned into a query first, so one that cannot be expressed is
// refused without asking the worker.
asio::awaitable<OpResult<std::optional<DesktopElement>>> find_desktop_element(
    const DesktopSurface& surface, const Selector& selector) {
  auto query = ql_desktop::query_from_selector(selector);
  if (!query) co_return op_error(query.error());
  if (!surface.client) co_return op_error("desktop: the worker has stopped");
  json fields = json::object();
  fields["query"] = ql_core::query_to_json(*query);
  auto answer = co_await surface.client->request("find", std::move(fields));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_null()) co_return std::optional<DesktopElement>{};
  // The record is kept as the worker sent it once it reads as an element.
  auto element = ql_desktop::element_from_value(*answer);
  if (!element) co_return std::unexpected(desktop_unexpected(element.error().message()));
  co_return DesktopElement{element->id, std::move(*answer)};
}

// An empty optional means "not there now" and an error means the look-up itself failed. `wait_for`
// depends on the difference: it polls again after the first and gives up on the second.
asio::awaitable<OpResult<std::optional<ElementHandle>>> find_element(const Surface& surface,
                                                                     const Selector& selector) {
  using Found = std::optional<ElementHandle>;
  if (auto* page = surface.page()) {
    auto r = co_await page->query_element(selector);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return Found{};
    co_return Found{ElementHandle{std::move(**r)}};
  }
  auto r = co_await find_desktop_element(*surface.desktop(), selector);
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return Found{};
  co_return Found{ElementHandle{std::move(**r)}};
}

// Reads the record leniently: a missing field or one of the wrong type becomes an empty string or
// false, so a sparse record still gives a description with the full set of keys.
json describe_desktop_element(const DesktopElement& element, const Selector& found_by) {
  const json& r = element.record;
  auto text = [&](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_boolean() && it->get<bool>();
  };
  json value = nullptr;
  if (auto it = r.find("value"); it != r.end() && it->is_string()) value = *it;
  json d = json::object();
  d["automationId"] = text("automationId");
  d["enabled"] = flag("enabled");
  d["name"] = text("name");
  d["role"] = text("role");
  d["selector"] = ql_core::selector_to_json(found_by);
  d["tag"] = text("className");
  // The text is the value when there is one, else the name: a button named "OK" without a value
  // gives text "OK" and value null. An empty string is still a value, so it does not fall back to
  // the name.
  d["text"] = value.is_string() ? value.get<std::string>() : text("name");
  d["value"] = value;
  d["visible"] = flag("visible");
  d["window"] = text("window");
  return d;
}

namespace {

// The failure of a navigation that failed as the wait ran out, once its error page (which the
// browser makes itself, at once) has loaded, as the step's evidence then shows it.
asio::awaitable<std::optional<std::string>> failure_on_its_way(PageOps& page, const RunTuning& tuning,
                                                               const std::shared_ptr<RunControl>& control) {
  // The wait has its own short limit, because the caller's deadline may already have passed. It
  // may end with no failure to report, so callers must handle an empty result.
  const Instant until = Clock::now() + kPageLookUpFloor;
  while (page.failing_navigation() && Clock::now() < until && !(control && control->is_over()))
    co_await ql_core::sleep_for(tuning.page_poll);
  co_return page.failed_navigation();
}

}  // namespace

// Picks the reason in order of precedence: the run's own deadline, a navigation that is failing,
// one still opening, and last the bare look-up. The last two messages must begin with their
// constants, by which `is_unfinished_look_up` recognises them.
asio::awaitable<OpError> unanswered_look_up(PageOps& page, std::string_view what, double waited,
                                            const RunTuning& tuning, std::shared_ptr<RunControl> control) {
  if (!control) control = page.run_control();
  // Cut by the run's own deadline: that is the run's time-out, whatever held the page.
  if (control && Clock::now() >= control->deadline()) co_return OpError::run_over();
  // When no failure text turns up in time, control falls through to the reasons below.
  if (page.failing_navigation())
    if (auto failed = co_await failure_on_its_way(page, tuning, control)) co_return OpError::fail(std::move(*failed));
  if (auto opening = page.pending_navigation())
    co_return OpError::fail(
        fmt::format("{}{}: {} could not be looked up within {:.1f}s", kStillOpening, *opening, what, waited));
  co_return OpError::fail(fmt::format("{}{} did not finish within {:.1f}s", kUnfinishedLookUp, what, waited));
}

// Looks at least once even when the deadline has passed, unless the run is over. The time is
// checked after the look-up, so a match that arrives late still counts. For Hidden, success may
// return an empty optional or the handle of an element that is there but not visible.
asio::awaitable<OpResult<std::optional<ElementHandle>>> wait_for(
    Instant deadline, const Surface& surface, const Selector& selector, WaitState state,
    const RunTuning& tuning, std::shared_ptr<RunControl> control) {
  auto* page = surface.page();
  const auto* desktop = surface.desktop();
  if (page && selector.is_desktop_form())
    co_return op_error(fmt::format(
        "{} is a desktop selector; browser journeys select by {{ role, name }}, {{ text }} or CSS",
        cut_argument(ql_core::selector_text(selector))));
  // A surface without a page is taken to have a desktop, so `desktop` is read here without a test.
  if (!control) control = page ? page->run_control() : desktop->control;
  auto start = Clock::now();
  for (;;) {
    if (control && control->is_over()) co_return std::unexpected(OpError::run_over());
    // A page that never answers (frozen in a script, or stalled in the background) holds a
    // look-up up to the deadline, no longer; a deadline already past still leaves it a moment.
    std::optional<OpResult<std::optional<ElementHandle>>> found;
    if (page)
      found = co_await ql_core::race_deadline(find_element(surface, selector),
                                              std::max(deadline, Clock::now() + kPageLookUpFloor));
    else
      found = co_await find_element(surface, selector);
    // Stays false when the look-up gave no answer, so silence from a page is not mistaken for the
    // element being hidden.
    bool holds = false;
    if (found) {
      if (!*found) co_return std::unexpected(found->error());
      bool visible = **found && element_visible(***found);
      // An element that is there but invisible satisfies Hidden, Attached and Present, but not
      // Visible; no element at all satisfies Hidden alone.
      holds = state == WaitState::Visible  ? visible
              : state == WaitState::Hidden ? !visible
                                           : (*found)->has_value();
    }
    if (holds) co_return std::move(**found);
    // The page has gone where nothing will show: its navigation failed (one the page started
    // itself, a link's or a form's).
    if (page)
      if (auto failed = page->failed_navigation()) co_return op_fail(std::move(*failed));
    // Read once for the tests and the sleep below, so the time left is positive whenever the sleep
    // is reached.
    auto now = Clock::now();
    const double waited = std::chrono::duration<double>(now - start).count();
    // Nothing was seen, so nothing can be said of the element, only of the look-up, which had
    // the wait's time (a look-up is given at least a moment, which may run past it).
    if (!found && page)
      co_return std::unexpected(co_await unanswered_look_up(
          *page, cut_argument(ql_core::selector_text(selector)), seconds_between(start, deadline), tuning, control));
    // A navigation that failed as the time ran out is why the element did not show.
    if (page && now >= deadline && page->failing_navigation())
      if (auto failed = co_await failure_on_its_way(*page, tuning, control)) co_return op_fail(std::move(*failed));
    if (now >= deadline) {
      co_return op_fail(fmt::format("{} did not become {} within {:.1f}s",
                                    cut_argument(ql_core::selector_text(selector)),
                                    state_word(state, page != nullptr), waited));
    }
    auto poll = page ? tuning.page_poll : tuning.desktop_poll;
    // The sleep is cut to the time left: with 30 ms to go and a poll of 100 ms it lasts 30 ms,
    // which leaves room for a last look-up at the deadline.
    co_await ql_core::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

// Goes by how the message begins, so rewording the start of the texts in `unanswered_look_up`
// without their constants would break this test.
bool is_unfinished_look_up(const OpError& error) {
  return error.kind == OpErrorKind::Fail &&
         (error.message.starts_with(kUnfinishedLookUp) || error.message.starts_with(kStillOpening));
}

bool is_failed_navigation(const OpError& error) {
  return error.kind == OpErrorKind::Fail && error.message.starts_with(kFailedNavigation);
}

// Keeps the worker's order, which matters to `surface_info`: it takes the first title as that of
// the application.
asio::awaitable<OpResult<std::vector<std::string>>> window_titles(const DesktopSurface& desktop) {
  if (!desktop.client) co_return op_error("desktop: the worker has stopped");
  auto answer = co_await desktop.client->request("windows", json::object());
  if (!answer) co_return std::unexpected(answer.error());
  auto windows = ql_desktop::window_list_from_value(*answer);
  if (!windows) co_return std::unexpected(desktop_unexpected(windows.error().message()));
  std::vector<std::string> titles;
  for (auto& w : *windows) titles.push_back(std::move(w.title));
  co_return titles;
}

asio::awaitable<json> surface_info(const Surface& surface) {
  if (auto* page = surface.page()) co_return co_await page->surface_info();
  const auto& d = *surface.desktop();
  auto titles = co_await window_titles(d);
  json info = json::object();
  info["app"] = d.app;
  // Information is given even when the windows cannot be listed: an error or an empty list becomes
  // an empty title.
  info["title"] = titles && !titles->empty() ? titles->front() : std::string();
  co_return info;
}

asio::awaitable<OpResult<json>> accessibility_tree(const Surface& surface) {
  if (auto* page = surface.page()) co_return co_await page->accessibility_tree();
  const auto& d = *surface.desktop();
  if (!d.client) co_return op_error("desktop: the worker has stopped");
  // The worker's answer is passed on as it came, without a check of its shape.
  co_return co_await d.client->request("snapshot", json::object());
}

asio::awaitable<void> close_surface(const Surface& surface, const RunTuning& tuning) {
  if (auto* page = surface.page()) {
    co_await page->close();
    co_return;
  }
  const auto& d = *surface.desktop();
  // Without a client there is nobody to ask, so closing is already done.
  if (!d.client) co_return;
  try {
    // The limit keeps a worker that does not answer from holding up the end of the run; the result
    // is dropped, whether it is an answer, an error or a time-out.
    co_await ql_core::race_deadline(d.client->request("close", json::object()),
                                    Clock::now() + tuning.close_limit);
  } catch (const std::exception&) {
    // Nothing that happens while closing changes the run.
  }
}

asio::awaitable<OpResult<json>> describe_element(const Surface& surface,
                                                 const ElementHandle& element,
                                                 const Selector& found_by) {
  // Must come before the `std::get` calls below, which throw when the handle is of the other kind.
  if (!surface.owns(element)) co_return op_error("element of another target");
  if (auto* page = surface.page())
    co_return co_await page->describe_element(std::get<PageElement>(element), found_by);
  co_return describe_desktop_element(std::get<DesktopElement>(element), found_by);
}

asio::awaitable<OpResult<CapturedImage>> capture_screenshot(const Surface& surface,
                                                            ImageFormat format) {
  if (auto* page = surface.page()) co_return co_await page->capture_screenshot(format);
  const auto& d = *surface.desktop();
  if (!d.client) co_return op_error("desktop: the worker has stopped");
  json fields = json::object();
  // Quality is capped at 100, so 250 is sent as 100. Null tells the worker that no JPEG quality
  // was asked for.
  fields["jpeg_quality"] = format.jpeg_quality
                               ? json(std::min<std::uint32_t>(*format.jpeg_quality, 100))
                               : json(nullptr);
  auto answer = co_await d.client->request("screenshot", std::move(fields));
  if (!answer) co_return std::unexpected(answer.error());
  auto read = ql_desktop::image_from_value(*answer);
  if (!read) co_return std::unexpected(desktop_unexpected(read.error().message()));
  auto bytes = ql_core::base64_decode(read->data);
  if (!bytes) co_return op_error("screenshot: " + bytes.error().message());
  CapturedImage image;
  image.bytes.assign(bytes->begin(), bytes->end());
  // The type and size come from the worker's answer, not from the format requested, so they
  // describe the image actually received.
  image.media_type = std::move(read->media_type);
  image.width = read->width;
  image.height = read->height;
  co_return image;
}

}  // namespace ql_journey
