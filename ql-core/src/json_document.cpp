// The strict JSON text parser behind json_reader::Document.
#include <algorithm>
#include <charconv>
#include <limits>
#include <cstring>

#include "ql_core/json_reader.h"
#include "ql_core/utf8.h"

namespace ql_core::json_reader {
namespace {

using Kind = Node::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text that strtod-style parsing finds out of range is too large (rather
// than too small): its first significant digit's power of ten plus the exponent is >= 0.
bool overflows(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long int_digits = 0;
  long long first = 0;  // power of ten of the first non-zero digit
  bool found = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (!found && number[i] != '0') {
      found = true;
      first = int_digits;  // counted from the left; fixed below
    }
    ++int_digits;
  }
  if (found) first = int_digits - 1 - first;
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (long long k = 1; i < number.size() && is_digit(number[i]); ++i, ++k)
      if (!found && number[i] != '0') {
        found = true;
        first = -k;
      }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return first + exponent >= 0;
}

class Parser {
 public:
  Parser(std::string_view text, std::size_t longest)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), line_start_(begin_), longest_(longest) {}

  // Parses one value into `out` with `depth` the level an array or object here would have.
  // False when a Fault was stored.
  bool value(Node& out, int depth) {
    skip_space();
    if (p_ == end_) return fault(out, "EOF while parsing a value", eof());
    switch (*p_) {
      case 'n':
        return literal(out, "null", Kind::Null, false);
      case 't':
        return literal(out, "true", Kind::Boolean, true);
      case 'f':
        return literal(out, "false", Kind::Boolean, false);
      case '"':
        return string(out);
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(out);
        return fault(out, "expected value", at(p_));
    }
  }

  // After the root value: where the first byte other than white space lies, if any.
  std::optional<Position> rest() {
    skip_space();
    if (p_ == end_) return std::nullopt;
    return at(p_);
  }

 private:
  Position at(const char* c) const {
    Position pos;
    pos.line = line_;
    pos.column = c >= line_start_ ? static_cast<std::uint32_t>(c - line_start_ + 1) : 1;
    return pos;
  }
  // At the end of the text the reader stands on its last byte.
  Position eof() const { return at(end_ > begin_ ? end_ - 1 : end_); }

  static bool fault(Node& out, const char* body, Position pos) {
    out.kind = Kind::Fault;
    out.text = body;
    out.end = pos;
    out.items.clear();
    return false;
  }
  // A fault appended to a container (in place of an element or entry).
  static bool fault_in(Node& container, const char* body, Position pos) {
    container.broken = true;
    fault(container.items.emplace_back(), body, pos);
    return false;
  }

  void skip_space() {
    while (p_ != end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool literal(Node& out, std::string_view word, Kind kind, bool truth) {
    for (char expected : word) {
      if (p_ == end_) return fault(out, "EOF while parsing a value", eof());
      if (*p_ != expected) return fault(out, "expected ident", at(p_));
      ++p_;
    }
    out.kind = kind;
    out.scalar.boolean = truth;
    out.end = at(p_ - 1);
    return true;
  }

  // Four hex digits of a \u escape.
  bool hex4(Node& out, std::uint32_t& unit) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fault(out, "EOF while parsing a string", eof());
    }
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      int d = hex_digit(*p_);
      if (d < 0) return fault(out, "invalid escape", at(p_));
      unit = unit * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  bool escape(Node& out, std::string& text) {
    // p_ is past the backslash.
    if (p_ == end_) return fault(out, "EOF while parsing a string", eof());
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        text.push_back(c);
        return true;
      case 'b':
        text.push_back('\b');
        return true;
      case 'f':
        text.push_back('\f');
        return true;
      case 'n':
        text.push_back('\n');
        return true;
      case 'r':
        text.push_back('\r');
        return true;
      case 't':
        text.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fault(out, "invalid escape", at(p_ - 1));
    }
    std::uint32_t unit = 0;
    if (!hex4(out, unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fault(out, "lone leading surrogate in hex escape", at(p_ - 1));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (p_ == end_) return fault(out, "EOF while parsing a string", eof());
        if (*p_ != expected) return fault(out, "unexpected end of hex escape", at(p_));
        ++p_;
      }
      std::uint32_t low = 0;
      if (!hex4(out, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fault(out, "lone leading surrogate in hex escape", at(p_ - 1));
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(text, unit);
    return true;
  }

  // A string at p_ (the opening quote) into out.text; out.kind is set by the caller's use.
  // Past the bound only its start is kept and the rest is counted: runs of raw bytes lie
  // between ASCII bytes and escapes decode to whole characters, so each run is valid UTF-8
  // exactly when the whole string is.
  bool string(Node& out) {
    ++p_;
    std::string& text = out.text;
    text.clear();
    bool high = false;
    bool cut = false;
    std::uint64_t length = 0;  // once cut: the decoded bytes so far
    std::string escaped;       // once cut: one escape's bytes
    bool invalid = false;      // once cut: a run was not UTF-8 (met at the closing quote)
    for (;;) {
      const char* run = p_;
      bool run_high = false;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        run_high |= c >= 0x80;
        ++p_;
      }
      const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
      if (cut) {
        invalid |= run_high && !is_valid_utf8(bytes);
        length += bytes.size();
      } else if (text.size() + bytes.size() > longest_) {
        // Only the start of a long run is ever copied.
        invalid = (high && !is_valid_utf8(text)) || (run_high && !is_valid_utf8(bytes));
        cut = true;
        length = text.size() + bytes.size();
        if (text.size() < kCutStringKept) text.append(bytes.substr(0, kCutStringKept - text.size() + 4));
        keep_start(text);
      } else {
        high |= run_high;
        text.append(bytes);
      }
      if (p_ == end_) return fault(out, "EOF while parsing a string", eof());
      char c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        ++p_;
        if (cut) {
          escaped.clear();
          if (!escape(out, escaped)) return false;
          length += escaped.size();
        } else {
          if (!escape(out, text)) return false;
          if (text.size() > longest_) {
            invalid = high && !is_valid_utf8(text);
            cut = true;
            length = text.size();
            keep_start(text);
          }
        }
        continue;
      }
      return fault(out, "control character (\\u0000-\\u001F) found while parsing a string", at(p_));
    }
    out.end = at(p_);
    ++p_;
    if (cut ? invalid : high && !is_valid_utf8(text)) return fault(out, "invalid unicode code point", out.end);
    out.kind = Kind::String;
    if (cut) {
      out.cut = true;
      out.scalar.uint = length;
      out.bound = static_cast<std::uint32_t>(longest_);
    }
    return true;
  }

  // The start of a string past the bound, cut at a character boundary.
  static void keep_start(std::string& text) {
    std::size_t end = std::min(text.size(), kCutStringKept);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text.shrink_to_fit();
  }

  bool number(Node& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return fault(out, "EOF while parsing a value", eof());
    }
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fault(out, "invalid number", at(p_));
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return fault(out, "invalid number", at(p_));
    }
    const char* int_end = p_;
    bool real = false;
    if (p_ != end_ && *p_ == '.') {
      real = true;
      ++p_;
      if (p_ == end_) return fault(out, "EOF while parsing a value", eof());
      if (!is_digit(*p_)) return fault(out, "invalid number", at(p_));
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      real = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fault(out, "EOF while parsing a value", eof());
      if (!is_digit(*p_)) return fault(out, "invalid number", at(p_));
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    out.end = at(p_ - 1);
    if (!real) {
      const char* digits = start + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits, int_end, magnitude);
      if (ec == std::errc() && ptr == int_end) {
        if (!negative) {
          out.kind = Kind::Unsigned;
          out.scalar.uint = magnitude;
          return true;
        }
        // -0 is the float -0.0; magnitudes beyond the i64 range become floats.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          out.kind = Kind::Negative;
          out.scalar.sint = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(std::string_view(start, static_cast<std::size_t>(p_ - start))))
        return fault(out, "number out of range", out.end);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return fault(out, "invalid number", out.end);
    }
    out.kind = Kind::Float;
    out.scalar.real = value;
    return true;
  }

  bool array(Node& out, int depth) {
    if (depth > kMaxDepth) return fault(out, "recursion limit exceeded", at(p_));
    out.kind = Kind::Array;
    ++p_;
    skip_space();
    if (p_ == end_) return fault_in(out, "EOF while parsing a list", eof());
    if (*p_ == ']') {
      out.end = at(p_++);
      return true;
    }
    for (;;) {
      if (!value(out.items.emplace_back(), depth + 1)) {
        out.broken = true;
        return false;
      }
      skip_space();
      if (p_ == end_) return fault_in(out, "EOF while parsing a list", eof());
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') return fault_in(out, "trailing comma", at(p_));
        continue;
      }
      if (*p_ == ']') {
        out.end = at(p_++);
        return true;
      }
      return fault_in(out, "expected `,` or `]`", at(p_));
    }
  }

  // A key at p_ (white space skipped) into a new entry of `out`.
  bool key(Node& out, bool after_comma) {
    if (p_ == end_) return fault_in(out, "EOF while parsing an object", eof());
    if (*p_ != '"') {
      if (after_comma && *p_ == '}') return fault_in(out, "trailing comma", at(p_));
      return fault_in(out, "key must be a string", at(p_));
    }
    if (!string(out.items.emplace_back())) {
      out.broken = true;
      return false;
    }
    return true;
  }

  bool object(Node& out, int depth) {
    if (depth > kMaxDepth) return fault(out, "recursion limit exceeded", at(p_));
    out.kind = Kind::Object;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      out.end = at(p_++);
      return true;
    }
    if (!key(out, false)) return false;
    for (;;) {
      skip_space();
      // A missing colon is met where the entry's value is read.
      if (p_ == end_) return fault_in(out, "EOF while parsing an object", eof());
      if (*p_ != ':') return fault_in(out, "expected `:`", at(p_));
      ++p_;
      if (!value(out.items.emplace_back(), depth + 1)) {
        out.broken = true;
        return false;
      }
      skip_space();
      if (p_ == end_) return fault_in(out, "EOF while parsing an object", eof());
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (!key(out, true)) return false;
        continue;
      }
      if (*p_ == '}') {
        out.end = at(p_++);
        return true;
      }
      return fault_in(out, "expected `,` or `}`", at(p_));
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint32_t line_ = 1;
  const char* line_start_;
  std::size_t longest_;  // the longest string kept whole
};

}  // namespace

Document::Document(std::string_view text, std::size_t longest_string) : root_(std::make_unique<Node>()) {
  // A cut string keeps kCutStringKept bytes, which must never read as a whole string.
  Parser parser(text, std::clamp<std::size_t>(longest_string, kCutStringKept, std::numeric_limits<std::uint32_t>::max()));
  if (!parser.value(*root_, 1)) return;
  if (auto rest = parser.rest()) trailing_ = Error("trailing characters" + position_text(*rest));
}

Status Document::finish() const {
  if (trailing_) return std::unexpected(*trailing_);
  return {};
}

Result<nlohmann::json> parse_json(std::string_view text) {
  return read_text(text, [](Value value) { return value.to_json(); });
}

}  // namespace ql_core::json_reader
