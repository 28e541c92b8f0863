/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into values with a readable
 * message. The error helpers fetch the code first, look up its message through system_message, and
 * that in turn relies on utf8. Callers of the last_ functions must call them straight after the
 * failing call, since other system calls may replace the thread's error.
 */
#include "win32/desktop/common.h"

namespace ql_winapi::win {

std::wstring wide(std::string_view text) {
  // A length of 0 is an error to the conversion call, so empty text returns early.
  if (text.empty()) return {};
  // The first call only measures. With an explicit length no terminating null is counted, so n is
  // the exact string size.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  // Unpaired surrogates become U+FFFD, as the conversion does by default.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_message(std::uint32_t code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, hence the LocalFree below. Inserts such as %1 stay as they
  // are, because no arguments are supplied.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? utf8(text, n) : std::string();
  ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

void enter_apartment() {
  // Runs once per thread, on its first call here, and is not paired with CoUninitialize.
  thread_local const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)entered;
}

WinError win_error(HRESULT hr) {
  return WinError{static_cast<std::uint32_t>(hr), system_message(static_cast<std::uint32_t>(hr))};
}

WinError last_win_error() {
  // Saved before system_message, whose own calls may change the last error.
  const DWORD code = ::GetLastError();
  return WinError::from_win32(code, system_message(code));
}

OsError last_os_error() {
  const DWORD code = ::GetLastError();
  return OsError{code, system_message(code)};
}

}  // namespace ql_winapi::win
