// The system's IDNA mapping (normaliz.dll). Without IDN_USE_STD3_ASCII_RULES, as browsers read
// hosts; the system checks bidi and joiners itself.
#include "browser/idna.h"

#include <algorithm>

#include <windows.h>

namespace ql_journey {

namespace {

// The characters that transitional processing maps away and browsers keep: ß, ς, ZWNJ, ZWJ.
std::size_t deviation_count(const std::wstring& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](wchar_t c) {
    return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D;
  }));
}

// Whether the ASCII form still holds the input's deviation characters once decoded.
bool keeps_deviations(const std::wstring& input, const std::wstring& ascii) {
  const std::size_t wanted = deviation_count(input);
  if (wanted == 0) return true;
  const int size = static_cast<int>(ascii.size());
  const int n = ::IdnToUnicode(0, ascii.data(), size, nullptr, 0);
  if (n <= 0) return false;
  std::wstring unicode(static_cast<std::size_t>(n), L'\0');
  if (::IdnToUnicode(0, ascii.data(), size, unicode.data(), n) != n) return false;
  return deviation_count(unicode) == wanted;
}

}  // namespace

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
  // A system that maps "faß" to "fass" would name another host than the browser connects to
  // ("xn--fa-hia"): such a name is refused rather than read as a different one.
  if (!keeps_deviations(wide, ascii)) return std::nullopt;
  std::string out;
  out.reserve(ascii.size());
  for (wchar_t c : ascii) {
    if (c >= 0x80) return std::nullopt;
    out.push_back(c >= L'A' && c <= L'Z' ? static_cast<char>(c - L'A' + L'a') : static_cast<char>(c));
  }
  return out;
}

}  // namespace ql_journey
