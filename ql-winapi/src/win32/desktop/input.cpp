// Synthetic input and the keyboard layout through the window manager.
#include "ql_winapi/input.h"

#include <windows.h>

#include <vector>

#include "win32/desktop/common.h"

namespace ql_winapi {

SendResult send_input(std::span<const InputEvent> events) {
  // The records start zeroed, so fields not set below stay 0: mouse events carry only their flags,
  // and a zero time lets the system stamp the event.
  std::vector<INPUT> records(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    INPUT& r = records[i];
    if (e.kind == InputEvent::Kind::Mouse) {
      r.type = INPUT_MOUSE;
      r.mi.dwFlags = e.flags;
    } else {
      r.type = INPUT_KEYBOARD;
      r.ki.wVk = e.virtual_key;
      r.ki.wScan = e.scan;
      r.ki.dwFlags = e.flags;
    }
  }
  // The last error is cleared before sending, so if SendInput stops short without setting one, the
  // result shows 0 and not a stale code.
  SendResult result;
  ::SetLastError(0);
  result.sent = ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  if (result.sent != records.size()) result.last_error = win::last_os_error();
  return result;
}

std::expected<void, WinError> set_cursor_pos(std::int32_t x, std::int32_t y) {
  if (!::SetCursorPos(x, y)) return std::unexpected(win::last_win_error());
  return {};
}

std::uint32_t double_click_time() { return ::GetDoubleClickTime(); }

std::uint16_t scan_code(std::uint16_t virtual_key) {
  // 0 when the key has no scan code.
  return static_cast<std::uint16_t>(::MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
}

// The low byte is the virtual key and the high byte the shift state; a character without a key
// gives 0xFFFF.
std::uint16_t vk_key_scan(char16_t c) { return static_cast<std::uint16_t>(::VkKeyScanW(static_cast<wchar_t>(c))); }

}  // namespace ql_winapi
