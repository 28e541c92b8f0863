#include "text_util.h"

#include <fmt/format.h>

namespace de_dudu::detail {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    char32_t c = decode_utf8(s, p);
    if (c == kInvalid || !is_unicode_space(c)) break;
    start = p;
  }
  std::size_t end = start;
  std::size_t last_non_space = start;
  while (end < s.size()) {
    std::size_t p = end;
    char32_t c = decode_utf8(s, p);
    end = p;
    if (c == kInvalid || !is_unicode_space(c)) last_non_space = end;
  }
  return s.substr(start, last_non_space - start);
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = decode_utf8(s, pos);
    if (c == kInvalid)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
    else if (is_control(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(s.substr(start, pos - start));
  }
  return out;
}

}  // namespace de_dudu::detail
