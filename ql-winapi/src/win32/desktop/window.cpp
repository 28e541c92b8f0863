// Top-level windows of the desktop through the window manager.
#include "ql_winapi/window.h"

#include <windows.h>
#include <propsys.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "win32/desktop/common.h"

namespace ql_winapi {

using namespace win;

namespace {

// The AppUserModelID of a window's property store, from the documented key.
constexpr PROPERTYKEY kAppUserModelId{{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

// The LPARAM carries the address of the vector in top_level_windows. That local outlives each call
// because EnumWindows returns only when the enumeration is over; returning FALSE here would end it
// early.
BOOL CALLBACK collect(HWND window, LPARAM out) {
  reinterpret_cast<std::vector<WindowHandle>*>(out)->push_back(handle_of(window));
  return TRUE;
}

std::optional<std::string> app_user_model_id(HWND window) {
  // Declared before the store so that it is destroyed after it: the interface must be released
  // while COM is still up.
  ComScope com;
  Com<IPropertyStore> store;
  if (FAILED(::SHGetPropertyStoreForWindow(window, IID_IPropertyStore, store.put_void())) || !store) return std::nullopt;
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::optional<std::string> out;
  if (SUCCEEDED(store->GetValue(kAppUserModelId, &value)) && value.vt == VT_LPWSTR && value.pwszVal &&
      value.pwszVal[0] != L'\0')
    out = utf8(value.pwszVal);
  ::PropVariantClear(&value);
  return out;
}

}  // namespace

std::vector<WindowHandle> top_level_windows() {
  std::vector<WindowHandle> out;
  ::EnumWindows(collect, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::optional<WindowFacts> visible_window_facts(WindowHandle window) {
  HWND w = hwnd(window);
  // The window belongs to another program and may vanish after this check, so the later calls can
  // still fail and leave their fields at the defaults.
  if (!::IsWindow(w) || !::IsWindowVisible(w)) return std::nullopt;
  WindowFacts facts;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  facts.process_id = pid;
  // The length excludes the terminator: "abc" gives 3, a buffer of 4 and a copy of 3. The title
  // may change between the two calls, so the count really copied decides the size.
  if (const int n = ::GetWindowTextLengthW(w); n > 0) {
    std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
    const int got = ::GetWindowTextW(w, title.data(), n + 1);
    facts.title = utf8(title.data(), static_cast<std::size_t>(std::max(got, 0)));
  }
  // A class name has at most 256 characters, plus the terminator.
  wchar_t class_name[257] = {};
  const int got = ::GetClassNameW(w, class_name, 257);
  facts.class_name = utf8(class_name, static_cast<std::size_t>(std::max(got, 0)));
  if (RECT r{}; ::GetWindowRect(w, &r)) facts.bounds = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  facts.app_user_model_id = app_user_model_id(w);
  facts.minimized = ::IsIconic(w) != FALSE;
  return facts;
}

std::optional<WindowHandle> foreground_window() {
  HWND w = ::GetForegroundWindow();
  if (!w) return std::nullopt;
  return handle_of(w);
}

// Windows lets few threads take the foreground. Sharing input state with the front window's
// thread, and with the target's, makes the request count as theirs and lets SetFocus reach another
// thread's window.
void raise_window(WindowHandle window) {
  HWND target = hwnd(window);
  const DWORD self = ::GetCurrentThreadId();
  DWORD attached[2] = {0, 0};
  if (HWND front = ::GetForegroundWindow()) {
    const DWORD thread = ::GetWindowThreadProcessId(front, nullptr);
    if (thread != 0 && thread != self && ::AttachThreadInput(self, thread, TRUE)) attached[0] = thread;
  }
  const DWORD own = ::GetWindowThreadProcessId(target, nullptr);
  // Skips a thread attached above, so that each attachment is undone exactly once below.
  if (own != 0 && own != self && own != attached[0] && ::AttachThreadInput(self, own, TRUE)) attached[1] = own;
  // Only when minimized: SW_RESTORE would also shrink a maximized window.
  if (::IsIconic(target)) ::ShowWindow(target, SW_RESTORE);
  ::BringWindowToTop(target);
  ::SetForegroundWindow(target);
  ::SetActiveWindow(target);
  ::SetFocus(target);
  for (DWORD thread : attached)
    if (thread != 0) ::AttachThreadInput(self, thread, FALSE);
}

void restore_window(WindowHandle window) { ::ShowWindow(hwnd(window), SW_RESTORE); }

// Posted, not sent, so a hung program can't block us. True means the message was queued; the
// window may still ask its user or stay open.
bool post_close(WindowHandle window) { return ::PostMessageW(hwnd(window), WM_CLOSE, 0, 0) != FALSE; }

Rect virtual_screen() {
  // The origin is negative when a monitor lies left of or above the primary one.
  return Rect{::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
              ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

}  // namespace ql_winapi
