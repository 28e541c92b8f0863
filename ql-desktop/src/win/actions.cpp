/*
 * Clicks and fills elements that are addressed by their id in the element table. Both actions
 * prefer the UI Automation patterns the element offers, which need no mouse or keys, and fall back
 * to real input when no pattern fits or a call fails. Real input goes to whatever is in front, so
 * the element's window is focused before the mouse or keyboard is used. The returned word tells
 * which way succeeded.
 */
#include "win/actions.h"

#include <chrono>

#include "ql_winapi/uia.h"
#include "win/app.h"
#include "win/elements.h"
#include "win/input.h"

namespace ql_desktop {

namespace {

using namespace std::chrono_literals;
namespace uia = ql_winapi;

constexpr auto kToggleWatch = 500ms;
constexpr auto kTogglePoll = 50ms;

std::expected<std::string, Failure> click_physically(WorkerEnv& env, WorkerState& state, std::uint32_t id,
                                                     std::uint32_t count) {
  auto point = element_click_point(state.uia.elements, id);
  if (!point) return std::unexpected(std::move(point.error()));
  auto window = element_window(state.uia.elements, id);
  if (!window) return std::unexpected(std::move(window.error()));
  if (auto focused = focus_app_window(env, state, *window); !focused) return std::unexpected(std::move(focused.error()));
  if (auto clicked = click_at_point(env.clock, point->first, point->second, count); !clicked)
    return std::unexpected(std::move(clicked.error()));
  return "physical";
}

bool is_menu_item_on_screen(const ElementTable& table, std::uint32_t id, const uia::UiElement& element) {
  auto type = uia::current_control_type(element);
  auto off = uia::current_offscreen(element);
  // A failed read counts as off screen, so a menu item whose state is unknown is handled through
  // its patterns.
  if (!off || *off) return false;
  auto bounds = element_bounds(table, id);
  return bounds && bounds->width > 0 && bounds->height > 0 && type && *type == uia::kMenuItemControlType;
}

// Whether the toggle took: a read that fails or differs from the state before, or any read
// when the state before was unknown.
bool toggle_took(WorkerEnv& env, const uia::UiElement& element, const std::expected<std::int32_t, uia::WinError>& before) {
  const auto deadline = env.clock.now() + kToggleWatch;
  for (;;) {
    auto now = uia::toggle_state(element);
    if (!before ? now.has_value() : (!now || *now != *before)) return true;
    // The time is checked after the read, so the state is read at least once; 500 ms in steps of
    // 50 ms gives about eleven reads.
    if (env.clock.now() >= deadline) return false;
    env.clock.sleep_for(kTogglePoll);
  }
}

}  // namespace

std::expected<std::string, Failure> click_element(WorkerEnv& env, WorkerState& state, std::uint32_t id,
                                                  std::uint32_t count) {
  // A pattern call acts once and has no notion of a double click, so two or more clicks need the
  // mouse.
  if (count >= 2) return click_physically(env, state, id, count);
  auto entry = element_entry(state.uia.elements, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (std::holds_alternative<OcrEntry>(**entry)) return click_physically(env, state, id, count);
  const auto element = std::get<UiaEntry>(**entry).element;
  if (is_menu_item_on_screen(state.uia.elements, id, element)) return click_physically(env, state, id, count);

  if (uia::has_pattern(element, uia::Pattern::Toggle)) {
    // The state has to be read before toggling, or toggle_took would have nothing to compare with:
    // 0 before and 1 after shows that the toggle took, while 0 up to the deadline leads to the
    // mouse.
    const auto before = uia::toggle_state(element);
    if (!uia::toggle(element)) return click_physically(env, state, id, count);
    if (toggle_took(env, element, before)) return "toggle";
    return click_physically(env, state, id, count);
  }
  if (uia::has_pattern(element, uia::Pattern::Invoke) && uia::invoke(element)) return "invoke";
  if (uia::has_pattern(element, uia::Pattern::SelectionItem) && uia::select_item(element)) return "select";
  if (uia::has_pattern(element, uia::Pattern::ExpandCollapse)) {
    const auto s = uia::expand_collapse_state(element);
    // State 1 is expanded, so an open element is collapsed; another state or a failed read leads
    // to expand. The answer is "expand" both ways.
    const auto done = s && *s == 1 ? uia::collapse(element) : uia::expand(element);
    if (done) return "expand";
  }
  return click_physically(env, state, id, count);
}

std::expected<std::string, Failure> fill_element(WorkerEnv& env, WorkerState& state, std::uint32_t id,
                                                 std::string_view text) {
  auto entry = element_entry(state.uia.elements, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (std::holds_alternative<OcrEntry>(**entry))
    return std::unexpected(Failure{FailureKind::Error, "text found by OCR cannot be filled; select the field itself"});
  const auto& uia_entry = std::get<UiaEntry>(**entry);
  const auto element = uia_entry.element;
  const auto window = uia_entry.window;
  if (uia::has_pattern(element, uia::Pattern::Value)) {
    auto read_only = uia::value_read_only(element);
    // A failed read-only check counts as not writable, and a refused set_value is not an error
    // either; both go on to the keyboard.
    if (read_only && !*read_only && uia::set_value(element, text)) return "value";
  }
  auto focusable = uia::current_keyboard_focusable(element);
  if (!focusable || !*focusable) return std::unexpected(Failure{FailureKind::Error, "the element is not editable"});
  if (auto focused = focus_app_window(env, state, window); !focused) return std::unexpected(std::move(focused.error()));
  if (auto set = uia::set_focus(element); !set) return std::unexpected(uia_failure(set.error()));
  // Keystrokes go to the focused control, so window and element must have the focus first;
  // selecting all makes the typed text replace the old content.
  if (auto all = press_keys(env.clock, "Control+a"); !all) return std::unexpected(std::move(all.error()));
  // Empty text has no keys to type, so Delete removes the selected content instead.
  auto done = text.empty() ? press_keys(env.clock, "Delete") : type_text(env.clock, text);
  if (!done) return std::unexpected(std::move(done.error()));
  return "keyboard";
}

}  // namespace ql_desktop
