/*
 * Quotes, trims, measures and escapes UTF-8 text, and prints doubles with their shortest
 * round-trip digits. The text functions share one loop shape, in which decode_utf8 moves the
 * position past one character, or past malformed bytes, and reports the latter as kInvalidUtf8.
 * The number functions first deal with non-finite values and zero, then hand the rest to
 * shortest_digits and lay out its digits.
 */
#include "ql_core/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include "ql_core/utf8.h"
#include "unicode_props.h"

namespace ql_core {

namespace {

// Shortest round-trip digits of a finite, non-zero |value|: the digits and the decimal
// exponent of the first digit (value = 0.d1d2... * 10^(point)).
struct Digits {
  std::string digits;
  int point = 0;  // position of the decimal point relative to the start of `digits`
};

// 1250 is printed as 1.25e+03, which gives the digits 125 and point 4.
Digits shortest_digits(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // d[.ddd]e±XX
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  Digits d;
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

// Three layouts by where the point falls in the digits 125: point -2 gives 0.00125, point 2 gives
// 12.5, point 4 gives 1250, or 1250.0 with keep_fraction.
std::string plain(const Digits& d, bool keep_fraction) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (keep_fraction) out += ".0";
  } else {
    out = d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

const char* non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8(text, i, Utf8Skip::MaximalSubpart);
    if (cp == kInvalidUtf8) {
      // Each byte of the malformed run is written, so its exact value can be read from the output.
      for (std::size_t k = start; k < i; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[k]));
      continue;
    }
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (detail::is_grapheme_extend(cp) || detail::is_unprintable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = decode_utf8(text, next);
    if (c == kInvalidUtf8 || !detail::is_white_space(c)) break;
    begin = next;
  }
  // From there on: the end of the last character that is not white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const char32_t c = decode_utf8(text, i);
    // Malformed bytes are not white space, so they stop the trim at both ends. For all-white text
    // the loop does not run and the view is empty.
    if (c == kInvalidUtf8 || !detail::is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    // The letter a followed by U+4E00 measures 3; a combining mark adds nothing.
    if (c == kInvalidUtf8) ++width;
    else if (!detail::is_zero_width(c)) width += detail::is_wide(c) ? 2 : 1;
  }
  return width;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    if (c != kInvalidUtf8 && detail::is_white_space(c)) {
      gap = true;
      continue;
    }
    // The space is written only when another character follows, so leading and trailing white
    // space vanish.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string decimal_text(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  std::string out = std::signbit(value) ? "-" : "";
  // No exponent is ever used: 1e21 comes out as 1 and 21 zeros.
  return out + plain(shortest_digits(value), false);
}

std::string float_text(double value, double plain_from) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  const Digits d = shortest_digits(value);
  // With plain_from 0.0001, 12.5 stays 12.5, while 0.00001 becomes 1e-5 and 1.5e16 keeps its
  // exponent.
  if (magnitude >= plain_from && magnitude < 1e16) return out + plain(d, true);
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // point counts from before the first digit, so scientific notation needs one less.
  out += std::to_string(d.point - 1);
  return out;
}

std::string escape_controls(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (c == kInvalidUtf8)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
    else if (control && (c > 0x7F || keep.find(static_cast<char>(c)) == std::string_view::npos))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace ql_core
