#pragma once
// What a run acts on: a browser page or a desktop application. The journey actions see only
// these interfaces, so they run the same against the real browser and desktop worker as
// against scripted fakes. Failures are OpErrors; their kinds decide how a run ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_core/selector.h"
#include "ql_core/types.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

namespace asio = boost::asio;
using ql_core::Selector;

// An element found on a page: the remote object of its DOM node, and whether it was visible
// when found.
struct PageElement {
  std::string object_id;
  bool visible = false;
  bool operator==(const PageElement&) const = default;
};

// An element found by the desktop worker: its worker id and the record as the worker sent it
// (role, name, automationId, className, value, visible, enabled, bounds, window).
struct DesktopElement {
  std::uint32_t id = 0;
  nlohmann::json record;
  bool operator==(const DesktopElement&) const = default;
};

// One element an action found; it belongs to the kind of surface that produced it.
using ElementHandle = std::variant<PageElement, DesktopElement>;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// PNG, or JPEG with a quality of 1 to 100.
struct ImageFormat {
  std::optional<std::uint8_t> jpeg_quality;
  static ImageFormat png() { return {}; }
  static ImageFormat jpeg(std::uint8_t quality) { return {quality}; }
};

struct CapturedImage {
  std::vector<std::uint8_t> bytes;
  std::string media_type;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The waits of wait_for: visible; attached (page) or present (desktop); hidden. Attached
// and Present are one state, named by the kind of surface in messages.
enum class WaitState : std::uint8_t { Visible, Attached, Present, Hidden };

// A key chord as the browser's key events carry it.
struct KeyChord {
  std::string key;   // the DOM key value: "Enter", " ", "a"
  std::string code;  // the physical key: "Enter", "Space", "KeyA"; may be empty
  std::optional<std::string> text;  // what the key types
  std::int32_t windows_virtual_key_code = 0;
  std::uint32_t modifiers = 0;  // Alt 1, Control 2, Meta 4, Shift 8
  bool operator==(const KeyChord&) const = default;
};

// "Enter", "Control+Shift+a", "F5", "+", "é"; none when the chord is not recognised.
std::optional<KeyChord> parse_key(std::string_view chord);

// The operations of a run's isolated browser page.
class PageOps {
 public:
  virtual ~PageOps() = default;

  // One command on the page's own session; answers its result object. Failures are
  // error-kind "browser: {}".
  virtual asio::awaitable<OpResult<nlohmann::json>> page_command(std::string method,
                                                                 nlohmann::json params) = 0;
  // The value of an expression (null when there is none); a page exception is
  // "page script: {}".
  virtual asio::awaitable<OpResult<nlohmann::json>> evaluate(std::string expression) = 0;
  // A function run with `this` bound to the element's node.
  virtual asio::awaitable<OpResult<nlohmann::json>> call_function_on(
      const PageElement& element, std::string function_declaration,
      std::vector<nlohmann::json> args) = 0;
  virtual asio::awaitable<OpResult<std::string>> page_url() = 0;
  // One query of a page-form selector, no waiting: the first visible match, else the first.
  virtual asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Selector& s) = 0;
  // Scrolls the element into view; its centre in CSS pixels, or the failure
  // "the element is not visible".
  virtual asio::awaitable<OpResult<Point>> element_center(const PageElement& element) = 0;
  virtual asio::awaitable<OpStatus> dispatch_mouse_event(std::string type, double x, double y,
                                                         std::uint32_t click_count) = 0;
  virtual asio::awaitable<OpStatus> click_at(double x, double y, std::uint32_t count) = 0;
  // { name, role, selector, tag, text, visible }.
  virtual asio::awaitable<OpResult<nlohmann::json>> describe_element(const PageElement& element,
                                                                     const Selector& found_by) = 0;
  // Resolves against the address the page last committed, applies the host guard (ending the
  // run itself when the host is not allowed), navigates and waits for the load.
  virtual asio::awaitable<OpStatus> navigate(std::string url) = 0;
  // 50 ms, then on in 50 ms slices while the page is loading; run over when the run ends.
  virtual asio::awaitable<OpStatus> settle() = 0;
  virtual asio::awaitable<OpResult<nlohmann::json>> accessibility_tree() = 0;
  // { title, url }, each the empty text when it cannot be read.
  virtual asio::awaitable<nlohmann::json> surface_info() = 0;
  // The encoded bytes (media type set from the format; no size is measured). Failures carry
  // the prefix "screenshot: " or "browser: ".
  virtual asio::awaitable<OpResult<CapturedImage>> capture_screenshot(ImageFormat format) = 0;

  // The rest have working defaults built on the operations above, so a fake need not
  // provide them.
  // Move and press at `from`, ten moves to `to`, release there; the first failure ends it.
  virtual asio::awaitable<OpStatus> drag_mouse(Point from, Point to);
  // Down ("keyDown" with the text when it types one, else "rawKeyDown"), then up.
  virtual asio::awaitable<OpStatus> send_key_chord(KeyChord chord);
  // The whole text in one "Input.insertText".
  virtual asio::awaitable<OpStatus> insert_text(std::string text);
  // insert_text, then call_function_on on the element; the real page sends both at once, so
  // the function must wait for the text itself.
  virtual asio::awaitable<OpResult<nlohmann::json>> insert_text_and_call(std::string text,
                                                                         const PageElement& element,
                                                                         std::string function_declaration,
                                                                         std::vector<nlohmann::json> args);
  // The click action: the element's centre, clicked. The real page first waits (until the
  // deadline) for the point to hit the element and makes sure the press reached it, and looks
  // an element rebuilt meanwhile up `again` by that selector (none: it fails as not visible).
  virtual asio::awaitable<OpStatus> click_element(const PageElement& element, std::uint32_t count,
                                                  Instant deadline, const Selector* again = nullptr);
  // Closes the page with its context; never fails. Called once, when its owner is done.
  virtual asio::awaitable<void> close() { co_return; }
  // The run whose end stops the waits (wait_for); none keeps them to their deadline.
  virtual std::shared_ptr<RunControl> run_control() const { return nullptr; }
  // Liveness, read without waiting: the page's renderer crashed; the browser connection ended.
  virtual bool crashed() const { return false; }
  virtual bool connection_closed() const { return false; }
  // Documents the page's main frame has started (opened, navigated); read without waiting.
  virtual std::uint64_t documents() const { return 0; }
  // How the navigation whose outcome the main frame shows failed ("navigation to {} failed:
  // {}", as a failed navigate says), read without waiting; none while it shows a document
  // that did not fail, or is still loading. With `since`, only a navigation asked for from then
  // on: an exploration command meets the failure of one before it on the same page.
  virtual std::optional<std::string> failed_navigation(std::optional<Instant> since = std::nullopt) const {
    (void)since;
    return std::nullopt;
  }
  // The address the main frame is still opening (its document neither shown nor failed), read
  // without waiting: the browser answers none of the page's scripts meanwhile.
  virtual std::optional<std::string> pending_navigation() const { return std::nullopt; }
  // Whether that address still waits for its site's connection (one that drops packets is
  // being tried until the agent gives it up), read without waiting.
  virtual bool connecting_navigation() const { return false; }
  // Whether the main frame's latest navigation failed and the browser's page for it has not
  // loaded yet, read without waiting.
  virtual bool failing_navigation() const { return false; }
  // How many documents the main frame has asked for so far (a link, a form, a script, a
  // refresh), read without waiting: one begun since an earlier reading changes it.
  virtual std::uint64_t navigations() const { return 0; }
};

// The desktop worker as a run uses it: one request and its answer. Worker failures keep
// their kind (fail or error); a broken connection is error-kind "desktop: {}".
class DesktopOps {
 public:
  virtual ~DesktopOps() = default;
  virtual asio::awaitable<OpResult<nlohmann::json>> request(std::string op,
                                                            nlohmann::json fields) = 0;
  // Whether the worker still answers (its output has not ended); read without waiting.
  virtual bool is_alive() const { return true; }
};

struct PageSurface {
  std::shared_ptr<PageOps> page;
};

struct DesktopSurface {
  std::string app;
  std::shared_ptr<DesktopOps> client;
  std::shared_ptr<RunControl> control;
};

// One per run: the page or the desktop application.
struct Surface {
  std::variant<PageSurface, DesktopSurface> value;

  bool is_page() const { return std::holds_alternative<PageSurface>(value); }
  bool is_desktop() const { return std::holds_alternative<DesktopSurface>(value); }
  PageOps* page() const {
    auto* p = std::get_if<PageSurface>(&value);
    return p ? p->page.get() : nullptr;
  }
  const DesktopSurface* desktop() const { return std::get_if<DesktopSurface>(&value); }
  // Whether an element was found on this kind of surface (else "element of another target").
  bool owns(const ElementHandle& element) const {
    return is_page() ? std::holds_alternative<PageElement>(element)
                     : std::holds_alternative<DesktopElement>(element);
  }
};

// ---------------------------------------------------------------------------------------------
// The surface operations: the same call on a page or a desktop application.

// Page: resolves the URL against the current one, applies the host guard (a refusal ends the
// run and answers run over), navigates and waits for the load. Desktop: an error.
asio::awaitable<OpStatus> navigate(const Surface& surface, std::string url);
// Page: 50 ms, then 50 ms slices while loading (run over once the run ends). Desktop: a pause.
asio::awaitable<OpStatus> settle(const Surface& surface, const RunTuning& tuning = {});
// One look for the element, no waiting.
asio::awaitable<OpResult<std::optional<ElementHandle>>> find_element(const Surface& surface,
                                                                     const Selector& selector);
// Looks every poll interval (page or desktop) until the state holds: the element found, or
// none (hidden with nothing matching). Looks at least once; after the deadline the failure
// "{} did not become {} within {}s", or, when a page's look-up itself did not end by then,
// "the look-up of {} did not finish within {}s", or "the page is still opening {}: {} could
// not be looked up within {}s" while the page's main frame waits for its next document. On a
// page whose main frame shows a failed navigation's outcome, that navigation's failure at once.
// Run over once the run ends: `control`, or else the surface's own.
asio::awaitable<OpResult<std::optional<ElementHandle>>> wait_for(
    Instant deadline, const Surface& surface, const Selector& selector, WaitState state,
    const RunTuning& tuning = {}, std::shared_ptr<RunControl> control = nullptr);
inline constexpr std::string_view kUnfinishedLookUp = "the look-up of ";
inline constexpr std::string_view kStillOpening = "the page is still opening ";
// The least time a look-up on a page is given, whatever the deadline: the browser may be slow
// to answer a first one.
inline constexpr auto kPageLookUpFloor = std::chrono::seconds(1);
// Why a page did not answer a look-up of `what` (as a message quotes it) within `waited`
// seconds (the wait's time-out): its navigation that failed meanwhile, named once its error page
// shows; or "the page is still opening {}: {} could not be looked up within {}s"; or "the
// look-up of {} did not finish within {}s". Run over once the run's deadline has passed: the
// run's time-out cut it.
asio::awaitable<OpError> unanswered_look_up(PageOps& page, std::string_view what, double waited,
                                            const RunTuning& tuning = {},
                                            std::shared_ptr<RunControl> control = nullptr);
// The seconds a wait from `start` until `deadline` is given (0 when the deadline came first).
inline double seconds_between(Instant start, Instant deadline) {
  return deadline > start ? std::chrono::duration<double>(deadline - start).count() : 0.0;
}
// Whether a failure of wait_for says that the look-up did not finish in time (also on a page
// still opening another address).
bool is_unfinished_look_up(const OpError& error);
inline constexpr std::string_view kFailedNavigation = "navigation to ";
// Whether a failure of wait_for is the page's failed navigation.
bool is_failed_navigation(const OpError& error);
// Page { title, url } (null title, empty URL when unreadable); desktop { app, title of the
// first window }. Never fails.
asio::awaitable<nlohmann::json> surface_info(const Surface& surface);
asio::awaitable<OpResult<nlohmann::json>> accessibility_tree(const Surface& surface);
// Never fails; a desktop close is bounded by the tuning's close limit.
asio::awaitable<void> close_surface(const Surface& surface, const RunTuning& tuning = {});
// The element's description; an element of the other kind of surface is an error.
asio::awaitable<OpResult<nlohmann::json>> describe_element(const Surface& surface,
                                                           const ElementHandle& element,
                                                           const Selector& found_by);
asio::awaitable<OpResult<CapturedImage>> capture_screenshot(const Surface& surface,
                                                            ImageFormat format);

// The desktop halves. One find request: the element, or none when nothing matches.
asio::awaitable<OpResult<std::optional<DesktopElement>>> find_desktop_element(
    const DesktopSurface& surface, const Selector& selector);
// { automationId, enabled, name, role, selector, tag, text, value, visible, window }.
nlohmann::json describe_desktop_element(const DesktopElement& element, const Selector& found_by);
// The desktop application's window titles, in the worker's order.
asio::awaitable<OpResult<std::vector<std::string>>> window_titles(const DesktopSurface& desktop);

// The working state of one run while its script runs; created by the host-call loop and
// lent to the actions and the evidence operations. One call is served at a time, so it needs
// no lock.
struct RunState {
  std::vector<ql_core::StepRecord> steps;
  std::string output;
  std::vector<ql_core::EvidenceRecord> evidence;
  Instant run_start;
  Instant step_start;
  ql_core::Duration waited;
  Surface* surface = nullptr;  // borrowed
  std::shared_ptr<RunControl> control;
  const JourneyEntry* journey = nullptr;  // read only
  const RunLimits* limits = nullptr;      // read only
  std::string run_id;
  std::uint64_t evidence_bytes = 0;
  std::uint32_t actions = 0;
  std::uint32_t screenshots = 0;
  bool step_open = false;
  bool output_truncated = false;
  RunTuning tuning;
  bool evidence_ceiling_noted = false;  // the full-evidence ceiling has been logged once
  // Set as the run's end takes its evidence: the page's navigations it has looked at (one still
  // under way it stopped, so the snapshot is waited for as any other). Only one the page begins
  // since holds a snapshot back, as mid-run; with `end_looks_again` it is given up at once,
  // since the end then looks at that navigation as at one under way when it began.
  std::optional<std::uint64_t> end_looked_at;
  bool end_looks_again = false;

  RunState(Instant start, Surface& s, std::shared_ptr<RunControl> c, const JourneyEntry& j,
           const RunLimits& l, std::string id)
      : run_start(start), step_start(start), surface(&s), control(std::move(c)), journey(&j),
        limits(&l), run_id(std::move(id)) {}
};

}  // namespace ql_journey
