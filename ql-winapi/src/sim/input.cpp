// Input on the simulated desktop: a click lands on the topmost element under the cursor; keys
// go to the focused element of the foreground window.
#include "ql_winapi/input.h"

#include <fmt/format.h>

#include "ql_core/utf8.h"
#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

namespace {

constexpr std::uint16_t kVkBack = 8, kVkShift = 16, kVkControl = 17, kVkMenu = 18, kVkDelete = 46;

// The window holds its focus weakly, so an expired focus gives null here. The raw pointer stays
// usable after the temporary lock ends because the window's element tree owns the element.
Element* focused_element(State& s) {
  if (!s.foreground) return nullptr;
  auto w = find_window(s, *s.foreground);
  if (!w) return nullptr;
  return w->focus.lock().get();
}

// An element without a value still collects what is typed, in keyed, so keystrokes to it are not
// lost.
std::string& text_of(Element& e) { return e.value ? *e.value : e.keyed; }

// There is no caret: text goes to the end, or replaces everything after a select-all.
void insert(Element& e, char32_t c) {
  std::string& text = text_of(e);
  if (e.all_selected) text.clear();
  e.all_selected = false;
  ql_core::append_utf8(text, c);
}

void erase_back(Element& e) {
  std::string& text = text_of(e);
  if (e.all_selected) {
    text.clear();
    e.all_selected = false;
    return;
  }
  // Removes one whole UTF-8 character: continuation bytes are popped until the lead byte has gone
  // too. For C3 A9, A9 is a continuation byte and the loop goes on; C3 is not, and it stops.
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

void click(State& s) {
  auto w = window_at(s, s.cursor_x, s.cursor_y);
  if (!w || !w->root) return;
  // The window is raised and made foreground before the element is examined, so clicking a
  // disabled element still activates its window.
  w->z = ++s.next_z;
  s.foreground = w->handle;
  // Falls back to the root when no child is hit, so the result is not null.
  Element* e = element_at(*w->root, s.cursor_x, s.cursor_y);
  s.events.push_back("click " + e->name);
  if (!e->enabled) return;
  if (e->focusable) w->focus = std::shared_ptr<Element>(w->root, e);  // aliasing: kept alive by the root
  if (e->toggle) {
    // On (1) goes to off; off (0) and mixed (2) both go to on.
    e->toggle = *e->toggle == 1 ? 0 : 1;
    react(s, *e, e->on_toggle);
  } else if (e->invoke) {
    react(s, *e, e->on_invoke);
  } else if (e->selected) {
    // Selection is exclusive among siblings, as with radio buttons; siblings that cannot be
    // selected have no value here and are left alone.
    if (e->parent)
      for (auto& sibling : e->parent->children)
        if (sibling->selected) sibling->selected = false;
    e->selected = true;
  } else if (e->expand && *e->expand != 3) {
    // A leaf (3) has nothing to open and was ruled out above; collapsed and partial become
    // expanded, expanded becomes collapsed.
    e->expand = *e->expand == 1 ? 0 : 1;
  }
}

void key(State& s, const InputEvent& ev) {
  const bool up = ev.flags & kKeyUp;
  if (ev.flags & kKeyUnicode) {
    s.input_log.push_back(fmt::format("unicode {:04X} {}", ev.scan, up ? "up" : "down"));
    if (up) return;
    Element* e = focused_element(s);
    const char16_t unit = static_cast<char16_t>(ev.scan);
    // Half a character cannot be inserted yet; it waits in the state for the next unit, even
    // across calls to send_input.
    if (unit >= 0xD800 && unit < 0xDC00) {
      s.high_surrogate = unit;
      return;
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit < 0xE000) {
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low half with no
      // high half before it becomes the replacement character.
      c = s.high_surrogate ? 0x10000 + ((char32_t{s.high_surrogate} - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
    }
    // Also drops a high half that was followed by an ordinary unit, so it cannot pair with a later
    // one.
    s.high_surrogate = 0;
    if (e) insert(*e, c);
    return;
  }
  s.input_log.push_back(
      fmt::format("key {} {} {}{}", ev.virtual_key, ev.scan, up ? "up" : "down", ev.flags & kKeyExtended ? " ext" : ""));
  // Modifiers are handled before releases are discarded below, since their release must clear the
  // state.
  switch (ev.virtual_key) {
    case kVkControl: s.ctrl = !up; return;
    case kVkShift: s.shift = !up; return;
    case kVkMenu: s.alt = !up; return;
    default: break;
  }
  if (up) return;
  Element* e = focused_element(s);
  if (!e) return;
  const auto vk = ev.virtual_key;
  if (s.ctrl && vk == 'A') {
    e->all_selected = true;
  } else if (vk == kVkDelete || vk == kVkBack) {
    // With no caret, Delete and Backspace both take the last character or the whole selection.
    erase_back(*e);
  } else if (!s.ctrl && !s.alt && ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))) {
    // Without Shift, 'A' (65) becomes 'a' (97); digits lie below 'A' and go in as they are.
    insert(*e, vk >= 'A' && !s.shift ? vk - 'A' + 'a' : vk);
  }
}

}  // namespace

SendResult send_input(std::span<const InputEvent> events) {
  auto lock = lock_and_advance();
  auto& s = state();
  SendResult result;
  for (const auto& ev : events) {
    // input_sent counts across calls. With a limit of 3 and 2 events already sent, a call with
    // four events sends one, then stops with the error and sent = 1.
    if (s.input_block_after && s.input_sent >= *s.input_block_after) {
      result.last_error = OsError{5, "Access is denied."};
      break;
    }
    ++s.input_sent;
    ++result.sent;
    if (ev.kind == InputEvent::Kind::Keyboard) {
      key(s, ev);
      continue;
    }
    // Press and release are tested separately, so one event carrying both flags does both, in this
    // order.
    if (ev.flags & kMouseLeftDown) {
      s.input_log.push_back(fmt::format("down {},{}", s.cursor_x, s.cursor_y));
      s.pressed_at = std::pair{s.cursor_x, s.cursor_y};
    }
    if (ev.flags & kMouseLeftUp) {
      s.input_log.push_back(fmt::format("up {},{}", s.cursor_x, s.cursor_y));
      // Taking the press away makes a second release do nothing. An empty optional equals no
      // position, so a release without a press is neither a click nor a drag.
      const auto at = std::exchange(s.pressed_at, std::nullopt);
      if (at == std::pair{s.cursor_x, s.cursor_y}) click(s);
      else if (at) s.events.push_back(fmt::format("drag {},{} to {},{}", at->first, at->second, s.cursor_x, s.cursor_y));
    }
  }
  return result;
}

std::expected<void, WinError> set_cursor_pos(std::int32_t x, std::int32_t y) {
  auto lock = lock_and_advance();
  auto& s = state();
  if (s.input_desktop != std::optional<std::string>("Default")) return std::unexpected(WinError::from_win32(5, "Access is denied."));
  s.cursor_x = x;
  s.cursor_y = y;
  s.input_log.push_back(fmt::format("move {},{}", x, y));
  return {};
}

std::uint32_t double_click_time() {
  auto lock = lock_and_advance();
  return state().double_click_ms;
}

// Gives 0 for a key that has no entry.
std::uint16_t scan_code(std::uint16_t vk) {
  static constexpr std::uint8_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
  // Digit codes run in keyboard order, so '1' gives 2 and '9' gives 10, with '0' following at 11.
  if (vk >= '1' && vk <= '9') return static_cast<std::uint16_t>(vk - '1' + 2);
  if (vk == '0') return 0x0B;
  if (vk >= 112 && vk <= 121) return static_cast<std::uint16_t>(0x3B + vk - 112);  // F1..F10
  if (vk == 122) return 0x57;
  if (vk == 123) return 0x58;
  if (vk >= 124 && vk <= 135) return static_cast<std::uint16_t>(0x64 + vk - 124);  // F13..F24
  switch (vk) {
    case 8: return 0x0E;
    case 9: return 0x0F;
    case 13: return 0x1C;
    case 16: return 0x2A;
    case 17: return 0x1D;
    case 18: return 0x38;
    case 27: return 0x01;
    case 32: return 0x39;
    case 33: return 0x49;
    case 34: return 0x51;
    case 35: return 0x4F;
    case 36: return 0x47;
    case 37: return 0x4B;
    case 38: return 0x48;
    case 39: return 0x4D;
    case 40: return 0x50;
    case 45: return 0x52;
    case 46: return 0x53;
    case 91: return 0x5B;
    case 0xBA: return 0x27;
    case 0xBB: return 0x0D;
    case 0xBC: return 0x33;
    case 0xBD: return 0x0C;
    case 0xBE: return 0x34;
    case 0xBF: return 0x35;
    case 0xC0: return 0x29;
    case 0xDB: return 0x1A;
    case 0xDC: return 0x2B;
    case 0xDD: return 0x1B;
    case 0xDE: return 0x28;
    default: return 0;
  }
}

// The low byte is the virtual key and 0x100 means Shift: 'a' gives 0x41, 'A' gives 0x141 and '!'
// gives 0x131. A character not on the keyboard gives 0xFFFF.
std::uint16_t vk_key_scan(char16_t c) {
  // A US keyboard.
  if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint16_t>(0x100 | c);
  if (c >= '0' && c <= '9') return c;
  // Each string is matched with its key table by position, so an entry added to one must be added
  // at the same place in the other.
  static constexpr std::string_view kPlain = " `-=[]\\;',./\t\b\r";
  static constexpr std::uint8_t kPlainKeys[] = {0x20, 0xC0, 0xBD, 0xBB, 0xDB, 0xDD, 0xDC, 0xBA, 0xDE, 0xBC, 0xBE, 0xBF, 9, 8, 13};
  static constexpr std::string_view kShifted = "~_+{}|:\"<>?)!@#$%^&*(";
  static constexpr std::uint8_t kShiftedKeys[] = {0xC0, 0xBD, 0xBB, 0xDB, 0xDD, 0xDC, 0xBA, 0xDE, 0xBC, 0xBE, 0xBF,
                                                  '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9'};
  // Must come before the narrowing casts: U+0121 would otherwise be cut to 0x21 and pass for '!'.
  if (c < 0x80) {
    if (auto i = kPlain.find(static_cast<char>(c)); i != std::string_view::npos) return kPlainKeys[i];
    if (auto i = kShifted.find(static_cast<char>(c)); i != std::string_view::npos)
      return static_cast<std::uint16_t>(0x100 | kShiftedKeys[i]);
  }
  return 0xFFFF;
}

}  // namespace ql_winapi
