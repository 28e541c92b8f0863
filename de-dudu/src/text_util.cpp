#include "text_util.h"

#include <fmt/format.h>

namespace de_dudu::detail {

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
