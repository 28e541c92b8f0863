/*
 * Turns nlohmann JSON values into text, compact or indented by two spaces, through one writer
 * shared by the ordered and unordered types. write() keeps a stack of open containers;
 * write_scalar_or_open() emits each value and tells it whether there are members to descend into.
 * Strings and object keys pass through write_string(), which escapes them and replaces ill-formed
 * UTF-8. The append functions add to the caller's buffer and leave what it already holds.
 */
#include "ql_core/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "ql_core/utf8.h"

namespace ql_core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Unsigned, since a plain char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80) {
      const std::size_t start = i;
      // decode_utf8 moves i past the sequence it read, well-formed or not, so the loop advances
      // and a good character is copied whole from start.
      if (decode_utf8(s, i, Utf8Skip::MaximalSubpart) == kInvalidUtf8)
        out += "\xEF\xBF\xBD";  // U+FFFD for each ill-formed sequence
      else
        out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
}

// Shortest round-trip digits; plain notation for ordinary magnitudes, exponent form ("1e20",
// "1e-7") otherwise; whole numbers keep ".0" so they read back as floats. Not-finite is null.
void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled apart because its sign is all there is to keep; signbit tells -0.0 from 0.0,
  // which compare equal.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form has a fixed shape, one digit before the point, which makes it easy to take
  // apart.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus after the e is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    else if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // For 1234.5 the scientific text is 1.2345e+03, so digits is 12345, exponent is 3 and point is
  // 4: four digits go before the decimal point.
  const int point = exponent + 1;  // digits.digits... = 0.digits * 10^point
  // The upper edge of plain notation: 1e15 has point 16 and is written out in full with ".0",
  // while 1e16 has point 17 and takes the exponent form.
  if (point > 0 && point <= 16) {
    if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // The lower edge: 1e-5 has point -4, so four zeros go before the digit, giving 0.00001. 1e-6
    // has point -5 and falls through to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
}

// Writes a scalar, or opens a container and returns true when it has members to write.
template <class Json>
bool write_scalar_or_open(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return false;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return false;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return false;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return false;
    case nlohmann::json::value_t::number_float:
      write_float(out, v.template get<double>());
      return false;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const typename Json::string_t&>());
      return false;
    case nlohmann::json::value_t::binary: {
      // Not a JSON type: written as an array of byte values.
      const auto& bytes = v.get_binary();
      out.push_back('[');
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out.push_back(',');
        out += std::to_string(static_cast<unsigned>(bytes[k]));
      }
      out.push_back(']');
      return false;
    }
    case nlohmann::json::value_t::array:
      // An empty container is written whole here and never pushed, so indented output shows [] or
      // {} on one line.
      out += v.empty() ? "[]" : "[";
      return !v.empty();
    case nlohmann::json::value_t::object:
      out += v.empty() ? "{}" : "{";
      return !v.empty();
  }
  return false;
}

// Iterative, so that a deeply nested value (say, from a page) cannot exhaust the stack.
template <class Json>
void write(std::string& out, const Json& root, int indent) {
  struct Frame {
    const Json* container;
    typename Json::const_iterator next;
    bool first;
  };
  // Frames point into the value being written, so it must not change until the loop ends.
  std::vector<Frame> stack;
  auto newline = [&](std::size_t level) {
    // A negative indent means compact output, without line breaks or padding.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(level * static_cast<std::size_t>(indent), ' ');
  };
  if (write_scalar_or_open(out, root)) stack.push_back({&root, root.begin(), true});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Json* container = top.container;
    // The frame is popped before the line break so that the closing bracket is indented like the
    // line that opened the container.
    if (top.next == container->end()) {
      stack.pop_back();
      newline(stack.size());
      out.push_back(container->is_object() ? '}' : ']');
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    newline(stack.size());
    // The frame moves on to the next member before a child is pushed, so that it resumes there
    // once the child is closed.
    const auto it = top.next++;
    if (container->is_object()) {
      write_string(out, it.key());
      out += indent < 0 ? ":" : ": ";
    }
    // `top` may dangle after this push.
    if (write_scalar_or_open(out, *it)) stack.push_back({&*it, it->begin(), true});
  }
}

template <class Json>
std::string render(const Json& v, int indent) {
  std::string out;
  write(out, v, indent);
  return out;
}

}  // namespace

std::string json_text(const nlohmann::json& value) { return render(value, -1); }
std::string json_text(const nlohmann::ordered_json& value) { return render(value, -1); }
std::string json_pretty(const nlohmann::json& value) { return render(value, 2); }
std::string json_pretty(const nlohmann::ordered_json& value) { return render(value, 2); }
void append_json_text(std::string& out, const nlohmann::json& value) { write(out, value, -1); }
void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

// Copies text, putting U+FFFD in place of each ill-formed sequence by the same decoding rule as
// write_string(), but without quotes or escapes. The result can be longer than the input, as a
// single bad byte becomes three.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (decode_utf8(text, i, Utf8Skip::MaximalSubpart) == kInvalidUtf8)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace ql_core
