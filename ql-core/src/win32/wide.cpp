/*
 * Converts text between UTF-8 and UTF-16 for the Windows calls, and turns system error codes into
 * UTF-8 messages through the same conversion.
 */
#include "win32/wide.h"

namespace ql_core::win32 {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Without an output buffer the call just measures. The length is passed explicitly, so n leaves
  // out a terminator and NULs inside the text are converted like other characters.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || !text) return "error " + std::to_string(code);
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' || view.back() == L'.'))
    view.remove_suffix(1);
  // view points into the buffer the system allocated, so the text must be copied out before
  // LocalFree.
  std::string out = from_wide(view);
  ::LocalFree(text);
  return out;
}

}  // namespace ql_core::win32
