// The system's IDNA mapping (normaliz.dll). Without IDN_USE_STD3_ASCII_RULES, as browsers read
// hosts; the system checks bidi and joiners itself.
#include "browser/idna.h"

#include <windows.h>

namespace ql_journey {

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  if (domain.empty()) return std::string();
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(),
                                              static_cast<int>(domain.size()), nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), static_cast<int>(domain.size()), wide.data(),
                        wide_size);
  const int n = ::IdnToAscii(0, wide.data(), wide_size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(n), L'\0');
  if (::IdnToAscii(0, wide.data(), wide_size, ascii.data(), n) != n) return std::nullopt;
  std::string out;
  out.reserve(ascii.size());
  for (wchar_t c : ascii) {
    if (c >= 0x80) return std::nullopt;
    out.push_back(c >= L'A' && c <= L'Z' ? static_cast<char>(c - L'A' + L'a') : static_cast<char>(c));
  }
  return out;
}

}  // namespace ql_journey
