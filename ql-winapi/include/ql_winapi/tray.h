#pragma once
// The notification-area icon: a hidden window with its own message loop on the thread that
// made it, the icon itself, and its popup menu.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_winapi/types.h"

namespace ql_winapi {

// Window messages the tray uses.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmApp = 0x8000;
inline constexpr std::uint32_t kNinSelect = 0x0400;
inline constexpr std::uint32_t kNinKeySelect = 0x0401;

// A window procedure: window, message, wParam, lParam; the message's result.
using WindowProc = std::function<std::intptr_t(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t)>;

// Registers the class and creates a never-shown top-level window of it, owned by the calling
// thread, whose messages go to `proc`; absent when the window cannot be created.
std::optional<WindowHandle> create_message_window(std::string_view class_name, std::string_view title,
                                                  WindowProc proc);

// RegisterWindowMessage: the id of a message named across the desktop (0 on failure).
std::uint32_t register_window_message(std::string_view name);

// Gets and dispatches the calling thread's messages until a quit message (or a failure).
void run_message_loop();

// PostMessage; false when it cannot be posted.
bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

// PostQuitMessage on the calling thread.
void post_quit_message(int exit_code);

// DefWindowProc.
std::intptr_t default_window_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                  std::intptr_t lparam);

// Has the thread that owns the window destroy it (its WM_DESTROY runs there) and waits until
// it is done.
void destroy_window_on_owner_thread(WindowHandle window);

enum class NotifyAction { Add, Modify, Delete };

// The icon: its window and id, the message its events arrive with, and the tooltip, which
// must fit 127 UTF-16 units. The system application icon is shown.
struct NotifyIcon {
  WindowHandle window{};
  std::uint32_t id = 0;
  std::uint32_t callback_message = 0;
  std::string tooltip;
};

// Shell_NotifyIcon; false when the shell refused (no taskbar, for example).
bool notify_icon(NotifyAction action, const NotifyIcon& icon);

inline constexpr std::uint32_t kMfGrayed = 0x0001;
inline constexpr std::uint32_t kMfChecked = 0x0008;
inline constexpr std::uint32_t kMfSeparator = 0x0800;

struct MenuItem {
  std::string text;  // none for a separator
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
};

// Shows a popup menu of `items` at the cursor, owned by `owner` (made the foreground window
// first), and answers the id chosen, 0 when the menu was dismissed; the menu is destroyed
// and a WM_NULL posted to the owner afterwards.
std::uint32_t show_popup_menu(WindowHandle owner, std::span<const MenuItem> items);

}  // namespace ql_winapi
