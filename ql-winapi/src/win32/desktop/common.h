#pragma once
// What the desktop facilities share on Windows: texts between UTF-8 and UTF-16, the system's
// messages for errors, window handles, and COM references.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>

#include "ql_winapi/types.h"

namespace ql_winapi::win {

std::wstring wide(std::string_view text);
std::string utf8(const wchar_t* text, std::size_t size);
inline std::string utf8(const std::wstring& text) { return utf8(text.data(), text.size()); }
inline std::string utf8(const wchar_t* text) { return text ? utf8(text, std::wcslen(text)) : std::string(); }

// The system's text for an HRESULT or a Win32 code, without its line end; "" when none.
std::string system_message(std::uint32_t code);
WinError win_error(HRESULT hr);
// The thread's last error as an HRESULT.
WinError last_win_error();
OsError last_os_error();

inline HWND hwnd(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
inline WindowHandle handle_of(HWND window) {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window));
}

// One counted reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread from now on, for as long as the thread lives: the objects the
// facilities hand out outlive each call. A thread already in an apartment keeps its own.
void enter_apartment();

// COM on the calling thread for one call; a thread already in an apartment keeps its own.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

 private:
  HRESULT hr_;
};

}  // namespace ql_winapi::win
