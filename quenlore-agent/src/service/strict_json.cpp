/*
 * Turns one JSON text into an nlohmann value in a single forward pass and stops at the first fault
 * with its line and column. run keeps the open containers on a stack of its own instead of
 * recursing, while string, number, literal and key each read one piece from the shared cursor. The
 * cursor moves only through advance, which keeps byte offset, line and column in step; moving pos_
 * any other way would make later positions wrong.
 */
#include "service/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ql_core/utf8.h"

namespace quenlore_agent::strict_json {

std::string at(std::string_view cause, Position where) {
  return fmt::format("{} at line {} column {}", cause, where.line, where.column);
}

namespace {

// The deepest nesting accepted. run checks it before pushing, so the 128th open container passes
// and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Holds a view, so the text must outlive the Parser; the Document gets copies.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  ql_core::Result<Document> run();

 private:
  // An array or object still open. In an object, key is the name whose value is being read and
  // seen holds the names so far, decoded; an array leaves both empty.
  struct Frame {
    nlohmann::json value;
    std::string key;
    std::set<std::string> seen;
  };

  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // Steps over one byte; a line feed starts a new line, continuation bytes add no column.
  void advance() {
    const char c = text_[pos_++];
    if (c == '\n') {
      ++where_.line;
      where_.column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++where_.column;
    }
  }
  // Where the next character stands.
  Position next() const { return {where_.line, where_.column + 1}; }
  // For a fault at the byte not yet consumed. Faults found after a token, such as a duplicate key,
  // use where_, the token's last character.
  std::unexpected<ql_core::Error> fail_next(std::string_view cause) const {
    return ql_core::fail(at(cause, next()));
  }
  void skip_ws() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      advance();
  }
  ql_core::Result<std::string> string();
  ql_core::Result<nlohmann::json> number();
  ql_core::Result<nlohmann::json> literal(std::string_view word, nlohmann::json value);
  ql_core::Status key(Frame& frame);

  std::string_view text_;
  std::size_t pos_ = 0;
  Position where_;
};

ql_core::Result<std::string> Parser::string() {
  advance();  // the opening quote
  std::string out;
  for (;;) {
    if (done()) return fail_next("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(peek());
    if (c == '"') {
      advance();
      return out;
    }
    if (c < 0x20) return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      advance();
      if (done()) return fail_next("EOF while parsing a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&]() -> std::optional<char32_t> {
            // The cursor moves only if four hex digits stand here: at 12G4 from_chars stops early
            // and p falls short of the end. pos_ does not pass the size, so the subtraction cannot
            // wrap.
            if (text_.size() - pos_ < 4) return std::nullopt;
            unsigned v = 0;
            auto [p, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
            if (ec != std::errc() || p != text_.data() + pos_ + 4) return std::nullopt;
            for (int i = 0; i < 4; ++i) advance();
            return static_cast<char32_t>(v);
          };
          auto first = hex4();
          if (!first) return fail_next("invalid escape");
          char32_t cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_next("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail_next("lone leading surrogate in hex escape");
            advance();
            advance();
            auto second = hex4();
            if (!second || *second < 0xDC00 || *second > 0xDFFF)
              return fail_next("lone leading surrogate in hex escape");
            // Joins the halves of a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          ql_core::append_utf8(out, cp);
          break;
        }
        default:
          return fail_next("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      advance();
      continue;
    }
    // decode_utf8 moves p past the sequence; its bytes are copied as they stand, and advance walks
    // over them so that the column grows by one.
    std::size_t p = pos_;
    if (ql_core::decode_utf8(text_, p) == ql_core::kInvalidUtf8) return fail_next("invalid UTF-8");
    out.append(text_.substr(pos_, p - pos_));
    while (pos_ < p) advance();
  }
}

// Checks JSON's grammar first and converts afterwards, because strtod alone would also take forms
// such as 0x10 or inf.
ql_core::Result<nlohmann::json> Parser::number() {
  const std::size_t start = pos_;
  auto digits = [&] {
    std::size_t n = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      advance();
      ++n;
    }
    return n;
  };
  bool integral = true;
  if (peek() == '-') advance();
  if (done() || peek() < '0' || peek() > '9') return fail_next("invalid number");
  if (peek() == '0') {
    advance();
    if (!done() && peek() >= '0' && peek() <= '9') return fail_next("invalid number");
  } else {
    digits();
  }
  if (!done() && peek() == '.') {
    integral = false;
    advance();
    if (digits() == 0) return fail_next("invalid number");
  }
  if (!done() && (peek() == 'e' || peek() == 'E')) {
    integral = false;
    advance();
    if (!done() && (peek() == '+' || peek() == '-')) advance();
    if (digits() == 0) return fail_next("invalid number");
  }
  const std::string_view t = text_.substr(start, pos_ - start);
  // Whole numbers stay exact: int64 after a minus, else uint64. One that does not fit, such as
  // 18446744073709551616, falls through to the double below.
  if (integral) {
    if (t.front() == '-') {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) return nlohmann::json(v);
    }
  }
  // strtod needs a terminating NUL, which a view does not promise.
  const std::string copy(t);
  const double d = std::strtod(copy.c_str(), nullptr);
  // 1e400 overflows to infinity, which JSON has no way to write.
  if (!std::isfinite(d)) return ql_core::fail(at("number out of range", where_));
  return nlohmann::json(d);
}

// Compares the whole word before moving, so the error points at its first letter.
ql_core::Result<nlohmann::json> Parser::literal(std::string_view word, nlohmann::json value) {
  if (text_.substr(pos_, word.size()) != word) return fail_next("expected value");
  for (std::size_t i = 0; i < word.size(); ++i) advance();
  return value;
}

// Reads a member's name and colon. It also runs after a comma, so a trailing comma in an object
// fails here with "key must be a string".
ql_core::Status Parser::key(Frame& frame) {
  skip_ws();
  if (done()) return fail_next("EOF while parsing an object");
  if (peek() != '"') return fail_next("key must be a string");
  auto k = string();
  if (!k) return std::unexpected(std::move(k.error()));
  if (!frame.seen.insert(*k).second)
    return ql_core::fail(at(fmt::format("duplicate field `{}`", *k), where_));
  frame.key = std::move(*k);
  skip_ws();
  if (done()) return fail_next("EOF while parsing an object");
  if (peek() != ':') return fail_next("expected `:`");
  advance();
  return {};
}

// Alternates between reading a value and attaching finished ones to their containers; complete is
// false while a container just opened or continued still needs a value.
ql_core::Result<Document> Parser::run() {
  Document doc;
  if (text_.starts_with("\xEF\xBB\xBF")) return ql_core::fail(at("byte-order mark not allowed", {1, 1}));
  std::vector<Frame> stack;
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (done()) return fail_next("EOF while parsing a value");
    nlohmann::json value;
    bool complete = true;
    const char c = peek();
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return fail_next("recursion limit exceeded");
      advance();
      stack.push_back(Frame{c == '{' ? nlohmann::json::object() : nlohmann::json::array(), {}, {}});
      skip_ws();
      const char close = c == '{' ? '}' : ']';
      // A container may close without a value only right after its opening bracket; [1,] returns
      // to the top of the loop and fails there.
      if (!done() && peek() == close) {
        advance();
        value = std::move(stack.back().value);
        stack.pop_back();
      } else if (c == '{') {
        if (auto k = key(stack.back()); !k) return std::unexpected(std::move(k.error()));
        complete = false;
      } else {
        complete = false;
      }
    } else if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      value = std::move(*s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(std::move(n.error()));
      value = std::move(*n);
    } else if (c == 't') {
      auto v = literal("true", true);
      if (!v) return std::unexpected(std::move(v.error()));
      value = std::move(*v);
    } else if (c == 'f') {
      auto v = literal("false", false);
      if (!v) return std::unexpected(std::move(v.error()));
      value = std::move(*v);
    } else if (c == 'n') {
      auto v = literal("null", nullptr);
      if (!v) return std::unexpected(std::move(v.error()));
      value = std::move(*v);
    } else {
      return fail_next("expected value");
    }
    // Hand finished values up to their containers until one wants another value.
    while (complete) {
      if (stack.empty()) {
        doc.value = std::move(value);
        // Taken before skip_ws, so that it marks the value's last character and not the white
        // space after it.
        doc.end = where_;
        skip_ws();
        if (!done()) return fail_next("trailing characters");
        return doc;
      }
      Frame& f = stack.back();
      const bool object = f.value.is_object();
      if (object) {
        // With one frame open, f is the top-level object. where_ is still on the value's last
        // character: column 8 for {"a": 12}.
        if (stack.size() == 1) doc.member_ends[f.key] = where_;
        f.value[f.key] = std::move(value);
      } else {
        f.value.push_back(std::move(value));
      }
      skip_ws();
      if (done()) return fail_next(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (peek() == ',') {
        advance();
        if (object) {
          if (auto k = key(f); !k) return std::unexpected(std::move(k.error()));
        }
        complete = false;
      } else if (peek() == (object ? '}' : ']')) {
        advance();
        // Moved out before pop_back destroys the frame that f refers to. The closed container then
        // goes round again as a value for its own parent.
        value = std::move(f.value);
        stack.pop_back();
      } else {
        return fail_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
  }
}

}  // namespace

ql_core::Result<Document> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace quenlore_agent::strict_json
