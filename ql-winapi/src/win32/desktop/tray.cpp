// The notification-area icon: a hidden top-level window whose messages reach a procedure of
// ours, the icon, and its popup menu.
#include "ql_winapi/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "win32/desktop/common.h"

namespace ql_winapi {

using namespace win;

namespace {

// Asks a window's own thread to destroy it.
UINT destroy_message() {
  // Windows gives the same number for the same string throughout a session, and the static keeps
  // it after the first call. Zero means that registration failed.
  static const UINT id = ::RegisterWindowMessageW(L"QuenloreDestroyWindow");
  return id;
}

// The window's user data holds a pointer to its WindowProc from WM_NCCREATE until WM_NCDESTROY.
// Messages outside that span, such as the WM_GETMINMAXINFO that precedes WM_NCCREATE, find null
// and get default handling.
LRESULT CALLBACK dispatch(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* proc = reinterpret_cast<WindowProc*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // The zero test matters because message 0 is WM_NULL, which show_popup_menu posts to its owner:
  // had registration failed, that post would otherwise destroy the window.
  if (message == destroy_message() && message != 0) {
    ::DestroyWindow(window);
    return 0;
  }
  // This is the last message a window gets, so the WindowProc is deleted here. The slot is cleared
  // first so that nothing can reach it afterwards. The procedure itself is not told of
  // WM_NCDESTROY; cleanup of its own belongs in WM_DESTROY.
  if (message == WM_NCDESTROY && proc) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    const LRESULT result = ::DefWindowProcW(window, message, wparam, lparam);
    delete proc;
    return result;
  }
  if (!proc || !*proc) return ::DefWindowProcW(window, message, wparam, lparam);
  return (*proc)(handle_of(window), message, wparam, lparam);
}

}  // namespace

std::optional<WindowHandle> create_message_window(std::string_view class_name, std::string_view title,
                                                  WindowProc proc) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  const std::wstring name = wide(class_name);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = dispatch;
  window_class.hInstance = module;
  window_class.lpszClassName = name.c_str();
  // A second window of the class finds it registered already.
  ::RegisterClassW(&window_class);
  destroy_message();
  auto* owned = new WindowProc(std::move(proc));
  // With no parent and no WS_VISIBLE style this is a hidden top-level window, which receives
  // broadcast messages; a message-only window would not. The last argument reaches dispatch as
  // lpCreateParams.
  HWND window = ::CreateWindowExW(0, name.c_str(), wide(title).c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, owned);
  if (!window) {
    delete owned;
    return std::nullopt;
  }
  return handle_of(window);
}

std::uint32_t register_window_message(std::string_view name) { return ::RegisterWindowMessageW(wide(name).c_str()); }

void run_message_loop() {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop. It serves only
  // windows of the calling thread, so it must run on the thread that created them.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  return ::PostMessageW(hwnd(window), message, wparam, lparam) != FALSE;
}

void post_quit_message(int exit_code) { ::PostQuitMessage(exit_code); }

std::intptr_t default_window_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                  std::intptr_t lparam) {
  return ::DefWindowProcW(hwnd(window), message, wparam, lparam);
}

void destroy_window_on_owner_thread(WindowHandle window) {
  HWND w = hwnd(window);
  // DestroyWindow works only on the thread that created the window. From any other thread the
  // request is sent to dispatch, and the caller waits until the owner handles messages.
  if (::GetWindowThreadProcessId(w, nullptr) == ::GetCurrentThreadId()) {
    ::DestroyWindow(w);
    return;
  }
  // Sent, not posted: the call returns once the owner has destroyed it.
  ::SendMessageW(w, destroy_message(), 0, 0);
}

bool notify_icon(NotifyAction action, const NotifyIcon& icon) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd(icon.window);
  // The window and this id together identify the icon, so Modify and Delete must pass the same
  // pair as Add.
  data.uID = icon.id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = icon.callback_message;
  // A stock system icon is shared and needs no DestroyIcon.
  data.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = wide(icon.tooltip);
  // szTip holds 128 characters, so a longer tip is cut to 127; the zeroed structure supplies the
  // null.
  const auto n = std::min<std::size_t>(tip.size(), std::size(data.szTip) - 1);
  std::copy_n(tip.data(), n, data.szTip);
  const DWORD message = action == NotifyAction::Add ? NIM_ADD : action == NotifyAction::Modify ? NIM_MODIFY : NIM_DELETE;
  return ::Shell_NotifyIconW(message, &data) != FALSE;
}

std::uint32_t show_popup_menu(WindowHandle owner, std::span<const MenuItem> items) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return 0;
  for (const auto& item : items) {
    if (item.flags & kMfSeparator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    ::AppendMenuW(menu, MF_STRING | item.flags, item.id, wide(item.text).c_str());
  }
  POINT at{};
  ::GetCursorPos(&at);
  // The owner must be in the foreground, or the menu would stay open when the user clicks
  // elsewhere. The WM_NULL posted after the menu closes is the customary companion to this step.
  HWND w = hwnd(owner);
  ::SetForegroundWindow(w);
  // TPM_RETURNCMD makes the call return the chosen item's id. Dismissing the menu gives 0, so an
  // item with id 0 couldn't be told from no choice.
  const BOOL chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, w, nullptr);
  ::DestroyMenu(menu);
  ::PostMessageW(w, WM_NULL, 0, 0);
  return static_cast<std::uint32_t>(std::max(chosen, 0));
}

}  // namespace ql_winapi
