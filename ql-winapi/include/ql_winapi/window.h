#pragma once
// Top-level windows of the desktop: enumeration, the facts of one window, the foreground,
// and the few things the worker does to windows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ql_winapi/types.h"

namespace ql_winapi {

// Every top-level window, hidden ones included, front to back (EnumWindows).
std::vector<WindowHandle> top_level_windows();

// What the system tells about a visible top-level window. Facts that cannot be read are
// empty: an unreadable title or class is "", a failed rectangle reads as all zero.
struct WindowFacts {
  std::uint32_t process_id = 0;
  std::string title;       // window text
  std::string class_name;  // window class
  Rect bounds;             // GetWindowRect as x, y, width, height
  std::optional<std::string> app_user_model_id;  // absent when unset, empty or unreadable
  bool minimized = false;
};

// The facts of `window`; absent when it no longer is a window or is not visible.
std::optional<WindowFacts> visible_window_facts(WindowHandle window);

// The window that has the input, if any.
std::optional<WindowHandle> foreground_window();

// Brings `window` to the foreground as far as the system allows: joins the input of the
// calling thread with the foreground window's thread and the window's own, restores the
// window when minimised, brings it to the top, makes it the foreground, active and focused
// window, and parts the input again. Whether it worked shows in `foreground_window`.
void raise_window(WindowHandle window);

// Shows a minimised window in its normal place (SW_RESTORE).
void restore_window(WindowHandle window);

// Asks the window to close (a posted WM_CLOSE); false when the message cannot be posted.
bool post_close(WindowHandle window);

// The rectangle of all monitors together; x and y are negative when a monitor lies left of
// or above the primary one.
Rect virtual_screen();

}  // namespace ql_winapi
