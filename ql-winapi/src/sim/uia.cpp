// UI Automation on the simulated desktop: each window's element holds the element tree its
// description gives it (or none), with the patterns, states and reactions described there.
#include "ql_winapi/uia.h"

#include <algorithm>
#include <chrono>

#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;
using nlohmann::json;

namespace {

constexpr std::int32_t kWindowControlType = 50032;
// How long a pattern call on a hanging element lasts before it reports a timeout, measured on the
// simulation's clock.
constexpr auto kUiaTimeoutAfter = std::chrono::seconds(10);
constexpr auto kLateToggle = std::chrono::milliseconds(200);
// The one answer for an element that is null, whose window has gone, or whose window has no
// element tree.
const WinError kGone{kElementNotAvailable, ""};
const WinError kNotEnabled{0x80040200u, ""};  // UIA_E_ELEMENTNOTENABLED
const WinError kInvalidOperation{0x80131509u, "Operation is not valid due to the current state of the object."};
const WinError kNoPattern{0x80004002u, "No such interface supported"};
const WinError kAccessDenied{0x80070005u, "Access is denied."};

// The cast is unchecked, so the handle must have been made by this simulation. A handle without an
// object gives null, which live() turns into an error.
std::shared_ptr<Element> element_of(const UiElement& element) { return std::static_pointer_cast<Element>(element.object()); }

// The element when its window is still there.
std::expected<std::shared_ptr<Element>, WinError> live(State& s, const UiElement& element) {
  auto e = element_of(element);
  if (!e || !find_window(s, e->window)) return std::unexpected(kGone);
  // Settled before anyone looks at it, so the readers below need not do it themselves.
  settle(s, *e);
  return e;
}

// A pattern call on an element that may never come back.
std::expected<std::shared_ptr<Element>, WinError> pattern_target(State& s, const UiElement& element) {
  auto e = live(s, element);
  if (!e) return e;
  // Only the calls that act on an element come through here. Plain reads use live() and still
  // answer for a hanging element.
  if ((*e)->hangs) {
    // Time passes on the state's clock, so under a VirtualClock the ten seconds cost no real
    // waiting.
    clock(s).sleep_for(kUiaTimeoutAfter);
    return std::unexpected(WinError{kUiaTimeout, "The operation timed out."});
  }
  return e;
}

// Needs both the window in the foreground and the element as that window's focus. An element
// focused in a background window therefore answers false.
bool has_focus(State& s, const Element& e) {
  auto w = find_window(s, e.window);
  return w && s.foreground == w->handle && w->focus.lock().get() == &e;
}

// A property listed as unreadable is left unset instead of failing the whole snapshot, so one bad
// property does not hide the others.
CachedFacts facts_of(State& s, Element& e) {
  settle(s, e);
  CachedFacts f;
  const auto readable = [&](const char* p) { return !e.unreadable_property(p); };
  if (readable("control_type")) f.control_type = e.control_type;
  if (readable("name")) f.name = e.name;
  if (readable("automation_id")) f.automation_id = e.automation_id;
  if (readable("class")) f.class_name = e.class_name;
  if (readable("offscreen")) f.offscreen = e.offscreen;
  if (readable("enabled")) f.enabled = e.enabled;
  if (readable("focus")) f.has_keyboard_focus = has_focus(s, e);
  if (readable("bounds")) f.bounds = e.bounds;
  if (readable("password")) f.password = e.password;
  f.value.offered = e.value.has_value();
  if (e.value && readable("value")) f.value.state = *e.value;
  // Whether the pattern is offered is told apart from whether its state can be read: a check box
  // with an unreadable toggle gives offered true and no state.
  f.toggle.offered = e.toggle.has_value();
  if (e.toggle && readable("toggle")) f.toggle.state = *e.toggle;
  f.selection_item.offered = e.selected.has_value();
  if (e.selected && readable("selected")) f.selection_item.state = *e.selected;
  f.expand_collapse.offered = e.expand.has_value();
  if (e.expand && readable("expand")) f.expand_collapse.state = *e.expand;
  return f;
}

// Fields left out of the condition do not restrict, so an empty condition matches every element
// that is not raw-only.
bool meets(const Element& e, const Condition& c) {
  if (e.raw_only) return false;
  if (c.control_type && e.control_type != *c.control_type) return false;
  if (c.automation_id && e.automation_id != *c.automation_id) return false;
  if (c.class_name && e.class_name != *c.class_name) return false;
  return true;
}

// Parents come before their children, and the starting element is tested too. A raw-only element
// is left out itself, but the search still goes on below it.
void collect(State& s, const std::shared_ptr<Element>& e, const Condition& c, std::vector<CachedElement>& out) {
  if (meets(*e, c)) out.push_back(CachedElement{UiElement(e), facts_of(s, *e)});
  for (const auto& child : e->children) collect(s, child, c, out);
}

// The control view: raw-only elements are skipped, their control-view content takes their place.
void control_children(State& s, const Element& e, std::vector<CachedNode>& out) {
  for (const auto& c : e.children) {
    // For a pane holding a raw-only group with two buttons, the buttons end up as direct children
    // of the pane, in the group's position.
    if (c->raw_only) {
      control_children(s, *c, out);
      continue;
    }
    // The child list starts out present but empty because the next line dereferences it; a leaf
    // thus has an empty list, not a missing one.
    CachedNode node{CachedElement{UiElement(c), facts_of(s, *c)}, std::vector<CachedNode>()};
    control_children(s, *c, *node.children);
    out.push_back(std::move(node));
  }
}

// Unlike control_children this keeps raw-only elements as nodes of their own. An unreadable name
// stays unset, yet the element's children are still listed.
std::vector<NameNode> raw_names(const Element& e) {
  std::vector<NameNode> out;
  for (const auto& c : e.children) {
    NameNode n;
    if (!c->unreadable_property("name")) n.name = c->name;
    n.children = raw_names(*c);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::expected<Automation, WinError> create_automation() {
  auto lock = lock_and_advance();
  auto& s = state();
  if (s.automation_error) return std::unexpected(*s.automation_error);
  // The object carries no data; it only has to be non-null, which is what the functions taking a
  // window check for.
  return Automation(std::make_shared<int>(0));
}

std::expected<std::uint32_t, WinError> count_control_descendants(const Automation& automation, WindowHandle window) {
  if (!automation.object()) return std::unexpected(WinError{0x80004003u, "Invalid pointer"});
  auto lock = lock_and_advance();
  auto w = find_window(state(), window);
  if (!w) return std::unexpected(kGone);
  // The number stored with the window, not a count of its tree, so it also answers for a window
  // that has no root element.
  return w->controls;
}

std::expected<UiElement, WinError> window_element(const Automation& automation, WindowHandle window) {
  if (!automation.object()) return std::unexpected(WinError{0x80004003u, "Invalid pointer"});
  auto lock = lock_and_advance();
  auto w = find_window(state(), window);
  // A window that exists but has no element tree answers just as a vanished one does.
  if (!w || !w->root) return std::unexpected(kGone);
  return UiElement(w->root);
}

std::expected<std::vector<CachedElement>, WinError> find_all_cached(const Automation&, const UiElement& root,
                                                                   const Condition& condition) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto e = live(s, root);
  if (!e) return std::unexpected(e.error());
  std::vector<CachedElement> out;
  collect(s, *e, condition, out);
  return out;
}

// The root is returned even when it is raw-only, since only its descendants are filtered.
std::expected<CachedNode, WinError> fetch_subtree(const Automation&, const UiElement& root) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto e = live(s, root);
  if (!e) return std::unexpected(e.error());
  CachedNode node{CachedElement{root, facts_of(s, **e)}, std::vector<CachedNode>()};
  control_children(s, **e, *node.children);
  return node;
}

std::expected<std::vector<NameNode>, WinError> descendant_names(const Automation&, const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  return raw_names(**e);
}

std::expected<Rect, WinError> current_bounds(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  // A single read has to report the unreadable property as an error, where facts_of would just
  // leave it unset.
  if ((*e)->unreadable_property("bounds")) return std::unexpected(kInvalidOperation);
  return (*e)->bounds;
}

std::expected<bool, WinError> current_offscreen(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  if ((*e)->unreadable_property("offscreen")) return std::unexpected(kInvalidOperation);
  return (*e)->offscreen;
}

std::expected<std::int32_t, WinError> current_control_type(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  // No readability check here: the type is returned even when facts_of would leave it out.
  return (*e)->control_type;
}

std::expected<bool, WinError> current_keyboard_focusable(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  return (*e)->focusable;
}

// Changes the focus inside the element's own window and does not bring that window to the
// foreground, so the cached keyboard focus may still be false afterwards.
std::expected<void, WinError> set_focus(const UiElement& element) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto e = live(s, element);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->enabled) return std::unexpected(kNotEnabled);
  if (auto w = find_window(s, (*e)->window)) w->focus = *e;
  return {};
}

// An element that has gone answers false, the same as one that lacks the pattern; callers needing
// the difference must use a call that returns an error.
bool has_pattern(const UiElement& element, Pattern pattern) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return false;
  switch (pattern) {
    case Pattern::Toggle:
      return (*e)->toggle.has_value();
    case Pattern::Invoke:
      return (*e)->invoke;
    case Pattern::SelectionItem:
      return (*e)->selected.has_value();
    case Pattern::ExpandCollapse:
      return (*e)->expand.has_value();
    case Pattern::Value:
      return (*e)->value.has_value();
    case Pattern::ScrollItem:
      return (*e)->scroll_item;
  }
  return false;
}

std::expected<std::int32_t, WinError> toggle_state(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  // The missing pattern is reported ahead of an unreadable state, so the error tells whether the
  // element can toggle at all.
  if (!(*e)->toggle) return std::unexpected(kNoPattern);
  if ((*e)->unreadable_property("toggle")) return std::unexpected(kInvalidOperation);
  return *(*e)->toggle;
}

// Success means the call was accepted, not that the state changed; toggle_state has to be read
// afterwards to know.
std::expected<void, WinError> toggle(const UiElement& element) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto e = pattern_target(s, element);
  if (!e) return std::unexpected(e.error());
  auto& el = **e;
  if (!el.toggle) return std::unexpected(kNoPattern);
  if (!el.enabled) return std::unexpected(kNotEnabled);
  // With "now" the state flips before the call returns. With "late" only the due time is noted,
  // 200 ms ahead, so a toggle at 1000 ms is due at 1200 ms. Any other text leaves the state alone.
  if (el.toggle_flips == "now") flip(el);
  else if (el.toggle_flips == "late") el.flip_at = clock(s).now() + kLateToggle;
  // The reaction runs in all three cases, even when the state has not flipped.
  react(s, el, el.on_toggle);
  return {};
}

std::expected<void, WinError> invoke(const UiElement& element) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto e = pattern_target(s, element);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->invoke) return std::unexpected(kNoPattern);
  if (!(*e)->enabled) return std::unexpected(kNotEnabled);
  // Logged before the reaction, so this entry comes ahead of any that the reaction adds.
  s.events.push_back("invoke " + (*e)->name);
  react(s, **e, (*e)->on_invoke);
  return {};
}

std::expected<void, WinError> select_item(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = pattern_target(state(), element);
  if (!e) return std::unexpected(e.error());
  auto& el = **e;
  if (!el.selected) return std::unexpected(kNoPattern);
  // The siblings include the element itself, so it is cleared here as well and must be set after
  // the loop. With A selected among A, B and C, selecting B clears all three and then sets B.
  // Siblings without the pattern are skipped, so they do not gain one.
  if (el.parent)
    for (auto& sibling : el.parent->children)
      if (sibling->selected) sibling->selected = false;
  el.selected = true;
  return {};
}

std::expected<std::int32_t, WinError> expand_collapse_state(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->expand) return std::unexpected(kNoPattern);
  if ((*e)->unreadable_property("expand")) return std::unexpected(kInvalidOperation);
  return *(*e)->expand;
}

namespace {
// Shared by expand and collapse. It sets the state outright, so expanding something already
// expanded succeeds and changes nothing.
std::expected<void, WinError> set_expand(const UiElement& element, std::int32_t to) {
  auto lock = lock_and_advance();
  auto e = pattern_target(state(), element);
  if (!e) return std::unexpected(e.error());
  auto& el = **e;
  if (!el.expand) return std::unexpected(kNoPattern);
  // State 3 is UI Automation's leaf node, which has nothing to open or close.
  if (*el.expand == 3) return std::unexpected(kInvalidOperation);
  el.expand = to;
  return {};
}
}  // namespace

std::expected<void, WinError> expand(const UiElement& element) { return set_expand(element, 1); }
std::expected<void, WinError> collapse(const UiElement& element) { return set_expand(element, 0); }

std::expected<bool, WinError> value_read_only(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = live(state(), element);
  if (!e) return std::unexpected(e.error());
  // An element without a value is refused before its read-only flag is looked at, as the flag
  // means nothing there.
  if (!(*e)->value) return std::unexpected(kNoPattern);
  if ((*e)->unreadable_property("read_only")) return std::unexpected(kInvalidOperation);
  return (*e)->read_only;
}

// Replaces the whole text; nothing is appended or inserted.
std::expected<void, WinError> set_value(const UiElement& element, std::string_view value) {
  auto lock = lock_and_advance();
  auto e = pattern_target(state(), element);
  if (!e) return std::unexpected(e.error());
  auto& el = **e;
  if (!el.value) return std::unexpected(kNoPattern);
  // Tested before the enabled flag, so an element that is both read-only and disabled reports
  // access denied.
  if (el.read_only) return std::unexpected(kAccessDenied);
  if (!el.enabled) return std::unexpected(kNotEnabled);
  el.value = std::string(value);
  return {};
}

// Scrolling only clears the offscreen flag; the element's bounds stay as they were, and an element
// already in view succeeds too.
std::expected<void, WinError> scroll_into_view(const UiElement& element) {
  auto lock = lock_and_advance();
  auto e = pattern_target(state(), element);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->scroll_item) return std::unexpected(kNoPattern);
  (*e)->offscreen = false;
  return {};
}

}  // namespace ql_winapi
