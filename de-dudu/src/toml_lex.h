#pragma once
// Small TOML lexing helpers shared by the nesting guard and the comment collector. They only
// skip over constructs; the TOML reader is what judges the syntax.
#include <cstddef>
#include <string_view>

namespace de_dudu::detail {

struct Lexer {
  std::string_view s;
  std::size_t pos = 0;

  bool eof() const { return pos >= s.size(); }
  char peek(std::size_t k = 0) const { return pos + k < s.size() ? s[pos + k] : '\0'; }
  bool starts(std::string_view t) const { return s.substr(pos, t.size()) == t; }

  // At the start of a text: steps over a UTF-8 byte order mark, which the TOML reader ignores.
  void skip_byte_order_mark() {
    if (pos == 0 && starts("\xEF\xBB\xBF")) pos = 3;
  }

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos;
  }
  void skip_to_eol() {
    while (!eof() && s[pos] != '\n') ++pos;
  }
  // White space, line ends and comments.
  void skip_blank() {
    for (;;) {
      skip_ws();
      if (peek() == '#')
        skip_to_eol();
      else if (peek() == '\n' || peek() == '\r')
        ++pos;
      else
        return;
    }
  }

  // At a quote: skips the whole string. False when it does not end.
  bool skip_string() {
    if (starts("\"\"\"") || starts("'''")) {
      const char q = s[pos];
      const bool escapes = q == '"';
      pos += 3;
      while (!eof()) {
        if (escapes && s[pos] == '\\') {
          pos += 2;
          continue;
        }
        if (s[pos] == q && peek(1) == q && peek(2) == q) {
          pos += 3;
          // Up to two more quotes belong to the content.
          for (int i = 0; i < 2 && peek() == q; ++i) ++pos;
          return true;
        }
        ++pos;
      }
      pos = s.size();
      return false;
    }
    const char q = s[pos++];
    while (!eof() && s[pos] != '\n') {
      if (q == '"' && s[pos] == '\\') {
        pos += 2;
        continue;
      }
      if (s[pos] == q) {
        ++pos;
        return true;
      }
      ++pos;
    }
    if (pos > s.size()) pos = s.size();
    return false;
  }

  static bool bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }

  // A dotted key: its number of segments, or 0 when no key starts here.
  std::size_t key_chain() {
    std::size_t segments = 0;
    for (;;) {
      skip_ws();
      if (peek() == '"' || peek() == '\'') {
        if (starts("\"\"\"") || starts("'''")) return 0;
        if (!skip_string()) return 0;
      } else if (bare_key_char(peek())) {
        while (bare_key_char(peek())) ++pos;
      } else {
        return 0;
      }
      ++segments;
      skip_ws();
      if (peek() != '.') return segments;
      ++pos;
    }
  }

  // A scalar that is not a string: numbers, booleans, dates and times.
  void skip_scalar() {
    for (;;) {
      char c = peek();
      if (eof() || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' ||
          c == '#' || c == '[' || c == '{' || c == '"' || c == '\'')
        return;
      ++pos;
    }
  }

  // A value that is not a string nor a container, a date and a time separated by one space
  // included. False when none starts here.
  bool skip_bare_value() {
    const std::size_t start = pos;
    skip_scalar();
    if (pos == start) return false;
    if (peek() == ' ' && peek(1) >= '0' && peek(1) <= '9') {
      ++pos;
      skip_scalar();
    }
    return true;
  }
};

}  // namespace de_dudu::detail
