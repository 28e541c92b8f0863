#pragma once
// The mouse and keyboard as a user drives them: clicks, drags, key chords and typing, all
// as synthetic input to whatever window has the foreground.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ql_desktop/protocol.h"
#include "ql_winapi/clock.h"
#include "ql_winapi/input.h"

namespace ql_desktop {

inline constexpr std::size_t kTypeBatch = 64;

struct KeyStroke {
  std::uint16_t virtual_key = 0;
  bool extended = false;
  bool operator==(const KeyStroke&) const = default;
};

// One SendInput call; "input was blocked ({} of {} events sent): {}" when not all went out.
std::expected<void, Failure> send_input(std::span<const ql_winapi::InputEvent> events);

std::expected<void, Failure> click_at_point(ql_winapi::Clock& clock, std::int32_t x, std::int32_t y,
                                            std::uint32_t count);
std::expected<void, Failure> drag_between(ql_winapi::Clock& clock, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                                          std::int32_t y2);
// The strokes of a key text, or none when it is one printable character typed as text.
std::expected<std::vector<KeyStroke>, Failure> chord_strokes(std::string_view key_text);
std::expected<void, Failure> press_keys(ql_winapi::Clock& clock, std::string_view key_text);
// The key events that type a text: a line feed is Enter, a carriage return is dropped.
std::vector<ql_winapi::InputEvent> typing_events(std::string_view text);
std::expected<void, Failure> type_text(ql_winapi::Clock& clock, std::string_view text);

}  // namespace ql_desktop
