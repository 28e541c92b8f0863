/*
 * Carries out the app calls of a journey script: perform_action finds the call's name in a table
 * and awaits the function listed there with the call's JSON arguments. An action typically reads
 * its arguments, waits for its element, then takes one of two paths, commands to a browser page or
 * a request to the desktop worker. RunState travels through all of them and holds the surface, the
 * run's control and deadline, the tuning, the secrets and the counters that outlast a single
 * action. Actions that can change the page mostly end in settled, which waits for the surface to
 * calm down and reports a navigation that failed. A null JSON answer means success with nothing to
 * tell.
 */
#include "ql_journey/run/actions.h"

#include <array>
#include <cmath>
#include <limits>


#include "ql_core/sync.h"
#include "ql_core/text.h"
#include "ql_core/unicode.h"
#include "ql_journey/run/evidence.h"
#include "ql_journey/script/api.h"
#include "page_js.h"

namespace ql_journey {

using nlohmann::json;

// Its answer steers fill_page_element: "done", "type", a word for a passing state, or an object
// that says why the value did not go in. A new answer here needs a branch there, or it ends as
// "the element is not editable".
const std::string_view kFillScript = page_js::fill;

// Must answer true when the element was emptied, since act_clear takes anything else as not
// editable. The fill path runs it too, for an empty value, and looks only at whether the call
// itself failed.
const std::string_view kClearScript = page_js::clear;

// Run after text was inserted, with the wanted value as its first argument. A second argument of
// true says that the insert has already been answered; fill_page_element adds it on the repeat
// call after "unheard".
const std::string_view kTypedScript = page_js::typed;

const std::string_view kReadTextScript = page_js::read_text;

// The test for a body matters while a document is still being built: without one the expression
// gives the empty text rather than throwing.
const std::string_view kBodyTextExpression = "document.body ? document.body.innerText : ''";

namespace {

// One lasting null that arg and act_wait_for can hand out by reference in place of a missing
// value; a temporary would be gone before the caller read it.
const json kNull;

// Now plus the element wait, never past the run's deadline.
Instant element_deadline(const RunState& state) {
  // With 5 s of element wait and 2 s left of the run, the answer is 2 s from now.
  return std::min(state.control->deadline(),
                  add_millis_saturating(Clock::now(), static_cast<double>(state.tuning.element_wait.count())));
}

// The element by its selector, visible by the deadline; "no visible element matches {}" when
// it is not.
asio::awaitable<OpResult<ElementHandle>> resolve_element_by(RunState& state, const Selector& selector,
                                                            Instant deadline);

// The reference points into args or at kNull, so it holds as long as the argument list does. A
// missing argument and an explicit null look the same to callers.
const json& arg(const std::vector<json>& args, std::size_t i) { return i < args.size() ? args[i] : kNull; }

// Throws std::bad_variant_access on a page's handle, so callers check that the surface owns the
// element and come here only on the desktop branch.
std::uint32_t element_id(const ElementHandle& e) { return std::get<DesktopElement>(e).id; }

std::vector<json> one_argument(const std::string& v) {
  std::vector<json> args;
  args.emplace_back(v);
  return args;
}

// Ends the recursion of the template below once all the name and value pairs are used up.
inline void put(json&) {}
template <class V, class... Rest>
void put(json& o, const char* key, V&& value, Rest&&... rest) {
  // Takes one pair and passes the rest on. An odd number of arguments does not compile, and a name
  // given twice keeps its last value.
  o[key] = json(std::forward<V>(value));
  put(o, std::forward<Rest>(rest)...);
}

// A worker request's fields, given as name, value, name, value...
template <class... A>
json fields(A&&... a) {
  // Starts from an explicit object, as a default json would be null and a request without fields
  // would then send null instead of {}.
  json o = json::object();
  put(o, std::forward<A>(a)...);
  return o;
}

// A worker request whose answer is not looked at.
asio::awaitable<OpStatus> desktop_request(RunState& state, const char* op, json f) {
  // Only for a desktop surface: desktop() is dereferenced unchecked, so callers test page() first.
  // The worker's answer is dropped, but its error is passed on.
  auto r = co_await state.surface->desktop()->client->request(op, std::move(f));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return OpStatus{};
}

asio::awaitable<OpResult<json>> settled(RunState& state, OpStatus done) {
  // An action that failed returns its own error here, before any waiting, so that settling can
  // neither delay nor replace it.
  if (!done) co_return std::unexpected(std::move(done.error()));
  auto s = co_await settle(*state.surface, state.tuning);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The action took the page somewhere it could not go: the step that waited for that
  // navigation says so, as the next one's look-up would.
  if (const auto* page = state.surface->page())
    if (auto failed = page->failed_navigation()) co_return op_fail(std::move(*failed));
  co_return json();
}

// The options object of an action, read against its known names.
template <std::size_t N>
OpResult<json> options(const std::vector<json>& args, const std::array<std::string_view, N>& known) {
  // An options argument that was left out becomes an empty object, so callers can search the
  // result without a null check. A failed parse is passed on as the action's error.
  auto o = parse_action_options(args, known);
  if (!o) return std::unexpected(std::move(o.error()));
  return o->value_or(json::object());
}

// Brings the count into 1 to 3: 0 gives 1 and 7 gives 3. A missing count, a text or a fraction
// such as 2.0, which JSON holds as a float, gives 1.
std::uint32_t click_count(const json& opts) {
  auto c = opts.find("count");
  if (c == opts.end() || !c->is_number_integer()) return 1;
  // Unsigned values are read as such because one above the signed range would turn negative in the
  // branch below and give 1, where a huge count should give 3.
  if (c->is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c->get<std::uint64_t>(), 1, 3));
  auto v = c->get<std::int64_t>();
  return v < 0 ? 1 : static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, 3));
}

ql_core::Duration duration_of_millis(std::uint64_t ms) { return ql_core::Duration::from_millis(ms); }

// Adds without wrapping round: 1.6 s and 2.7 s give 1,300,000,000 ns, so one second is carried and
// the result is 4 s and 300,000,000 ns. A sum that does not fit becomes the largest duration,
// which keeps act_wait's comparison with its bound right even for absurd waits.
ql_core::Duration add_saturating(ql_core::Duration a, ql_core::Duration b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
  std::uint64_t carry = nanos / 1'000'000'000;
  // The second test relies on the first: a.secs + b.secs is only computed once it is known not to
  // overflow, and then the carry is checked against the room left.
  if (a.secs > kMax - b.secs || a.secs + b.secs > kMax - carry) return ql_core::Duration{kMax, 999'999'999};
  return ql_core::Duration{a.secs + b.secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

double seconds_of(ql_core::Duration d) {
  return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9;
}

// --- the actions ------------------------------------------------------------------------------

asio::awaitable<OpResult<json>> act_find(RunState& state, const std::vector<json>& args) {
  auto sel = selector_argument(args, 0);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  // Refused before the look-up, so the author is told that the form is wrong instead of getting
  // the null that stands for an absent element.
  if (state.surface->is_page() && sel->is_desktop_form()) {
    co_return op_error(cut_argument(ql_core::selector_text(*sel)) +
                       " is a desktop selector; browser journeys select by { role, name }, { text } or CSS");
  }
  auto found = co_await find_element(*state.surface, *sel);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Finding nothing is an answer, not an error: the script gets null and can branch on it. This
  // action has no deadline of its own; waiting is what waitFor is for.
  if (!*found) co_return json();
  co_return co_await describe_element(*state.surface, **found, *sel);
}

// Polls until the URL contains the wanted text, anywhere in it and with case respected; an empty
// text matches at the first read.
asio::awaitable<OpResult<json>> wait_url(RunState& state, const std::string& wanted, Instant deadline) {
  auto* page = state.surface->page();
  if (!page) {
    co_return op_error(
        "waitFor({ url }) is for browser journeys; desktop journeys wait for a window with waitFor({ window })");
  }
  // Kept only so that an unanswered look-up can say how many seconds the wait was meant to last.
  const Instant start = Clock::now();
  for (;;) {
    if (state.control->is_over()) co_return std::unexpected(OpError::run_over());
    // The browser answers no script of a page whose navigation is under way.
    auto read = co_await ql_core::race_deadline(page->page_url(), std::max(deadline, Clock::now() + kPageLookUpFloor));
    // Nothing here means that the page gave no answer in time, which differs from an answer that
    // is an error, handled below. The race runs to the later of the deadline and a minimum time
    // from now, so a timeout of 0 still gives the page a chance to answer.
    if (!read)
      co_return std::unexpected(
          co_await unanswered_look_up(*page, "the URL", seconds_between(start, deadline), state.tuning, state.control));
    auto& url = *read;
    if (!url) co_return std::unexpected(std::move(url.error()));
    // Tested before the failed navigation and the deadline, so a URL that matches on the last look
    // still passes.
    if (url->find(wanted) != std::string::npos) co_return json(*url);
    if (auto failed = page->failed_navigation()) co_return op_fail(std::move(*failed));
    if (Clock::now() >= deadline) {
      // Secrets out before the cut: a cut through a secret would leave a piece no redaction knows.
      const std::string shown = cut_argument(redact_secrets(state.journey->secrets.values, *url));
      co_return op_fail("the URL did not match " + quoted_argument(wanted) + " (at " + shown + ")");
    }
    // The pause is not cut to the deadline, so the last look can come up to one poll interval
    // after it.
    co_await ql_core::sleep_for(state.tuning.page_poll);
  }
}

// Polls the open windows until a title contains the wanted text, ignoring case: "report" finds
// "Monthly Report". The title is returned in its own spelling.
asio::awaitable<OpResult<json>> wait_window(RunState& state, const std::string& wanted, Instant deadline) {
  const auto* desktop = state.surface->desktop();
  if (!desktop) co_return op_error("waitFor({ window }) is for desktop journeys");
  const std::string want = ql_core::lower_case(wanted);
  for (;;) {
    if (state.control->is_over()) co_return std::unexpected(OpError::run_over());
    auto titles = co_await window_titles(*desktop);
    if (!titles) co_return std::unexpected(std::move(titles.error()));
    for (const auto& t : *titles) {
      if (ql_core::lower_case(t).find(want) != std::string::npos) co_return json(t);
    }
    // Checked after the titles were read and compared, so there is at least one full look, and the
    // message lists the windows of that last look.
    if (Clock::now() >= deadline) {
      std::string open;
      for (const auto& t : *titles)
        open += (open.empty() ? "" : ", ") + quoted_argument(redact_secrets(state.journey->secrets.values, t));
      co_return op_fail("no window titled " + quoted_argument(wanted) + " appeared (open: " +
                        (open.empty() ? std::string("none") : open) + ")");
    }
    co_await ql_core::sleep_for(state.tuning.desktop_poll);
  }
}

// Three kinds of target share this call. URL and window targets are tried first, and what matches
// neither is read as a selector, so a new kind of target must be recognised above
// selector_argument.
asio::awaitable<OpResult<json>> act_wait_for(RunState& state, const std::vector<json>& args) {
  static constexpr std::array<std::string_view, 2> kKnown{"timeout", "state"};
  auto opts = options(args, kKnown);
  if (!opts) co_return std::unexpected(std::move(opts.error()));
  // Without a usable timeout the wait may last until the run's deadline, not just the shorter
  // element wait that click and fill use.
  const Instant deadline = action_deadline(state, opts->contains("timeout") ? (*opts)["timeout"] : kNull);
  const json& target = arg(args, 0);
  if (target.is_object() && target.contains("url")) {
    if (!target["url"].is_string()) co_return op_error("url must be a string");
    co_return co_await wait_url(state, target["url"].get<std::string>(), deadline);
  }
  // A window target must have no other member: an object with window and something else goes on to
  // be read as a selector. A url member, by contrast, decides the matter whatever stands beside
  // it.
  if (target.is_object() && target.size() == 1 && target.contains("window")) {
    if (!target["window"].is_string()) co_return op_error("window must be a string");
    co_return co_await wait_window(state, target["window"].get<std::string>(), deadline);
  }
  auto sel = selector_argument(args, 0);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  WaitState ws = WaitState::Visible;
  // A state that is not a string is passed over and leaves Visible in force; only an unknown word
  // is an error.
  if (auto s = opts->find("state"); s != opts->end() && s->is_string()) {
    const auto& word = s->get_ref<const std::string&>();
    if (word == "attached") {
      ws = WaitState::Attached;
    } else if (word == "hidden") {
      ws = WaitState::Hidden;
    } else if (word != "visible") {
      co_return op_error("unknown state " + quoted_argument(word));
    }
  }
  auto found = co_await wait_for(deadline, *state.surface, *sel, ws, state.tuning, state.control);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A wait can succeed with no element to hand back, as when the awaited state is its absence;
  // there is nothing to describe then.
  if (!*found) co_return json();
  co_return co_await describe_element(*state.surface, **found, *sel);
}

asio::awaitable<OpResult<json>> act_click(RunState& state, const std::vector<json>& args) {
  static constexpr std::array<std::string_view, 1> kKnown{"count"};
  auto sel = selector_argument(args, 0);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  auto opts = options(args, kKnown);
  if (!opts) co_return std::unexpected(std::move(opts.error()));
  const std::uint32_t count = click_count(*opts);
  // The element's wait and the wait for a point that hits it share one limit.
  const Instant deadline = std::min(
      state.control->deadline(),
      add_millis_saturating(Clock::now(), static_cast<double>(state.tuning.element_wait.count())));
  // The deadline above was taken before this wait, so the time spent here comes off the click's
  // share: with a 10 s element wait, an element that shows after 4 s leaves about 6 s for
  // click_element.
  auto el = co_await resolve_action_element(state, *sel);
  if (!el) co_return std::unexpected(std::move(el.error()));
  // Has to come before the std::get and element_id below, which throw on a handle of the other
  // kind.
  if (!state.surface->owns(*el)) co_return op_error("element of another target");
  OpStatus done;
  if (auto* page = state.surface->page()) {
    // The selector goes as a pointer to this coroutine's own copy, which stays alive because the
    // call is awaited right here.
    done = co_await page->click_element(std::get<PageElement>(*el), count, deadline, &*sel);
  } else {
    done = co_await desktop_request(state, "click", fields("element", element_id(*el), "count", count));
  }
  co_return co_await settled(state, std::move(done));
}

// A page or worker text in a message: secrets out before the cut, which could leave a piece
// of one that no redaction knows.
std::string shown_text(const RunState& state, const std::string& text) {
  return quoted_argument(redact_secrets(state.journey->secrets.values, text));
}

// A text member of a page's answer; anything else reads as the empty text.
std::string text_member(const json& answer, const char* key) {
  auto m = answer.find(key);
  return m != answer.end() && m->is_string() ? m->get<std::string>() : std::string();
}

// A field that set the value aside, as the fill and typed scripts answer it.
OpError refused_value(const RunState& state, const json& answer, const std::string& value) {
  // An answer with refused "date" and form "yyyy-mm-dd" reads "the date field did not take ...: it
  // takes yyyy-mm-dd". The members form and focus are optional, and each adds its part only when
  // it has text.
  const std::string kind = text_member(answer, "refused");
  const std::string form = text_member(answer, "form");
  std::string field = kind == "editable" ? "the editable element"
                      : kind == "textarea" ? "the textarea"
                                           : "the " + kind + " field";
  // A name the page gave (its id, its classes) is the page's text: a secret there is shown as
  // any is.
  const std::string focus = redact_secrets(state.journey->secrets.values, text_member(answer, "focus"));
  return OpError::fail(field + " did not take " + shown_text(state, value) +
                       (form.empty() ? std::string() : ": it takes " + form) +
                       (focus.empty() ? std::string() : " (the focus went to " + focus + ")"));
}

OpError missing_option(const RunState& state, const json& answer, const std::string& value) {
  // The page lists the first few; a page's own scripts could make that list anything.
  constexpr std::size_t kListed = 10;
  std::string listed;
  // Counts the options really listed, not the entries seen: entries that are not strings are
  // skipped and so fall under the "more" at the end.
  std::size_t shown = 0;
  if (auto m = answer.find("missing"); m != answer.end() && m->is_array()) {
    for (const auto& o : *m) {
      if (shown == kListed) break;
      if (!o.is_string()) continue;
      listed += (listed.empty() ? "" : ", ") + shown_text(state, o.get<std::string>());
      ++shown;
    }
  }
  const auto count = answer.find("count");
  // With 10 options listed and a count of 25 this adds " and 15 more". The type is tested first
  // because the page supplies the count, and get would throw on a text; a count no larger than the
  // list adds nothing.
  if (count != answer.end() && count->is_number_integer() && count->get<std::int64_t>() > std::int64_t(shown))
    listed += " and " + std::to_string(count->get<std::int64_t>() - std::int64_t(shown)) + " more";
  return OpError::fail("the select has no option " + shown_text(state, value) +
                       (listed.empty() ? std::string(" (it has none)") : " (its options: " + listed + ")"));
}

// A field no text goes into, said with what to do instead.
OpError cannot_fill(const Selector& selector, const std::string& type) {
  const std::string sel = cut_argument(ql_core::selector_text(selector));
  // Has a message of its own because the advice to click, given for the other types, would not
  // help with a file input.
  if (type == "file") return OpError::error(sel + " is a file input, which a journey cannot fill");
  const std::string what = type == "checkbox" ? "a checkbox"
                           : type == "radio"  ? "a radio button"
                           : type == "image"  ? "an image button"
                                              : "a " + type + " button";
  return OpError::error(sel + " is " + what + ": click it rather than fill it");
}

// Fills a page element. A field disabled or read-only for a moment, a select whose option
// is not there yet or disabled (sold out until another choice is made), or an element the
// page replaced is waited for until the deadline, as a click waits; the element found again
// replaces `el`. `explain` is cleared for an error that says itself what to do instead.
asio::awaitable<OpStatus> fill_page_element(RunState& state, ElementHandle& el, const Selector& selector,
                                            const std::string& value, Instant deadline, bool& explain) {
  // Each turn runs the fill script and sorts its answer: finished, text still to be typed, a final
  // refusal, or a state that may pass. Only the last kind reaches the deadline test and the pause
  // below; the others return from within the loop.
  auto* page = state.surface->page();
  for (;;) {
    if (state.control->is_over()) co_return std::unexpected(OpError::run_over());
    // Taken anew on each turn, because the end of the loop may have put another element into el.
    const auto& element = std::get<PageElement>(el);
    auto answer = co_await page->call_function_on(element, std::string(kFillScript), one_argument(value));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (*answer == "done") co_return OpStatus{};
    // The script left the text to be typed in. An empty value has nothing to type, so the field is
    // cleared instead.
    if (*answer == "type") {
      if (value.empty()) {
        auto cleared = co_await page->call_function_on(element, std::string(kClearScript), {});
        if (!cleared) co_return std::unexpected(std::move(cleared.error()));
        co_return OpStatus{};
      }
      // Inserts the text and asks the typed script about it in one call. A text answer other than
      // "unheard" counts as taken, while an object carries the reason why the field set the value
      // aside.
      auto took = co_await page->insert_text_and_call(value, element, std::string(kTypedScript), one_argument(value));
      if (took && *took == "unheard") {
        // Nothing was heard while the text was on its way; it is in now that the insert is answered.
        std::vector<json> landed = one_argument(value);
        landed.emplace_back(true);
        took = co_await page->call_function_on(element, std::string(kTypedScript), std::move(landed));
      }
      if (!took) co_return std::unexpected(std::move(took.error()));
      if (took->is_object()) co_return std::unexpected(refused_value(state, *took, value));
      co_return OpStatus{};
    }
    if (answer->is_object()) {
      if (answer->contains("cannot")) {
        explain = false;
        co_return std::unexpected(cannot_fill(selector, text_member(*answer, "cannot")));
      }
      if (answer->contains("refused")) co_return std::unexpected(refused_value(state, *answer, value));
      // An object may still stand for something that passes: an option that is missing, or one
      // that is disabled. The plain word "disabled" in the branch below is about the element
      // itself, so the two shapes must be kept apart.
      if (!answer->contains("missing") && !answer->contains("disabled"))
        co_return op_error("the element is not editable");
    } else if (*answer != "disabled" && *answer != "readonly" && *answer != "detached") {
      co_return op_error("the element is not editable");
    }
    // Comes after the attempt, so a field is tried at least once even when finding it used up the
    // whole wait.
    if (Clock::now() >= deadline) {
      if (*answer == "disabled") co_return op_fail("the element is disabled");
      if (*answer == "detached") co_return op_fail("the element is not visible");
      // On an answer that is a plain word contains is simply false, so this matches only the
      // object that names a disabled option. What passes all the tests here is "readonly", which
      // gets the general message.
      if (answer->contains("disabled")) {
        const std::string option = text_member(*answer, "disabled");
        co_return op_fail("the select's option " + shown_text(state, option) + " is disabled");
      }
      if (answer->is_object()) co_return std::unexpected(missing_option(state, *answer, value));
      co_return op_error("the element is not editable");
    }
    co_await ql_core::sleep_for(state.tuning.page_poll);
    if (*answer == "detached") {
      // Rendered anew: the same selector finds the field that took its place.
      auto found = co_await resolve_element_by(state, selector, deadline);
      // The new look-up runs to the same deadline, so an element that is replaced again and again
      // cannot stretch the wait.
      if (!found) co_return std::unexpected(std::move(found.error()));
      // Also changes the caller's handle, so act_fill's explanation of a later error describes the
      // element now on the page and not the one that went away.
      el = std::move(*found);
    }
  }
}

asio::awaitable<OpResult<json>> act_fill(RunState& state, const std::vector<json>& args) {
  auto sel = selector_argument(args, 0);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  // Read before the element is looked for, so a value that cannot be used fails at once instead of
  // after the wait.
  auto value = secret_value(state.journey->secrets.values, arg(args, 1));
  if (!value) co_return std::unexpected(std::move(value.error()));
  // The element's wait and the wait for a field that is not ready share one limit.
  const Instant deadline = element_deadline(state);
  auto el = co_await resolve_element_by(state, *sel, deadline);
  if (!el) co_return std::unexpected(std::move(el.error()));
  // Stays true unless fill_page_element reports an error that already carries its advice; adding
  // "select the field itself" to "click it rather than fill it" would contradict it.
  bool explain = true;
  OpStatus done;
  if (!state.surface->owns(*el)) {
    done = op_error("element of another target");
  } else if (state.surface->page()) {
    done = co_await fill_page_element(state, *el, *sel, *value, deadline, explain);
  } else {
    done = co_await desktop_request(state, "fill", fields("element", element_id(*el), "value", *value));
  }
  // Errors leave before settled is reached, so that call can be given a fresh success status.
  if (!done) {
    if (!explain) co_return std::unexpected(std::move(done.error()));
    co_return std::unexpected(co_await explain_field_error(state, *el, *sel, std::move(done.error())));
  }
  co_return co_await settled(state, OpStatus{});
}

asio::awaitable<OpResult<json>> act_clear(RunState& state, const std::vector<json>& args) {
  auto sel = selector_argument(args, 0);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  auto el = co_await resolve_action_element(state, *sel);
  if (!el) co_return std::unexpected(std::move(el.error()));
  OpStatus done;
  if (!state.surface->owns(*el)) {
    done = op_error("element of another target");
  } else if (auto* page = state.surface->page()) {
    auto answer = co_await page->call_function_on(std::get<PageElement>(*el), std::string(kClearScript), {});
    if (!answer) {
      done = std::unexpected(std::move(answer.error()));
    } else if (*answer != true) {
      done = op_error("the element is not editable");
    }
  } else {
    done = co_await desktop_request(state, "clear", fields("element", element_id(*el)));
  }
  if (!done) co_return std::unexpected(co_await explain_field_error(state, *el, *sel, std::move(done.error())));
  co_return json();
}

asio::awaitable<OpResult<json>> act_press(RunState& state, const std::vector<json>& args) {
  const json& a = arg(args, 0);
  // An argument that is not a string becomes the empty key and is judged like any other name: by
  // parse_key for a page, by the worker for a desktop app.
  const std::string key = a.is_string() ? a.get<std::string>() : std::string();
  OpStatus done;
  if (auto* page = state.surface->page()) {
    auto chord = parse_key(key);
    if (!chord) co_return op_error("unknown key " + quoted_argument(key));
    done = co_await page->send_key_chord(*chord);
  } else {
    done = co_await desktop_request(state, "press", fields("key", key));
  }
  co_return co_await settled(state, std::move(done));
}

// Names no element: the text is sent to the surface as a whole, so a script has to put the focus
// where it wants the text beforehand.
asio::awaitable<OpResult<json>> act_type_text(RunState& state, const std::vector<json>& args) {
  auto value = secret_value(state.journey->secrets.values, arg(args, 0));
  if (!value) co_return std::unexpected(std::move(value.error()));
  OpStatus done;
  if (auto* page = state.surface->page()) {
    done = co_await page->insert_text(std::move(*value));
  } else {
    done = co_await desktop_request(state, "type", fields("text", *value));
  }
  co_return co_await settled(state, std::move(done));
}

asio::awaitable<OpResult<json>> act_read_text(RunState& state, const std::vector<json>& args) {
  std::optional<ElementHandle> el;
  // Without a selector el stays empty, and the text of the whole page is read; the desktop worker
  // gets a null element in that case.
  if (!arg(args, 0).is_null()) {
    auto sel = selector_argument(args, 0);
    if (!sel) co_return std::unexpected(std::move(sel.error()));
    auto found = co_await resolve_action_element(state, *sel);
    if (!found) co_return std::unexpected(std::move(found.error()));
    el = std::move(*found);
  }
  if (el && !state.surface->owns(*el)) co_return op_error("element of another target");
  std::string text;
  if (auto* page = state.surface->page()) {
    OpResult<json> answer;
    if (el) {
      answer = co_await page->call_function_on(std::get<PageElement>(*el), std::string(kReadTextScript), {});
    } else {
      // Within an element's wait, as a page between two documents answers nothing.
      const Instant start = Clock::now();
      const Instant deadline = std::min(
          state.control->deadline(),
          add_millis_saturating(start, static_cast<double>(state.tuning.element_wait.count())));
      auto read = co_await ql_core::race_deadline(page->evaluate(std::string(kBodyTextExpression)),
                                                  std::max(deadline, Clock::now() + kPageLookUpFloor));
      // No answer by the limit, which is reported as an unanswered look-up and not as an empty
      // text, since an empty text would look like a real reading.
      if (!read)
        co_return std::unexpected(co_await unanswered_look_up(*page, "the page's text", seconds_between(start, deadline),
                                                              state.tuning, state.control));
      answer = std::move(*read);
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Anything but a string from the page leaves the text empty, while the worker's answer must be
    // a string or the step fails.
    if (answer->is_string()) text = answer->get<std::string>();
  } else {
    json f = fields("element", el ? json(element_id(*el)) : json());
    auto answer = co_await state.surface->desktop()->client->request("read_text", std::move(f));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_string()) co_return op_error("desktop: unexpected answer: the text must be a string");
    text = answer->get<std::string>();
  }
  // Secrets are taken out of the whole text before the script sees it, so a script cannot find a
  // secret's own value in what it reads.
  co_return json(redact_secrets(state.journey->secrets.values, text));
}

asio::awaitable<OpResult<json>> act_drag(RunState& state, const std::vector<json>& args) {
  auto from_sel = selector_argument(args, 0);
  if (!from_sel) co_return std::unexpected(std::move(from_sel.error()));
  auto to_sel = selector_argument(args, 1);
  if (!to_sel) co_return std::unexpected(std::move(to_sel.error()));
  // Each end has its own element wait, so this step can take up to two of them. Both selectors
  // were parsed first, so a mistake in the second shows without waiting for the first.
  auto from = co_await resolve_action_element(state, *from_sel);
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = co_await resolve_action_element(state, *to_sel);
  if (!to) co_return std::unexpected(std::move(to.error()));
  if (!state.surface->owns(*from) || !state.surface->owns(*to)) co_return op_error("element of another target");
  OpStatus done;
  if (auto* page = state.surface->page()) {
    // Both points are measured only after both elements were found, as waiting for the second
    // could have let the first one move.
    auto a = co_await page->element_center(std::get<PageElement>(*from));
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto b = co_await page->element_center(std::get<PageElement>(*to));
    if (!b) co_return std::unexpected(std::move(b.error()));
    done = co_await page->drag_mouse(*a, *b);
  } else {
    done = co_await desktop_request(state, "drag", fields("from", element_id(*from), "to", element_id(*to)));
  }
  co_return co_await settled(state, std::move(done));
}

asio::awaitable<OpResult<json>> act_click_at(RunState& state, const std::vector<json>& args) {
  const json& x = arg(args, 0);
  const json& y = arg(args, 1);
  // Tested up front because get<double> throws on a value that is not a number. The coordinates
  // are passed on as given, without a check that they lie within the surface.
  if (!x.is_number() || !y.is_number()) co_return op_error("clickAt needs numeric x and y");
  const double px = x.get<double>();
  const double py = y.get<double>();
  OpStatus done;
  if (auto* page = state.surface->page()) {
    done = co_await page->click_at(px, py, 1);
  } else {
    done = co_await desktop_request(state, "click_at", fields("x", px, "y", py, "count", 1));
  }
  co_return co_await settled(state, std::move(done));
}

asio::awaitable<OpResult<json>> act_screenshot(RunState& state, const std::vector<json>& args) {
  // Outside full evidence the call succeeds without doing anything and is not counted, so the same
  // script runs in both modes.
  if (!state.limits->full_evidence) co_return json();
  ++state.screenshots;
  const json& a = arg(args, 0);
  // Labelled shots count too: a first shot named by the script and a second without a name give
  // the second the label "shot2".
  std::string label = a.is_string() ? a.get<std::string>() : "shot" + std::to_string(state.screenshots);
  // The step being run must already be in state.steps, since the evidence goes to the last one; on
  // an empty list the index would wrap round.
  co_await capture_evidence(state, state.steps.size() - 1, std::move(label), false);
  co_return json();
}

asio::awaitable<OpResult<json>> act_wait(RunState& state, const std::vector<json>& args) {
  const json& a = arg(args, 0);
  // Stays 0 for a missing argument, a text, a negative number or NaN, which makes the call return
  // without sleeping.
  std::uint64_t ms = 0;
  if (a.is_number_unsigned()) {
    ms = a.get<std::uint64_t>();
  } else if (a.is_number()) {
    double d = a.get<double>();
    // The limit is 2 to the power of 64, one more than the largest unsigned 64-bit value.
    // Converting a double that large is undefined, so it becomes the maximum instead; smaller ones
    // lose their fraction, 250.9 giving 250.
    if (std::isfinite(d) && d > 0) ms = d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(d);
  }
  // The bound covers all the explicit waits of the run together. With a bound of 30 s and 20 s
  // already waited, a wait of 15 s is refused whole and the total stays at 20 s, as it is only
  // stored after the test.
  const auto total = add_saturating(state.waited, duration_of_millis(ms));
  if (total > state.limits->max_waits) {
    co_return op_error("bounds: explicit waits exceed " + ql_core::decimal_text(seconds_of(state.limits->max_waits)) + "s");
  }
  state.waited = total;
  const Instant end = add_millis_saturating(Clock::now(), static_cast<double>(ms));
  // Sleeps in slices so that the end of the run is noticed within about one slice and not after
  // the full wait. The last slice is cut to the time left.
  for (;;) {
    auto now = Clock::now();
    if (now >= end) co_return json();
    if (state.control->is_over()) co_return std::unexpected(OpError::run_over());
    co_await ql_core::sleep_for(std::min<Clock::duration>(end - now, state.tuning.wait_slice));
  }
}

asio::awaitable<OpResult<json>> act_navigate(RunState& state, const std::vector<json>& args) {
  const json& a = arg(args, 0);
  if (!a.is_string()) co_return op_error("navigate needs a URL");
  auto done = co_await navigate(*state.surface, a.get<std::string>());
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return json();
}

asio::awaitable<OpResult<json>> act_snapshot(RunState& state, const std::vector<json>&) {
  co_return co_await accessibility_tree(*state.surface);
}

using Action = asio::awaitable<OpResult<json>> (*)(RunState&, const std::vector<json>&);

// Ties a call's name in the script API to the function that runs it.
struct Entry {
  std::string_view op;
  Action act;
};

// The number must match the rows: too small does not compile, but too large adds rows with an
// empty name and a null function, which an empty op would then match and call.
constexpr std::array<Entry, 14> kActions{{
    {"find", act_find},
    {"waitFor", act_wait_for},
    {"click", act_click},
    {"fill", act_fill},
    {"clear", act_clear},
    {"press", act_press},
    {"typeText", act_type_text},
    {"readText", act_read_text},
    {"drag", act_drag},
    {"clickAt", act_click_at},
    {"snapshot", act_snapshot},
    {"screenshot", act_screenshot},
    {"wait", act_wait},
    {"navigate", act_navigate},
}};

}  // namespace

Instant add_millis_saturating(Instant from, double millis) {
  // Written as a negation so that NaN is caught along with zero and negative numbers, all of which
  // leave the instant as it is.
  if (!(millis > 0)) return from;
  const auto room = std::chrono::duration<double, std::milli>(Instant::max() - from).count();
  // Compared as doubles before any conversion, so an enormous or infinite number of milliseconds
  // ends at the latest instant and never reaches the cast, where it would overflow.
  if (millis >= room) return Instant::max();
  return from + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(millis))));
}

// Turns a script's timeout into an instant: 1500.9 gives 1500 ms from now and 0 gives now. A
// timeout that is missing, not a number or negative means the run's deadline, which also caps the
// rest.
Instant action_deadline(const RunState& state, const json& timeout) {
  const Instant run_deadline = state.control->deadline();
  if (!timeout.is_number()) return run_deadline;
  const double ms = timeout.get<double>();
  if (!std::isfinite(ms) || ms < 0) return run_deadline;
  return std::min(run_deadline, add_millis_saturating(Clock::now(), std::trunc(ms)));
}

asio::awaitable<OpResult<ElementHandle>> resolve_action_element(RunState& state, const Selector& selector) {
  // The wait is counted from this call. Callers that need the same limit for a later step, as
  // act_fill does, fix a deadline themselves and use resolve_element_by.
  co_return co_await resolve_element_by(state, selector, element_deadline(state));
}

namespace {

asio::awaitable<OpResult<ElementHandle>> resolve_element_by(RunState& state, const Selector& selector,
                                                            Instant deadline) {
  // An element that is there but not visible does not end this wait, so actions do not get hold of
  // a hidden one through here.
  auto found = co_await wait_for(deadline, *state.surface, selector, WaitState::Visible, state.tuning, state.control);
  if (!found) {
    // A look-up that never ended saw no element, matching or not; a page whose navigation
    // failed has none to show.
    if (found.error().kind == OpErrorKind::Fail && !is_unfinished_look_up(found.error()) &&
        !is_failed_navigation(found.error())) {
      co_return op_fail("no visible element matches " + cut_argument(ql_core::selector_text(selector)));
    }
    co_return std::unexpected(std::move(found.error()));
  }
  // The wait can also end without an error and without an element; that gets the same message, so
  // the dereference below is sound.
  if (!*found) co_return op_fail("no visible element matches " + cut_argument(ql_core::selector_text(selector)));
  co_return std::move(**found);
}

}  // namespace

asio::awaitable<OpError> explain_field_error(RunState& state, const ElementHandle& element,
                                             const Selector& selector, OpError error) {
  // Only errors of kind Error may come from a wrong selector. A Fail, such as a field still
  // disabled at the deadline, and the end of the run pass through unchanged.
  if (error.kind != OpErrorKind::Error) co_return error;
  auto described = co_await describe_element(*state.surface, element, selector);
  // If the element can no longer be described, the text falls back to "?" and "none", so that the
  // first error still gets out and is not replaced by that of the description.
  json d = described && described->is_object() ? *described : json::object();
  std::string tag = d.contains("tag") && d["tag"].is_string() ? d["tag"].get<std::string>() : "?";
  std::string role = d.contains("role") && d["role"].is_string() ? d["role"].get<std::string>() : "none";
  const std::string sel = cut_argument(ql_core::selector_text(selector));
  if (state.surface->is_page()) {
    error.message += ": " + sel + " matched a <" + tag + "> (role " + role +
                     "); select the field itself, e.g. { role: \"textbox\", name: \xE2\x80\xA6 }";
  } else {
    error.message += ": " + sel + " matched a " + role + " (" + tag +
                     "); select the field itself, e.g. { role: \"edit\", name: \xE2\x80\xA6 }";
  }
  co_return error;
}

asio::awaitable<OpResult<json>> perform_action(RunState& state, const std::string& op,
                                               const std::vector<json>& args) {
  // The first row with the exact name wins, case included. The action's coroutine is awaited here,
  // so the references to state and args stay valid for as long as it runs.
  for (const auto& e : kActions) {
    if (e.op == op) co_return co_await e.act(state, args);
  }
  // Reached only when no row matched, so a misspelt call becomes an error that names it, with
  // nothing sent to the surface.
  co_return op_error("app." + op + " is not part of the journey API");
}

}  // namespace ql_journey
