/*
 * Turns clicks, drags, key chords and text into synthetic Windows input. Everything but cursor
 * moves goes through one sending function, which treats a partly accepted batch as a failure. A
 * chord is first parsed into strokes; an empty stroke list is no error but means that the key is a
 * plain character and should be typed as text. Typing sends UTF-16 units instead of keys, so it
 * does not depend on the keyboard layout. Pauses use the clock passed in.
 */
#include "win/input.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace ql_desktop {

namespace {

using namespace std::chrono_literals;
using ql_winapi::InputEvent;

constexpr std::uint32_t kDoubleClickCap = 500;
constexpr int kDragSteps = 20;
constexpr auto kDragStepPause = 15ms;
constexpr auto kTypePause = 5ms;
constexpr std::uint16_t kVkReturn = 13, kVkShift = 16, kVkF1 = 112;

Failure error(std::string message) { return Failure{FailureKind::Error, std::move(message)}; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<void, Failure> move_cursor(std::int32_t x, std::int32_t y) {
  if (auto moved = ql_winapi::set_cursor_pos(x, y); !moved) return std::unexpected(error(moved.error().text()));
  return {};
}

std::expected<void, Failure> button(std::uint32_t flags) {
  const InputEvent e = InputEvent::mouse(flags);
  // Qualified because the event type's namespace has a send_input too, which argument-dependent
  // lookup would bring in.
  return ql_desktop::send_input(std::span(&e, 1));
}

// The second member marks an extended key; of the modifiers here only the Windows key is one.
std::optional<KeyStroke> modifier(std::string_view part) {
  const auto m = ascii_lower(part);
  if (m == "ctrl" || m == "control") return KeyStroke{17, false};
  if (m == "shift") return KeyStroke{kVkShift, false};
  if (m == "alt") return KeyStroke{18, false};
  if (m == "win" || m == "meta") return KeyStroke{91, true};
  return std::nullopt;
}

// The navigation keys carry the extended flag because the numeric keypad shares their virtual key
// codes; without it they would act as keypad keys.
std::optional<KeyStroke> named_key(std::string_view key) {
  static constexpr std::pair<std::string_view, KeyStroke> kNamed[] = {
      {"enter", {13, false}},    {"return", {13, false}},   {"tab", {9, false}},         {"esc", {27, false}},
      {"escape", {27, false}},   {"backspace", {8, false}}, {"space", {32, false}},      {"del", {46, true}},
      {"delete", {46, true}},    {"insert", {45, true}},    {"home", {36, true}},        {"end", {35, true}},
      {"pageup", {33, true}},    {"pagedown", {34, true}},  {"left", {37, true}},        {"arrowleft", {37, true}},
      {"up", {38, true}},        {"arrowup", {38, true}},   {"right", {39, true}},       {"arrowright", {39, true}},
      {"down", {40, true}},      {"arrowdown", {40, true}},
  };
  const auto k = ascii_lower(key);
  for (const auto& [name, stroke] : kNamed)
    if (name == k) return stroke;
  return std::nullopt;
}

// Accepts f1 to f24 in either case: "F5" gives 112 + 5 - 1 = 116. A lone "f" is refused here, so
// it can still count as a letter.
std::optional<KeyStroke> function_key(std::string_view key) {
  const auto k = ascii_lower(key);
  if (k.size() < 2 || k[0] != 'f') return std::nullopt;
  std::string_view digits = std::string_view(k).substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  // At most three digits, so the conversion to int below cannot overflow.
  if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int n = std::stoi(std::string(digits));
  if (n < 1 || n > 24) return std::nullopt;
  return KeyStroke{static_cast<std::uint16_t>(kVkF1 + n - 1), false};
}

// Gives a value only when the whole text is exactly one valid character.
std::optional<char32_t> single_character(std::string_view text) {
  std::size_t pos = 0;
  if (text.empty()) return std::nullopt;
  const char32_t c = ql_core::decode_utf8(text, pos);
  if (pos != text.size() || c == ql_core::kInvalidUtf8) return std::nullopt;
  return c;
}

// The virtual key is 0 and the UTF-16 unit travels in the scan code field, as Unicode input
// requires.
void add_unit(std::vector<InputEvent>& out, std::uint16_t unit) {
  out.push_back(InputEvent::key(0, unit, ql_winapi::kKeyUnicode));
  out.push_back(InputEvent::key(0, unit, ql_winapi::kKeyUnicode | ql_winapi::kKeyUp));
}

}  // namespace

std::expected<void, Failure> send_input(std::span<const InputEvent> events) {
  const auto result = ql_winapi::send_input(events);
  // Events accepted before the block are not taken back, so a failure can leave part of the input
  // done.
  if (result.sent != events.size())
    return std::unexpected(error(fmt::format("input was blocked ({} of {} events sent): {}", result.sent, events.size(),
                                             result.last_error.text())));
  return {};
}

std::expected<void, Failure> click_at_point(ql_winapi::Clock& clock, std::int32_t x, std::int32_t y,
                                            std::uint32_t count) {
  if (auto moved = move_cursor(x, y); !moved) return moved;
  // A quarter of the system's double-click time, at most 500 / 4 = 125 ms, so that repeated clicks
  // still count as a double click.
  const auto pause = std::chrono::milliseconds(std::min(ql_winapi::double_click_time(), kDoubleClickCap) / 4);
  const InputEvent click[] = {InputEvent::mouse(ql_winapi::kMouseLeftDown), InputEvent::mouse(ql_winapi::kMouseLeftUp)};
  // A count of 0 still clicks once, and the pause falls only between clicks.
  for (std::uint32_t i = 0; i < std::max(count, 1u); ++i) {
    if (i > 0) clock.sleep_for(pause);
    if (auto sent = ql_desktop::send_input(click); !sent) return sent;
  }
  return {};
}

std::expected<void, Failure> drag_between(ql_winapi::Clock& clock, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                                          std::int32_t y2) {
  if (auto moved = move_cursor(x1, y1); !moved) return moved;
  if (auto down = button(ql_winapi::kMouseLeftDown); !down) return down;
  // Starts out as success and holds the first failed move, so that the release below runs on
  // either path.
  std::expected<void, Failure> failed_move;
  for (int i = 1; i <= kDragSteps; ++i) {
    // Wrapping 32-bit arithmetic as the system computes it; step 20 lands on the end.
    const auto step = [&](std::int32_t a, std::int32_t b) {
      // Moving from 100 to 200, the span is 100: step 1 gives 100 + 1 * 100 / 20 = 105 and step 20
      // gives 200.
      const auto span = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a));
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                       static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                           static_cast<std::int64_t>(i) * span / kDragSteps)));
    };
    failed_move = move_cursor(step(x1, x2), step(y1, y2));
    if (!failed_move) break;
    clock.sleep_for(kDragStepPause);
  }
  // The button never stays held.
  auto released = button(ql_winapi::kMouseLeftUp);
  // A failed move is reported ahead of a failed release, since it came first.
  if (!failed_move) return failed_move;
  return released;
}

// The last part is the key and all before it must be modifiers. "ctrl+shift+s" gives the strokes
// in that order, and an empty list tells press_keys to type the text instead.
std::expected<std::vector<KeyStroke>, Failure> chord_strokes(std::string_view key_text) {
  std::vector<std::string_view> parts;
  // A lone "+" is the key itself; splitting it would leave two empty parts.
  if (key_text == "+") {
    parts.push_back(key_text);
  } else {
    std::size_t start = 0;
    for (;;) {
      const auto plus = key_text.find('+', start);
      // For the last part `plus` is npos, and the huge count that results is cut by substr to the
      // rest of the text.
      parts.push_back(ql_core::trim_white_space(key_text.substr(start, plus - start)));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  const std::string_view key = parts.back();
  std::vector<KeyStroke> strokes;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(parts[i]);
    if (!m) return std::unexpected(error(fmt::format("unknown modifier {} in {}", ql_core::quoted(parts[i]), ql_core::quoted(key_text))));
    strokes.push_back(*m);
  }
  const auto one = single_character(key);
  // Control characters (below 32 and 127 to 159) are not typed as text; they go on to the key
  // lookups.
  if (parts.size() == 1 && one && *one >= 32 && !(*one >= 127 && *one <= 159)) return std::vector<KeyStroke>{};
  std::optional<KeyStroke> stroke = function_key(key);
  if (!stroke) stroke = named_key(key);
  bool needs_shift = false;
  // The layout lookup takes a single UTF-16 unit, so characters above 0xFFFF have no key here.
  if (!stroke && one && *one <= 0xFFFF) {
    const auto scan = ql_winapi::vk_key_scan(static_cast<char16_t>(*one));
    if (scan != 0xFFFF) {
      // The low byte is the virtual key and bit 0x100 says that Shift is needed. On a US layout
      // "ctrl+A" scans as 0x141, giving Ctrl, Shift and key 65.
      stroke = KeyStroke{static_cast<std::uint16_t>(scan & 0xFF), false};
      needs_shift = scan & 0x100;
    }
  }
  if (!stroke) return std::unexpected(error(fmt::format("unknown key {}", ql_core::quoted(key))));
  // Shift is added only if the chord did not name it, since a second press and release of it would
  // be sent otherwise.
  if (needs_shift && std::find(strokes.begin(), strokes.end(), KeyStroke{kVkShift, false}) == strokes.end())
    strokes.push_back(KeyStroke{kVkShift, false});
  strokes.push_back(*stroke);
  return strokes;
}

std::expected<void, Failure> press_keys(ql_winapi::Clock& clock, std::string_view key_text) {
  auto strokes = chord_strokes(key_text);
  if (!strokes) return std::unexpected(std::move(strokes.error()));
  // Trimmed as chord_strokes trimmed it, so " a " types just "a".
  if (strokes->empty()) return type_text(clock, ql_core::trim_white_space(key_text));
  std::vector<InputEvent> events;
  const auto event = [](const KeyStroke& k, bool up) {
    return InputEvent::key(k.virtual_key, ql_winapi::scan_code(k.virtual_key),
                           (k.extended ? ql_winapi::kKeyExtended : 0) | (up ? ql_winapi::kKeyUp : 0));
  };
  for (const auto& k : *strokes) events.push_back(event(k, false));
  // Released in reverse, so the modifiers enclose the key: Ctrl down, S down, S up, Ctrl up. All
  // events go in one batch, which keeps other input from slipping in between.
  for (auto it = strokes->rbegin(); it != strokes->rend(); ++it) events.push_back(event(*it, true));
  return ql_desktop::send_input(events);
}

std::vector<InputEvent> typing_events(std::string_view text) {
  std::vector<InputEvent> out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = ql_core::decode_utf8(text, pos);
    // Invalid bytes are typed as the replacement character instead of stopping the text.
    if (c == ql_core::kInvalidUtf8) c = 0xFFFD;
    // Dropped so that "\r\n" gives one Enter, not two.
    if (c == U'\r') continue;
    if (c == U'\n') {
      // A line break is sent as a real Enter key press, not as a Unicode character.
      const auto scan = ql_winapi::scan_code(kVkReturn);
      out.push_back(InputEvent::key(kVkReturn, scan, 0));
      out.push_back(InputEvent::key(kVkReturn, scan, ql_winapi::kKeyUp));
      continue;
    }
    if (c > 0xFFFF) {
      // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      const char32_t v = c - 0x10000;
      add_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      add_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      add_unit(out, static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// Sends the events in batches with a short pause after each, so the receiving window can keep up.
// A failed batch ends the typing, and what was sent before stays; empty text succeeds without
// sending anything.
std::expected<void, Failure> type_text(ql_winapi::Clock& clock, std::string_view text) {
  const auto events = typing_events(text);
  for (std::size_t at = 0; at < events.size(); at += kTypeBatch) {
    const auto batch = std::span(events).subspan(at, std::min(kTypeBatch, events.size() - at));
    if (auto sent = ql_desktop::send_input(batch); !sent) return sent;
    clock.sleep_for(kTypePause);
  }
  return {};
}

}  // namespace ql_desktop
