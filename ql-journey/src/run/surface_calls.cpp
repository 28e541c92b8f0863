/*
 * Lets the rest of a run look for, wait on, describe, capture and close things without knowing
 * whether it drives a browser page or a desktop application. A surface with a page gets the call
 * forwarded to that page; otherwise the call becomes a named JSON request to the desktop worker,
 * whose answer is checked by the ql_desktop readers before use. Waiting is built on repeated
 * lookups through find_element. Nothing is remembered here between calls, and failures mostly
 * travel back as values for the caller to turn into the run's outcome.
 */
#include "ql_journey/run/surface_calls.h"

#include <cstdio>
#include <limits>

#include "ql_core/base64.h"
#include "ql_core/json.h"
#include "ql_core/sync.h"
#include "ql_desktop/query.h"
#include "ql_desktop/records.h"

namespace ql_journey::surface_calls {

using nlohmann::json;

namespace {

std::unexpected<OpError> unexpected_answer(const std::string& what) {
  return op_error("desktop: unexpected answer: " + what);
}

// A worker's element record, kept as the worker sent it once it reads as an element.
OpResult<DesktopElement> read_desktop_element(json value) {
  auto element = ql_desktop::element_from_value(value);
  if (!element) return unexpected_answer(element.error().message());
  // The reader got the value without a move, so it is still whole here. The raw record is kept
  // because the visibility test and the description read their fields from it later.
  return DesktopElement{element->id, std::move(value)};
}

// Answers from the moment the element was found and asks nothing again. A desktop record whose
// "visible" is missing or not a boolean counts as not visible, so a wait for Hidden accepts it at
// once while a wait for Visible keeps polling.
bool element_visible(const ElementHandle& e) {
  if (const auto* p = std::get_if<PageElement>(&e)) return p->visible;
  const auto& d = std::get<DesktopElement>(e);
  auto v = d.record.find("visible");
  return v != d.record.end() && v->is_boolean() && v->get<bool>();
}

// A negative span reads as zero; 2.34 seconds gives "2.3".
std::string seconds_one_decimal(Clock::duration d) {
  double secs = std::chrono::duration<double>(d).count();
  if (secs < 0) secs = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

// A null counts as missing: {"name": null} with the fallback "" gives "". Any other value is
// passed on with whatever type it has.
json text_or(const json& record, const char* key, json fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return *it;
}

}  // namespace

// Attached and Present are the same condition in wait_for; only the word differs, so that a
// message uses the term of its own surface.
std::string_view wait_state_word(WaitState state, bool desktop) {
  switch (state) {
    case WaitState::Visible: return "visible";
    case WaitState::Attached:
    case WaitState::Present: return desktop ? "present" : "attached";
    case WaitState::Hidden: return "hidden";
  }
  return "visible";
}

// There are three outcomes to tell apart: an error when the lookup itself failed, an empty
// optional when nothing matches, and the element.
asio::awaitable<OpResult<std::optional<ElementHandle>>> find_element(Surface& surface,
                                                                     const Selector& selector) {
  using Found = std::optional<ElementHandle>;
  if (auto* page = surface.page()) {
    auto found = co_await page->query_element(selector);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return Found{};
    co_return Found{ElementHandle{std::move(**found)}};
  }
  // Without a page the surface must be a desktop one; the pointer is used below without a check.
  const auto* desktop = surface.desktop();
  auto query = ql_desktop::query_from_selector(selector);
  if (!query) co_return op_error(std::move(query.error()));
  json fields = json::object();
  fields["query"] = ql_core::query_to_json(*query);
  auto answer = co_await desktop->client->request("find", std::move(fields));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The worker answers null for no match, which is a normal result and must not reach the element
  // reader.
  if (answer->is_null()) co_return Found{};
  auto element = read_desktop_element(std::move(*answer));
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return Found{ElementHandle{std::move(*element)}};
}

// The deadline is checked after a lookup, so even one already past allows one look, unless the run
// is over. It does not cut short a lookup in progress. With instant lookups, a 1 s deadline and a
// 400 ms poll, the looks come at about 0, 400, 800 and 1000 ms, and the last one decides.
asio::awaitable<OpResult<std::optional<ElementHandle>>> wait_for(Surface& surface,
                                                                 const Selector& selector,
                                                                 WaitState state, Instant deadline,
                                                                 RunControl& control,
                                                                 const RunTuning& tuning) {
  const bool desktop = surface.is_desktop();
  if (!desktop && selector.is_desktop_form()) {
    co_return op_error(ql_core::selector_text(selector) +
                       " is a desktop selector; browser journeys select by { role, name }, { text } or CSS");
  }
  const auto started = Clock::now();
  const auto poll = desktop ? tuning.desktop_poll : tuning.page_poll;
  for (;;) {
    if (control.is_over()) co_return std::unexpected(OpError::run_over());
    auto found = co_await find_element(surface, selector);
    // A lookup error ends the wait at once; only a state that does not hold yet is tried again.
    if (!found) co_return std::unexpected(std::move(found.error()));
    bool holds = false;
    switch (state) {
      case WaitState::Visible: holds = *found && element_visible(**found); break;
      case WaitState::Attached:
      case WaitState::Present: holds = found->has_value(); break;
      // Hidden also holds when nothing matches, so a successful wait may return an empty optional;
      // callers must check before using the element.
      case WaitState::Hidden: holds = !*found || !element_visible(**found); break;
    }
    if (holds) co_return std::move(*found);
    auto now = Clock::now();
    if (now >= deadline) {
      // A fail rather than an error: fail_op records the run as Failed for this kind, and as Error
      // for a broken request or selector.
      co_return op_fail(ql_core::selector_text(selector) + " did not become " +
                        std::string(wait_state_word(state, desktop)) + " within " +
                        seconds_one_decimal(now - started) + "s");
    }
    // Sleeping no longer than the time left keeps the final look at the deadline instead of up to
    // a whole poll after it.
    co_await ql_core::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

json describe_desktop_element(const DesktopElement& element, const Selector& found_by) {
  const json& r = element.record;
  json value = text_or(r, "value", nullptr);
  json name = text_or(r, "name", "");
  json d = json::object();
  d["automationId"] = text_or(r, "automationId", "");
  d["enabled"] = text_or(r, "enabled", false);
  d["name"] = name;
  d["role"] = text_or(r, "role", "");
  d["selector"] = ql_core::selector_to_json(found_by);
  d["tag"] = text_or(r, "className", "");
  // A control without a value shows its name as text: name "Save" with a null value gives "Save",
  // while name "Amount" with value "12" gives "12". An empty string is not null, so it stays the
  // text.
  d["text"] = value.is_null() ? name : value;
  d["value"] = value;
  d["visible"] = text_or(r, "visible", false);
  d["window"] = text_or(r, "window", "");
  return d;
}

asio::awaitable<OpResult<json>> describe_element(Surface& surface, const ElementHandle& element,
                                                 const Selector& found_by) {
  // Must come before the std::get calls below, which throw when the handle holds the other kind of
  // element.
  if (!surface.owns(element)) co_return op_error("element of another target");
  if (auto* page = surface.page()) {
    co_return co_await page->describe_element(std::get<PageElement>(element), found_by);
  }
  co_return describe_desktop_element(std::get<DesktopElement>(element), found_by);
}

asio::awaitable<OpStatus> navigate(Surface& surface, std::string url) {
  auto* page = surface.page();
  if (!page) co_return op_error("app.navigate is for browser journeys");
  co_return co_await page->navigate(std::move(url));
}

asio::awaitable<OpStatus> settle(Surface& surface, const RunTuning& tuning) {
  if (auto* page = surface.page()) co_return co_await page->settle();
  // The desktop branch is a fixed pause that cannot fail; a page reports its own result.
  co_await ql_core::sleep_for(tuning.desktop_settle);
  co_return OpStatus{};
}

asio::awaitable<OpResult<json>> accessibility_tree(Surface& surface) {
  if (auto* page = surface.page()) co_return co_await page->accessibility_tree();
  co_return co_await surface.desktop()->client->request("snapshot", json::object());
}

asio::awaitable<OpResult<std::vector<std::string>>> window_titles(const DesktopSurface& desktop) {
  auto answer = co_await desktop.client->request("windows", json::object());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto windows = ql_desktop::window_list_from_value(*answer);
  if (!windows) co_return unexpected_answer(windows.error().message());
  std::vector<std::string> titles;
  for (auto& w : *windows) titles.push_back(std::move(w.title));
  co_return titles;
}

asio::awaitable<json> surface_info(Surface& surface) {
  if (auto* page = surface.page()) co_return co_await page->surface_info();
  const auto* desktop = surface.desktop();
  auto titles = co_await window_titles(*desktop);
  // There is no way to return an error here, so a failed window request and an empty list both
  // give an empty title.
  std::string title = titles && !titles->empty() ? titles->front() : std::string();
  json info = json::object();
  info["app"] = desktop->app;
  info["title"] = std::move(title);
  co_return info;
}

asio::awaitable<OpResult<std::vector<std::uint8_t>>> capture_screenshot(Surface& surface,
                                                                        ImageFormat format) {
  if (auto* page = surface.page()) {
    auto image = co_await page->capture_screenshot(format);
    if (!image) co_return std::unexpected(std::move(image.error()));
    co_return std::move(image->bytes);
  }
  json fields = json::object();
  fields["jpeg_quality"] =
      format.jpeg_quality ? json(std::min<unsigned>(*format.jpeg_quality, 100)) : json();
  auto answer = co_await surface.desktop()->client->request("screenshot", std::move(fields));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto image = ql_desktop::image_from_value(*answer);
  if (!image) co_return unexpected_answer(image.error().message());
  auto bytes = ql_core::base64_decode(image->data);
  if (!bytes) co_return op_error("screenshot: " + bytes.error().message());
  co_return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

asio::awaitable<void> close_surface(Surface& surface, const RunTuning& tuning) {
  if (auto* page = surface.page()) {
    co_await page->close();
    co_return;
  }
  auto client = surface.desktop()->client;
  try {
    // The answer and a time-out are both ignored. When the run has ended with an earlier answer
    // still owed, RunDesktop refuses this request at once, so the limit is not waited out.
    co_await ql_core::race_deadline(client->request("close", json::object()),
                                    Clock::now() + tuning.close_limit);
  } catch (const std::exception&) {
    // Nothing that happens while closing changes the run.
  }
}

}  // namespace ql_journey::surface_calls
