#pragma once
// UTF-8 ⇄ UTF-16 for the Windows calls, and the system's reasons as UTF-8.
#include <windows.h>

#include <string>
#include <string_view>

namespace ql_core::win32 {

std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide);
// The system's text for an error code, without its closing full stop and line end.
std::string reason(DWORD code);

// An owned HANDLE (either empty form: null or INVALID_HANDLE_VALUE).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ql_core::win32
