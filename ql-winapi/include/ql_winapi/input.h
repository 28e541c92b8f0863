#pragma once
// Synthetic input: the cursor, SendInput, and the keyboard layout's facts.
#include <cstdint>
#include <expected>
#include <span>

#include "ql_winapi/types.h"

namespace ql_winapi {

inline constexpr std::uint32_t kMouseLeftDown = 0x0002;  // MOUSEEVENTF_LEFTDOWN
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;    // MOUSEEVENTF_LEFTUP
inline constexpr std::uint32_t kKeyExtended = 0x0001;    // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyUp = 0x0002;          // KEYEVENTF_KEYUP
inline constexpr std::uint32_t kKeyUnicode = 0x0004;     // KEYEVENTF_UNICODE

// One INPUT record: a left-button event at the cursor, or a key event. Time and extra
// information are always 0.
struct InputEvent {
  enum class Kind : std::uint8_t { Mouse, Keyboard };
  Kind kind = Kind::Keyboard;
  std::uint32_t flags = 0;
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;
  bool operator==(const InputEvent&) const = default;

  static InputEvent mouse(std::uint32_t flags) { return InputEvent{Kind::Mouse, flags, 0, 0}; }
  static InputEvent key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    return InputEvent{Kind::Keyboard, flags, vk, scan};
  }
};

// SendInput: how many events went out, and the thread's last error when not all did.
struct SendResult {
  std::uint32_t sent = 0;
  OsError last_error;
};
SendResult send_input(std::span<const InputEvent> events);

// SetCursorPos, in physical screen pixels.
std::expected<void, WinError> set_cursor_pos(std::int32_t x, std::int32_t y);
// GetDoubleClickTime, in milliseconds.
std::uint32_t double_click_time();
// MapVirtualKeyW with MAPVK_VK_TO_VSC.
std::uint16_t scan_code(std::uint16_t virtual_key);
// VkKeyScanW: the virtual key in the low byte, shift state in the high byte; 0xFFFF when the
// layout has no key for the character.
std::uint16_t vk_key_scan(char16_t c);

}  // namespace ql_winapi
