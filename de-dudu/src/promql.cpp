/*
 * Checks the syntax and types of a PromQL expression without evaluating it, and reports the first
 * error as "line:column: message". The lexer hands out tokens on demand; the parser keeps one
 * token of lookahead, descends recursively and builds no tree, returning for each subexpression
 * just its type and the few facts later checks need. Calls are checked against a fixed table of
 * function signatures. Errors are thrown from wherever they are found and caught in check_promql.
 * Tokens and labels are views into the caller's text, which has to outlive the parser.
 */
#include "de_dudu/promql.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace de_dudu {
namespace {

// Deeper nesting is refused rather than followed: the parser recurses once per level.
constexpr int kMaxDepth = 128;

// Keywords have no kinds of their own: they arrive as Ident and the parser tells them apart with
// keyword_is, because many of them may also be label or metric names.
enum class Tok : std::uint8_t {
  End,
  Number,
  String,
  Duration,
  Ident,
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Assign,    // =
  Eql,       // ==
  Neq,       // !=
  EqlRegex,  // =~
  NeqRegex,  // !~
  Lss,
  Lte,
  Gtr,
  Gte,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  At,
  Colon,
};

// The default token is the end of input. text points into the source, so copying a token stays
// cheap and the view remains valid after the parser moves on; value owns its characters because
// decoding escapes changes them.
struct Token {
  Tok kind = Tok::End;
  std::size_t pos = 0;
  std::string_view text;  // as written
  std::string value;      // strings: the decoded text
  double number = 0;      // numbers: the value
};

// A parse failure; caught once, at the entry.
struct Failure {
  std::size_t pos;
  std::string message;
};

// Positions are byte offsets into the whole text; check_promql turns them into line and column.
// Being noreturn lets callers end a branch with this call and no return value.
[[noreturn]] void fail(std::size_t pos, std::string message) { throw Failure{pos, std::move(message)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The colon belongs to names, so a:b is one token; label_name refuses it again where labels are
// meant, and the lexer treats it apart inside brackets.
bool is_ident_start(char c) { return is_alpha(c) || c == '_' || c == ':'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// A token as messages show it: quoted, cut short when long.
std::string shown(const Token& t) {
  if (t.kind == Tok::End) return "end of input";
  std::string_view text = t.text;
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return ql_core::quoted(text);
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut never splits a character. With
  // a three-byte character at bytes 39 to 41, byte 40 is a continuation, so the cut moves to 39.
  // Reading text[40] is in range because the text is longer than 40 here.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return ql_core::quoted(text.substr(0, cut)) + "…";
}

// Moves forward only, with no way to push a token back. Apart from the position, its one piece of
// state is the count of open brackets, which decides how a colon is read.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // At the end of the text this returns an End token positioned at the text's length, and does so
  // again on every further call.
  Token next() {
    skip_space();
    Token t;
    t.pos = pos_;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    // Takes n characters as a token of the given kind. It fills t, whose position was set before,
    // and returns a copy.
    auto one = [&](Tok kind, std::size_t n = 1) {
      t.kind = kind;
      t.text = s_.substr(pos_, n);
      pos_ += n;
      return t;
    };
    switch (c) {
      case '(': return one(Tok::LParen);
      case ')': return one(Tok::RParen);
      case '{': return one(Tok::LBrace);
      case '}': return one(Tok::RBrace);
      case '[': ++brackets_; return one(Tok::LBracket);
      // The count stays at zero on a stray "]", which is left for the parser to report. Below
      // zero, a later "[" would only bring it back to 0 and a colon inside would be taken for the
      // start of a name.
      case ']': if (brackets_ > 0) --brackets_; return one(Tok::RBracket);
      case ',': return one(Tok::Comma);
      case '@': return one(Tok::At);
      case '+': return one(Tok::Add);
      case '-': return one(Tok::Sub);
      case '*': return one(Tok::Mul);
      case '/': return one(Tok::Div);
      case '%': return one(Tok::Mod);
      case '^': return one(Tok::Pow);
      case '=':
        if (peek(1) == '=') return one(Tok::Eql, 2);
        if (peek(1) == '~') return one(Tok::EqlRegex, 2);
        return one(Tok::Assign);
      case '!':
        if (peek(1) == '=') return one(Tok::Neq, 2);
        if (peek(1) == '~') return one(Tok::NeqRegex, 2);
        // A lone "!" has no meaning in the language; fail does not return, so control cannot run
        // on into the next case.
        fail(pos_, "unexpected character \"!\"");
      case '<': return peek(1) == '=' ? one(Tok::Lte, 2) : one(Tok::Lss);
      case '>': return peek(1) == '=' ? one(Tok::Gte, 2) : one(Tok::Gtr);
      case '"':
      case '\'':
      case '`':
        return string(t);
      default:
        break;
    }
    // Inside brackets a colon separates a subquery's range from its step; elsewhere it may
    // begin a metric name.
    if (c == ':' && brackets_ > 0) return one(Tok::Colon);
    // A point starts a number only when a digit follows, so ".5" is a number while a lone "."
    // falls through to the error below.
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(t);
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
      t.kind = Tok::Ident;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    // Decoding moves end past one whole character, so the message shows that character and not
    // just its first byte.
    std::size_t end = pos_;
    ql_core::decode_utf8(s_, end);
    Token bad;
    // Any kind but End will do: shown prints "end of input" for the default kind and would hide
    // the offending character.
    bad.kind = Tok::Ident;
    bad.text = s_.substr(pos_, end - pos_);
    fail(pos_, "unexpected character " + shown(bad));
  }

 private:
  // Yields '\0' past the end, which matches no digit, letter or operator, so lookahead needs no
  // bounds check at the call.
  char peek(std::size_t k) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }

  // A comment runs from # up to the newline, which the next round then skips as space. A # inside
  // a string never gets here, since strings are consumed whole.
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // A number ("1", "1.5e3", ".5", "0x1f") or the text of a duration ("5m", "1h30m"). A
  // number that runs into letters is neither.
  Token number(Token& t) {
    const std::size_t start = pos_;
    bool duration = false;
    // Needs one hex digit after the x. For a bare "0x" the decimal branch reads 0, meets a letter
    // and takes "0x" as a duration, which is_duration then refuses for its unknown unit wherever a
    // duration is expected.
    if (s_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X') && is_hex(peek(2))) {
      pos_ += 2;
      while (pos_ < s_.size() && is_hex(s_[pos_])) ++pos_;
    } else {
      bool point = false;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      // Digits are optional on either side of the point here: ".5" comes in with none read yet,
      // and "1." is accepted with none after it.
      if (peek(0) == '.') {
        point = true;
        ++pos_;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      }
      const char e = peek(0);
      // The exponent is taken only if a digit follows, directly or after a sign, so "1e3" is a
      // number. In "1e" the letter goes to the duration branch instead. After a point no duration
      // is possible: in "1.5m" the m is left over and reported as junk.
      if ((e == 'e' || e == 'E') &&
          (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
        // Skips the e, and the sign if there is one; the digits are read by the loop.
        pos_ += is_digit(peek(1)) ? 1 : 2;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      } else if (!point && is_alpha(e)) {
        // Takes the whole run of letters and digits without judging the units. is_duration checks
        // them once the parser knows that a duration is wanted here.
        duration = true;
        while (pos_ < s_.size() && (is_alpha(s_[pos_]) || is_digit(s_[pos_]))) ++pos_;
      }
    }
    // What may not touch a number. The colon is exempt although names may contain it, because in
    // "[5m:1m]" it has to end the first duration.
    auto junk = [&](char c) { return c != ':' && (is_ident_char(c) || c == '.'); };
    if (pos_ < s_.size() && junk(s_[pos_])) {
      while (pos_ < s_.size() && junk(s_[pos_])) ++pos_;
      Token bad;
      bad.kind = Tok::Number;
      bad.text = s_.substr(start, pos_ - start);
      fail(start, "bad number or duration syntax " + shown(bad));
    }
    t.kind = duration ? Tok::Duration : Tok::Number;
    t.text = s_.substr(start, pos_ - start);
    // Has to come after text is set, since the value is computed from the text and an error
    // message quotes it.
    if (!duration) t.number = number_value(t);
    return t;
  }

  // A hexadecimal number is a signed 64-bit integer; any other must fit a double.
  static double number_value(const Token& t) {
    const std::string_view text = t.text;
    // A second character x marks the hexadecimal form, as the decimal branch never yields a number
    // with a letter x in it.
    if (text.size() > 2 && (text[1] == 'x' || text[1] == 'X')) {
      std::uint64_t v = 0;
      for (char d : text.substr(2)) {
        // Setting bit 0x20 lowers a letter: 'F' becomes 'f', and 'f' - 'a' + 10 gives 15.
        const auto digit = static_cast<std::uint64_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
        // Tests before multiplying, so v itself never overflows: v * 16 + digit stays within the
        // signed maximum exactly when v is at most (max - digit) / 16. 0x7fffffffffffffff passes,
        // while 0x8000000000000000 fails at its last digit.
        if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 16)
          fail(t.pos, "number out of range: " + shown(t));
        v = v * 16 + digit;
      }
      return static_cast<double>(v);
    }
    // strtod needs a terminating zero, which a view into the middle of the text lacks.
    const std::string copy(text);
    const double v = std::strtod(copy.c_str(), nullptr);
    // strtod returns infinity on overflow, so "1e999" ends here. A value too small to represent is
    // not refused.
    if (std::isinf(v)) fail(t.pos, "number out of range: " + shown(t));
    return v;
  }

  // A quoted string: "..." and '...' with escapes, `...` raw.
  Token string(Token& t) {
    // Kept for messages about a missing closing quote, which point at the opening one. A bad
    // character is reported at its own place.
    const std::size_t start = pos_;
    const char quote = s_[pos_++];
    t.kind = Tok::String;
    if (quote == '`') {
      std::size_t end = s_.find('`', pos_);
      if (end == std::string_view::npos) fail(start, "unterminated raw string");
      // Walks the raw text one character at a time to check its encoding. Backslashes stay as they
      // are and newlines are allowed; carriage returns are dropped from the value but remain in
      // text.
      for (std::size_t at = pos_; at < end;) {
        const std::size_t from = at;
        if (ql_core::decode_utf8(s_, at) == ql_core::kInvalidUtf8) fail(from, "invalid UTF-8 rune in string");
        if (s_[from] != '\r') t.value.append(s_.substr(from, at - from));
      }
      pos_ = end + 1;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    for (;;) {
      // Unlike a raw string, a quoted one may not run over the end of its line.
      if (pos_ >= s_.size() || s_[pos_] == '\n') fail(start, "unterminated quoted string");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '\\') {
        const std::size_t from = pos_;
        if (ql_core::decode_utf8(s_, pos_) == ql_core::kInvalidUtf8) fail(from, "invalid UTF-8 rune in string");
        t.value.append(s_.substr(from, pos_ - from));
        continue;
      }
      // Called with pos_ at the backslash; it appends the decoded text and leaves pos_ after the
      // sequence, ready for the next round.
      escape(t.value, quote);
    }
    t.text = s_.substr(start, pos_ - start);
    return t;
  }

  // At a backslash inside a quoted string.
  void escape(std::string& out, char quote) {
    const std::size_t at = pos_;
    const char e = peek(1);
    // Skips the backslash and the character after it. If the backslash ends the text, pos_ passes
    // the end, but e is then '\0', which matches no escape and fails below.
    pos_ += 2;
    // Reads exactly n digits or fails; the end of the text counts as a bad digit because peek
    // gives '\0'. Eight hex digits just fill the 32 bits, so v cannot overflow.
    auto digits = [&](std::size_t n, int base) -> std::uint32_t {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) {
        char d = peek(0);
        bool ok = base == 8 ? (d >= '0' && d <= '7') : is_hex(d);
        if (!ok) fail(at, "invalid escape sequence in string");
        v = v * static_cast<std::uint32_t>(base) +
            static_cast<std::uint32_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
        ++pos_;
      }
      return v;
    };
    switch (e) {
      case 'a': out += '\a'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'v': out += '\v'; return;
      case '\\': out += '\\'; return;
      case 'x': out += static_cast<char>(digits(2, 16)); return;
      case 'u':
      case 'U': {
        std::uint32_t cp = digits(e == 'u' ? 4 : 8, 16);
        // Refuses values past the last Unicode code point and the surrogate range, neither of
        // which has a valid UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(at, "invalid escape sequence in string");
        ql_core::append_utf8(out, cp);
        return;
      }
      default:
        break;
    }
    // Only the string's own quote may be escaped: \' is fine in '...' and an error in "...".
    if (e == quote) {
      out += e;
      return;
    }
    if (e >= '0' && e <= '7') {
      // Steps back to the first octal digit, which was already skipped, as digits has to read all
      // three. "\101" gives 65, the letter A; "\400" gives 256 and is refused because it does not
      // fit a byte.
      --pos_;
      std::uint32_t v = digits(3, 8);
      if (v > 255) fail(at, "invalid escape sequence in string");
      out += static_cast<char>(v);
      return;
    }
    fail(at, "invalid escape sequence in string");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int brackets_ = 0;
};

// The type decides where an expression may stand: operators take scalars and instant vectors,
// while range vectors and strings are of use just as arguments of functions or aggregations that
// ask for them.
enum class Type : std::uint8_t { Scalar, Vector, Matrix, String };

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Scalar: return "scalar";
    case Type::Vector: return "instant vector";
    case Type::Matrix: return "range vector";
    case Type::String: return "string";
  }
  return "";
}

// What the checks need to know of a parsed expression.
struct Expr {
  Type type = Type::Scalar;
  // What the expression was written as, which its type does not tell. postfix needs it: a range
  // may follow a bare selector, and offset or @ needs a selector, range or subquery. Results
  // rebuilt from the type alone, such as parentheses and calls, fall back to Other.
  enum class Kind : std::uint8_t { Other, Selector, Range, Subquery } kind = Kind::Other;
  // Set once the modifier was seen, so that a second one on the same expression is refused.
  bool offset = false;
  bool at = false;
};

struct Function {
  std::string_view name;
  // Entries from count on are unused and default to Scalar, the first enumerator; call never looks
  // at them.
  std::array<Type, 5> args;
  std::uint8_t count;  // the number of argument types
  // A nonzero value requires a count of at least 1, since call computes count - 1.
  int variadic;        // 0: exactly `count`; n > 0: up to n more than count - 1; -1: no upper bound
  Type result;
};

constexpr Type S = Type::Scalar, V = Type::Vector, M = Type::Matrix, T = Type::String;

// The size has to follow the rows: one row too many does not compile, but one too few leaves an
// entry with an empty name. In {V, S}, 2, 1 for round, the second argument is optional. In
// label_join, with -1, the fourth type applies to every further argument as well.
constexpr std::array<Function, 70> kFunctions = {{
    {"abs", {V}, 1, 0, V},
    {"absent", {V}, 1, 0, V},
    {"absent_over_time", {M}, 1, 0, V},
    {"acos", {V}, 1, 0, V},
    {"acosh", {V}, 1, 0, V},
    {"asin", {V}, 1, 0, V},
    {"asinh", {V}, 1, 0, V},
    {"atan", {V}, 1, 0, V},
    {"atanh", {V}, 1, 0, V},
    {"avg_over_time", {M}, 1, 0, V},
    {"ceil", {V}, 1, 0, V},
    {"changes", {M}, 1, 0, V},
    {"clamp", {V, S, S}, 3, 0, V},
    {"clamp_max", {V, S}, 2, 0, V},
    {"clamp_min", {V, S}, 2, 0, V},
    {"cos", {V}, 1, 0, V},
    {"cosh", {V}, 1, 0, V},
    {"count_over_time", {M}, 1, 0, V},
    {"day_of_month", {V}, 1, 1, V},
    {"day_of_week", {V}, 1, 1, V},
    {"day_of_year", {V}, 1, 1, V},
    {"days_in_month", {V}, 1, 1, V},
    {"deg", {V}, 1, 0, V},
    {"delta", {M}, 1, 0, V},
    {"deriv", {M}, 1, 0, V},
    {"exp", {V}, 1, 0, V},
    {"floor", {V}, 1, 0, V},
    {"histogram_count", {V}, 1, 0, V},
    {"histogram_fraction", {S, S, V}, 3, 0, V},
    {"histogram_quantile", {S, V}, 2, 0, V},
    {"histogram_sum", {V}, 1, 0, V},
    {"holt_winters", {M, S, S}, 3, 0, V},
    {"hour", {V}, 1, 1, V},
    {"idelta", {M}, 1, 0, V},
    {"increase", {M}, 1, 0, V},
    {"irate", {M}, 1, 0, V},
    {"label_join", {V, T, T, T}, 4, -1, V},
    {"label_replace", {V, T, T, T, T}, 5, 0, V},
    {"last_over_time", {M}, 1, 0, V},
    {"ln", {V}, 1, 0, V},
    {"log10", {V}, 1, 0, V},
    {"log2", {V}, 1, 0, V},
    {"max_over_time", {M}, 1, 0, V},
    {"min_over_time", {M}, 1, 0, V},
    {"minute", {V}, 1, 1, V},
    {"month", {V}, 1, 1, V},
    {"pi", {}, 0, 0, S},
    {"predict_linear", {M, S}, 2, 0, V},
    {"present_over_time", {M}, 1, 0, V},
    {"quantile_over_time", {S, M}, 2, 0, V},
    {"rad", {V}, 1, 0, V},
    {"rate", {M}, 1, 0, V},
    {"resets", {M}, 1, 0, V},
    {"round", {V, S}, 2, 1, V},
    {"scalar", {V}, 1, 0, S},
    {"sgn", {V}, 1, 0, V},
    {"sin", {V}, 1, 0, V},
    {"sinh", {V}, 1, 0, V},
    {"sort", {V}, 1, 0, V},
    {"sort_desc", {V}, 1, 0, V},
    {"sqrt", {V}, 1, 0, V},
    {"stddev_over_time", {M}, 1, 0, V},
    {"stdvar_over_time", {M}, 1, 0, V},
    {"sum_over_time", {M}, 1, 0, V},
    {"tan", {V}, 1, 0, V},
    {"tanh", {V}, 1, 0, V},
    {"time", {}, 0, 0, S},
    {"timestamp", {V}, 1, 0, V},
    {"vector", {S}, 1, 0, V},
    {"year", {V}, 1, 1, V},
}};

// Compares names exactly, unlike keywords, so RATE is unknown. The pointer leads into a constant
// table and stays valid; null means there is no such function.
const Function* find_function(std::string_view name) {
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

constexpr std::array<std::string_view, 12> kAggregations = {
    "sum", "avg", "count", "min", "max", "group", "stddev", "stdvar", "topk", "bottomk", "count_values", "quantile",
};

// Keywords are matched without regard to case.
bool keyword_is(const Token& t, std::string_view word) {
  // word has to be lower case, as only the token's letters are folded. Equal lengths keep the
  // index below within the token's text.
  if (t.kind != Tok::Ident || t.text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = t.text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// start and end are not listed: at_value looks for them after @ alone, so elsewhere they are
// ordinary names.
bool is_keyword(const Token& t) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "and", "or", "unless", "atan2", "by", "without", "on", "ignoring", "group_left", "group_right", "bool", "offset",
      "inf", "nan"};
  for (auto w : kWords)
    if (keyword_is(t, w)) return true;
  return std::any_of(kAggregations.begin(), kAggregations.end(), [&](auto w) { return keyword_is(t, w); });
}

// A duration as ranges, steps and offsets write it: digits and a unit, largest unit first,
// each unit once.
bool is_duration(std::string_view s) {
  // The order matters, since an index into this list stands for a unit's rank in the largest-first
  // rule.
  static constexpr std::array<std::string_view, 7> kUnits = {"y", "w", "d", "h", "m", "s", "ms"};
  std::size_t pos = 0;
  std::size_t next_unit = 0;
  if (s.empty()) return false;
  while (pos < s.size()) {
    std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    // Every unit needs a number before it, so "m" fails, as does a run of more than 18 digits.
    if (pos == start || pos - start > 18) return false;
    std::size_t unit = kUnits.size();
    // Goes from the end so that "ms" is tried before "m". A number with no unit after it, as in
    // "5", finds nothing and is refused.
    for (std::size_t u = kUnits.size(); u-- > 0;)
      if (s.substr(pos, kUnits[u].size()) == kUnits[u] && (u != 4 || s.substr(pos, 2) != "ms")) {
        unit = u;
        break;
      }
    // Each unit has to rank after the one before. In "1h30m" h is 3 and m is 4, which passes;
    // "30m1h" and "1h1h" fail because 3 is below the next allowed rank, 5 and 4.
    if (unit == kUnits.size() || unit < next_unit) return false;
    pos += kUnits[unit].size();
    next_unit = unit + 1;
  }
  return true;
}

enum class Op : std::uint8_t { Or, And, Unless, Eql, Neq, Lss, Lte, Gtr, Gte, Add, Sub, Mul, Div, Mod, Atan2, Pow };

// Higher binds tighter. Every operator is at least 1, so expr(0) accepts them all. is_comparison
// relies on level 3 holding the comparisons and nothing else.
int precedence(Op op) {
  switch (op) {
    case Op::Or: return 1;
    case Op::And:
    case Op::Unless: return 2;
    case Op::Eql:
    case Op::Neq:
    case Op::Lss:
    case Op::Lte:
    case Op::Gtr:
    case Op::Gte: return 3;
    case Op::Add:
    case Op::Sub: return 4;
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
    case Op::Atan2: return 5;
    case Op::Pow: return 6;
  }
  return 0;
}

bool is_comparison(Op op) { return precedence(op) == 3; }
bool is_set_operator(Op op) { return op == Op::Or || op == Op::And || op == Op::Unless; }

class Parser {
 public:
  // Reads the first token at once, so construction can already throw a Failure; check_promql
  // therefore builds the parser inside its try block.
  explicit Parser(std::string_view text) : lx_(text) { advance(); }

  void parse() {
    expr(0);
    // expr stops at the first token that cannot continue it, so without this test "a b" would
    // pass.
    if (tok_.kind != Tok::End) unexpected();
  }

 private:
  void advance() { tok_ = lx_.next(); }

  [[noreturn]] void unexpected(std::string_view context = {}) {
    std::string m = "unexpected " + shown(tok_);
    if (!context.empty()) {
      m += ' ';
      m += context;
    }
    fail(tok_.pos, std::move(m));
  }

  void expect(Tok kind, std::string_view context) {
    if (tok_.kind != kind) unexpected(context);
    advance();
  }

  // Counts nesting for as long as it lives, so every way out of a scope gives its level back. expr
  // and unary both hold one: a parenthesis costs one level and a sign two. A chain of ^ nests to
  // the right and costs one per operator.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser, std::size_t pos) : p(parser) {
      if (++p.depth_ > kMaxDepth) fail(pos, fmt::format("expression nested deeper than {} levels", kMaxDepth));
    }
    ~Depth() { --p.depth_; }
  };

  // Looks at the current token without consuming it, so expr can leave an operator of lower
  // precedence to its caller.
  std::optional<Op> binary_op() const {
    switch (tok_.kind) {
      case Tok::Add: return Op::Add;
      case Tok::Sub: return Op::Sub;
      case Tok::Mul: return Op::Mul;
      case Tok::Div: return Op::Div;
      case Tok::Mod: return Op::Mod;
      case Tok::Pow: return Op::Pow;
      case Tok::Eql: return Op::Eql;
      case Tok::Neq: return Op::Neq;
      case Tok::Lss: return Op::Lss;
      case Tok::Lte: return Op::Lte;
      case Tok::Gtr: return Op::Gtr;
      case Tok::Gte: return Op::Gte;
      case Tok::Ident:
        if (keyword_is(tok_, "and")) return Op::And;
        if (keyword_is(tok_, "or")) return Op::Or;
        if (keyword_is(tok_, "unless")) return Op::Unless;
        if (keyword_is(tok_, "atan2")) return Op::Atan2;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Operators of at least `min_prec`, by precedence climbing; `^` binds to the right.
  Expr expr(int min_prec) {
    Depth depth(*this, tok_.pos);
    Expr lhs = unary();
    for (;;) {
      auto op = binary_op();
      if (!op || precedence(*op) < min_prec) return lhs;
      const std::size_t op_pos = tok_.pos;
      // Saved before advance replaces the token; binary quotes the operator in its messages.
      const std::string_view op_text = tok_.text;
      advance();
      const Matching m = matching();
      // Asking for one level more makes equal operators group to the left: in a - b - c the right
      // side of the first minus is parsed with 5 and stops at the second, giving (a - b) - c. For
      // ^ the level stays 6, so a ^ b ^ c becomes a ^ (b ^ c).
      const int next = *op == Op::Pow ? precedence(*op) : precedence(*op) + 1;
      Expr rhs = expr(next);
      lhs = binary(op_pos, op_text, *op, m, lhs, rhs);
    }
  }

  struct Matching {
    bool bool_modifier = false;
    bool vector_matching = false;  // on or ignoring
    bool on = false;
    bool group = false;
    std::vector<std::string_view> labels;
    std::vector<std::string_view> group_labels;
    std::size_t pos = 0;
  };

  // Reads the optional words after an operator in their fixed order: bool, then on or ignoring,
  // then group_left or group_right. A group word without on or ignoring before it is not taken
  // here and fails as the start of the right operand.
  Matching matching() {
    Matching m;
    m.pos = tok_.pos;
    if (keyword_is(tok_, "bool")) {
      m.bool_modifier = true;
      advance();
    }
    if (keyword_is(tok_, "on") || keyword_is(tok_, "ignoring")) {
      m.vector_matching = true;
      m.on = keyword_is(tok_, "on");
      advance();
      m.labels = grouping_labels();
      if (keyword_is(tok_, "group_left") || keyword_is(tok_, "group_right")) {
        m.group = true;
        advance();
        // The label list is optional, but a parenthesis here is always read as that list and not
        // as the right operand.
        if (tok_.kind == Tok::LParen) m.group_labels = grouping_labels();
      }
    }
    return m;
  }

  // Applies the type rules once both sides are known and gives the result's type. Most errors
  // point at the operator, those about labels and matching at the words after it.
  Expr binary(std::size_t pos, std::string_view op_text, Op op, const Matching& m, const Expr& lhs, const Expr& rhs) {
    auto operand = [](Type t) { return t == Type::Scalar || t == Type::Vector; };
    if (!operand(lhs.type) || !operand(rhs.type)) fail(pos, "binary expression must contain only scalar and instant vector types");
    const bool scalars = lhs.type == Type::Scalar || rhs.type == Type::Scalar;
    if (m.bool_modifier && !is_comparison(op)) fail(pos, "bool modifier can only be used on comparison operators");
    // Between two scalars there is nothing to filter, so "1 > 2" is refused and "1 > bool 2"
    // accepted.
    if (is_comparison(op) && lhs.type == Type::Scalar && rhs.type == Type::Scalar && !m.bool_modifier)
      fail(pos, "comparisons between scalars must use BOOL modifier");
    if (is_set_operator(op)) {
      if (scalars) fail(pos, fmt::format("set operator {} not allowed in binary scalar expression", ql_core::quoted(op_text)));
      if (m.group) fail(pos, fmt::format("no grouping allowed for {} operation", ql_core::quoted(op_text)));
    }
    if (scalars && m.vector_matching) fail(m.pos, "vector matching only allowed between instant vectors");
    // With ignoring the same label may occur in both lists, so the test is for on alone.
    if (m.on)
      for (auto label : m.group_labels)
        if (std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end())
          fail(m.pos, fmt::format("label {} must not occur in ON and GROUP clause at once", ql_core::quoted(label)));
    // Two scalars give a scalar; one vector is enough to make the result a vector.
    return Expr{lhs.type == Type::Scalar && rhs.type == Type::Scalar ? Type::Scalar : Type::Vector};
  }

  Expr unary() {
    if (tok_.kind == Tok::Add || tok_.kind == Tok::Sub) {
      Depth depth(*this, tok_.pos);
      const std::size_t pos = tok_.pos;
      advance();
      // The operand takes in ^ but nothing weaker, so -a ^ b is -(a ^ b) while -a * b is (-a) * b.
      Expr e = expr(precedence(Op::Pow));
      if (e.type != Type::Scalar && e.type != Type::Vector)
        fail(pos, fmt::format("unary expression only allowed on expressions of type scalar or instant vector, got {}",
                              type_name(e.type)));
      return Expr{e.type};
    }
    // Ranges and modifiers attach to the primary before any sign or operator sees it, so -foo[5m]
    // is refused for negating a range vector.
    return postfix(primary());
  }

  Expr primary() {
    switch (tok_.kind) {
      case Tok::Number:
        advance();
        return Expr{Type::Scalar};
      case Tok::String:
        advance();
        return Expr{Type::String};
      case Tok::LParen: {
        advance();
        Expr e = expr(0);
        expect(Tok::RParen, "in parenthesized expression, expected \")\"");
        // Keeps only the type, so "(foo)[5m]" and "(foo) offset 5m" are refused although foo alone
        // would allow both.
        return Expr{e.type};
      }
      case Tok::LBrace:
        // With no name in front, the matchers alone have to make the selector valid.
        return selector({}, tok_.pos);
      case Tok::Ident:
        return identifier();
      default:
        unexpected();
    }
  }

  Expr identifier() {
    if (keyword_is(tok_, "inf") || keyword_is(tok_, "nan")) {
      advance();
      return Expr{Type::Scalar};
    }
    // A copy, because the next token is needed to tell a call, an aggregation and a plain metric
    // apart.
    const Token name = tok_;
    const bool keyword = is_keyword(name);
    if (keyword && !may_name_metric(name)) unexpected();
    advance();
    // An aggregation's word is its metric's name unless its arguments or grouping follow.
    for (auto word : kAggregations)
      if (keyword_is(name, word) &&
          (tok_.kind == Tok::LParen || keyword_is(tok_, "by") || keyword_is(tok_, "without")))
        return aggregation(word, name.pos);
    // Words reserved as keywords never become calls, so "and(" goes on as a metric named and, and
    // the parenthesis is reported later.
    if (!keyword && tok_.kind == Tok::LParen) return call(name);
    return selector(name.text, name.pos);
  }

  // The keywords a metric may be named by: the aggregations and the words that cannot
  // begin an expression otherwise.
  static bool may_name_metric(const Token& t) {
    // Left out are the words matching would take after an operator, such as on and bool, and
    // atan2; as the start of an operand these are errors.
    static constexpr std::array<std::string_view, 6> kWords = {"and", "or", "unless", "by", "without", "offset"};
    return std::any_of(kWords.begin(), kWords.end(), [&](auto w) { return keyword_is(t, w); }) ||
           std::any_of(kAggregations.begin(), kAggregations.end(), [&](auto w) { return keyword_is(t, w); });
  }

  // After `(`: the arguments up to `)`, a trailing comma allowed.
  std::vector<std::pair<Expr, std::size_t>> arguments() {
    std::vector<std::pair<Expr, std::size_t>> args;
    expect(Tok::LParen, "");
    items(Tok::RParen, "in argument list, expected \",\" or \")\"", [&] {
      // Taken before parsing, so that a type error points at the start of the argument.
      const std::size_t pos = tok_.pos;
      args.emplace_back(expr(0), pos);
    });
    return args;
  }

  // Items separated by commas up to `close` (a trailing comma allowed), then past `close`.
  template <typename F>
  void items(Tok close, std::string_view context, F item) {
    // An empty list is accepted, and callers that need an item check for it themselves. A comma in
    // the first place is passed to item, which refuses it. At the end of the text item fails too,
    // so the loop cannot run forever.
    while (tok_.kind != close) {
      item();
      if (tok_.kind == Tok::Comma) {
        advance();
        continue;
      }
      if (tok_.kind != close) unexpected(context);
    }
    advance();
  }

  Expr call(const Token& name) {
    // Looked up before the arguments are parsed, so an unknown name is reported ahead of any error
    // inside its parentheses.
    const Function* f = find_function(name.text);
    if (!f) fail(name.pos, fmt::format("unknown function with name {}", ql_core::quoted(name.text)));
    auto args = arguments();
    const std::size_t n = args.size();
    if (f->variadic == 0) {
      if (n != f->count)
        fail(name.pos, fmt::format("expected {} argument(s) in call to {}, got {}", f->count, ql_core::quoted(f->name), n));
    } else {
      // For round, with count 2 and variadic 1, the least is 1 and the most 2. For hour, with 1
      // and 1, it is 0 and 1.
      const std::size_t least = f->count - 1u;
      if (n < least)
        fail(name.pos, fmt::format("expected at least {} argument(s) in call to {}, got {}", least, ql_core::quoted(f->name), n));
      if (f->variadic > 0 && n > least + static_cast<std::size_t>(f->variadic))
        fail(name.pos, fmt::format("expected at most {} argument(s) in call to {}, got {}",
                                   least + static_cast<std::size_t>(f->variadic), ql_core::quoted(f->name), n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Arguments past the listed types repeat the last one. Functions with a count of 0 have
      // passed the exact test with n at 0 and never enter this loop.
      Type want = f->args[std::min<std::size_t>(i, f->count - 1u)];
      if (args[i].first.type != want)
        fail(args[i].second, fmt::format("expected type {} in call to function {}, got {}", type_name(want),
                                         ql_core::quoted(f->name), type_name(args[i].first.type)));
    }
    return Expr{f->result};
  }

  // After the aggregation's word.
  Expr aggregation(std::string_view name, std::size_t pos) {
    // The grouping may stand before or after the arguments but not in both places: a second one is
    // left unread and fails in the caller. The labels are checked for form and then dropped.
    bool grouped = false;
    if (keyword_is(tok_, "by") || keyword_is(tok_, "without")) {
      advance();
      grouping_labels();
      grouped = true;
    }
    if (tok_.kind != Tok::LParen) unexpected("in aggregation, expected \"(\"");
    auto args = arguments();
    if (!grouped && (keyword_is(tok_, "by") || keyword_is(tok_, "without"))) {
      advance();
      grouping_labels();
    }
    const bool param = name == "topk" || name == "bottomk" || name == "quantile" || name == "count_values";
    if (args.empty()) fail(pos, "no arguments for aggregate expression provided");
    // Four aggregations take a parameter ahead of the vector, as in topk(5, x); the rest take the
    // vector alone.
    const std::size_t want = param ? 2 : 1;
    if (args.size() != want)
      fail(pos, fmt::format("wrong number of arguments for aggregate expression provided, expected {}, got {}", want,
                            args.size()));
    // The vector is the last argument in both forms. The test for an empty list above has to come
    // first, as back() needs an element.
    const auto& [value, value_pos] = args.back();
    if (value.type != Type::Vector)
      fail(value_pos, fmt::format("expected type instant vector in aggregation expression, got {}", type_name(value.type)));
    if (param) {
      const Type want_param = name == "count_values" ? Type::String : Type::Scalar;
      if (args[0].first.type != want_param)
        fail(args[0].second, fmt::format("expected type {} in aggregation parameter, got {}", type_name(want_param),
                                         type_name(args[0].first.type)));
    }
    return Expr{Type::Vector};
  }

  // A label name: an identifier or a keyword, without colons.
  std::string_view label_name(std::string_view context) {
    // Keywords pass because they are Ident tokens too, so by (on) is valid.
    if (tok_.kind != Tok::Ident || tok_.text.find(':') != std::string_view::npos) unexpected(context);
    std::string_view name = tok_.text;
    advance();
    return name;
  }

  std::vector<std::string_view> grouping_labels() {
    std::vector<std::string_view> labels;
    expect(Tok::LParen, "in grouping, expected \"(\"");
    items(Tok::RParen, "in grouping, expected \",\" or \")\"",
          [&] { labels.push_back(label_name("in grouping, expected label")); });
    return labels;
  }

  // A selector: the metric name (maybe empty) and, at `{`, its matchers.
  Expr selector(std::string_view name, std::size_t pos) {
    // A metric name is enough by itself; without one, some matcher has to refuse the empty text.
    bool selects = !name.empty();
    if (tok_.kind == Tok::LBrace) {
      advance();
      items(Tok::RBrace, "in label matching, expected \",\" or \"}\"", [&] {
        const std::string_view label = label_name("in label matching, expected label");
        const Tok op = tok_.kind;
        if (op != Tok::Assign && op != Tok::Neq && op != Tok::EqlRegex && op != Tok::NeqRegex)
          unexpected("in label matching, expected label matching operator");
        advance();
        if (tok_.kind != Tok::String) unexpected("in label matching, expected string");
        // Copied, since the decoded value and its position are still needed after the parser moves
        // on.
        const Token value = tok_;
        advance();
        // foo{__name__="bar"} is refused whatever the operator, while {__name__="foo"} is the
        // accepted long form of foo.
        if (label == "__name__") {
          if (!name.empty())
            fail(pos, fmt::format("metric name must not be set twice: {} or {}", ql_core::quoted(name),
                                  ql_core::quoted(value.value)));
        }
        // Called for every matcher, even when selects is already true, because it also validates
        // regular expressions. {job=""} and {job=~".*"} do not select; {job!=""} and {job=~".+"}
        // do.
        if (!matches_empty(op, value)) selects = true;
      });
    }
    if (!selects) fail(pos, "vector selector must contain at least one non-empty matcher");
    return Expr{Type::Vector, Expr::Kind::Selector};
  }

  // Whether the matcher holds for a label that is not there (the empty text).
  static bool matches_empty(Tok op, const Token& value) {
    if (op == Tok::Assign) return value.value.empty();
    if (op == Tok::Neq) return !value.value.empty();
    RE2::Options options;
    options.set_log_errors(false);
    // The group keeps the anchors around the whole pattern: without it, "a|b" would anchor a at
    // the start and b at the end only.
    RE2 re("^(?:" + value.value + ")$", options);
    if (!re.ok()) {
      // RE2 writes "description: part of the pattern"; the pattern here is the wrapped one,
      // so only a bad escape keeps its part, as the query engine words it.
      std::string why(re.error().substr(0, re.error().find(": ")));
      if (re.error_code() == RE2::ErrorBadEscape) why += fmt::format(": `{}`", re.error_arg());
      fail(value.pos, fmt::format("invalid regular expression {}: {}", shown(value), why));
    }
    // Runs after RE2 has accepted the pattern, as the scan relies on balanced groups and complete
    // escapes.
    if (auto why = refused_by_go(value.value))
      fail(value.pos, fmt::format("invalid regular expression {}: {}", shown(value), *why));
    const bool empty = RE2::FullMatch("", re);
    return op == Tok::EqlRegex ? empty : !empty;
  }

  // What the query engine's regular expressions refuse though RE2 takes it (the pattern has
  // passed RE2): the escape \C (any byte), and a parse tree over 1000 levels high once wrapped
  // as the engine wraps it (^(?:...)$, one level more). The height follows that parser's tree
  // (a capture, a concatenation of several nodes and a repetition each add a level; a run of
  // literal characters is one node) and errs low where it merges nodes (alternations).
  static std::optional<std::string> refused_by_go(std::string_view re) {
    constexpr std::size_t kMaxHeight = 1000;
    // One frame per open group, with the bottom one for the pattern itself. It tracks only heights
    // and counts, so the pattern is measured in one pass without building a tree.
    struct Frame {
      bool capturing = false;
      std::size_t alt_max = 0;     // the highest alternative closed so far
      std::size_t nodes = 0;       // nodes of the open concatenation
      std::size_t node_max = 0;    // and the highest of them
      std::size_t last = 0;        // the height of its last node
      std::size_t literal_run = 0;  // characters of the literal its last node is; 0 for another node
      // An empty sequence counts as one node, and a single node needs no concatenation above it.
      std::size_t concat() const { return nodes == 0 ? 1 : nodes == 1 ? node_max : 1 + node_max; }
      void add(std::size_t h, bool literal) {
        if (literal && literal_run > 0) {
          ++literal_run;
          return;
        }
        ++nodes;
        node_max = std::max(node_max, h);
        last = h;
        literal_run = literal ? 1 : 0;
      }
      // Raises the last node by one level. For ab* the run "ab" splits into two nodes, b rises to
      // 2, and the concatenation above makes 3.
      void repeat() {
        if (nodes == 0) return;
        if (literal_run > 1) ++nodes;  // the repeated character leaves the run
        last += 1;
        node_max = std::max(node_max, last);
        literal_run = 0;
      }
      std::size_t close() const { return std::max(alt_max, concat()); }
    };
    std::vector<Frame> stack(1);
    // Returns the length with both braces, 5 for "{2,3}", or 0 when the brace is an ordinary
    // character, as in "{,3}".
    const auto is_repeat_count = [&](std::size_t at) {  // {n}, {n,}, {n,m}
      std::size_t j = at + 1, digits = 0;
      while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j, ++digits;
      if (digits == 0) return std::size_t{0};
      if (j < re.size() && re[j] == ',') {
        ++j;
        while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
      }
      return j < re.size() && re[j] == '}' ? j - at + 1 : std::size_t{0};
    };
    for (std::size_t i = 0; i < re.size(); ++i) {
      Frame& f = stack.back();
      const char c = re[i];
      if (c == '\\' && i + 1 < re.size()) {
        const char next = re[++i];
        if (next == 'C') return std::string("invalid escape sequence: `\\C`");
        if (next == 'Q') {  // literal text up to \E
          const auto end = re.find("\\E", i + 1);
          // Everything up to \E is literal, so brackets and stars in it must not be counted as
          // syntax. Without an \E it runs to the end of the pattern.
          for (std::size_t k = i + 1; k < std::min(end, re.size()); ++k) f.add(1, true);
          if (end == std::string_view::npos) break;
          // Lands on the E; the loop's own step then moves past it.
          i = end + 1;
        } else if ((next == 'p' || next == 'P') && i + 1 < re.size() && re[i + 1] == '{') {
          i = std::min(re.find('}', i), re.size() - 1);
          f.add(1, false);
        } else {
          // An escaped letter such as \d is a node of its own, while escaped punctuation such as
          // \. joins the literal run.
          const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
          f.add(1, !letter);
        }
        continue;
      }
      switch (c) {
        case '[': {
          // The whole class is one node. Its content is skipped so that a parenthesis or star
          // inside does not count, and names like [:alpha:] are jumped over because their ] does
          // not close the class.
          std::size_t j = i + 1;
          if (j < re.size() && re[j] == '^') ++j;
          if (j < re.size() && re[j] == ']') ++j;  // a leading ] is a member
          for (; j < re.size() && re[j] != ']'; ++j) {
            if (re[j] == '\\') ++j;
            else if (const auto end = re.substr(j).starts_with("[:") ? re.find(":]", j + 2) : std::string_view::npos;
                     end != std::string_view::npos)
              j = end + 1;
          }
          i = j;
          f.add(1, false);
          break;
        }
        case '(': {
          const std::string_view rest = re.substr(i + 1);
          if (rest.starts_with("?") && !rest.starts_with("?P<") && !rest.starts_with("?<")) {
            const auto end = rest.find_first_of(":)");
            // For "(?i)" the scan skips to the closing parenthesis and opens no frame. For "(?:"
            // or "(?i:" it skips to the colon and opens one that adds no capture level.
            if (end != std::string_view::npos && rest[end] == ')') {  // flags only: no node
              i += end + 1;
              break;
            }
            stack.push_back(Frame{false});
            i += end + 1;
          } else {
            stack.push_back(Frame{true});
          }
          break;
        }
        case ')': {
          if (stack.size() == 1) break;
          // Has to be computed before pop_back, because f refers to the frame being removed.
          const std::size_t h = f.close() + (f.capturing ? 1 : 0);
          stack.pop_back();
          stack.back().add(h, false);
          break;
        }
        case '|':
          // Closes one alternative: its height is kept if it is the highest so far, and the
          // counters restart for the next.
          f.alt_max = std::max(f.alt_max, f.concat());
          f.nodes = f.node_max = f.last = f.literal_run = 0;
          break;
        case '*':
        case '+':
        case '?':
          f.repeat();
          // The ? belongs to the repetition before it; read separately, it would add a second
          // level.
          if (i + 1 < re.size() && re[i + 1] == '?') ++i;  // non-greedy
          break;
        case '{':
          if (const auto n = is_repeat_count(i)) {
            f.repeat();
            i += n - 1;
            if (i + 1 < re.size() && re[i + 1] == '?') ++i;
          } else {
            f.add(1, true);
          }
          break;
        case '.':
        case '^':
        case '$':
          f.add(1, false);
          break;
        default:
          f.add(1, true);
      }
    }
    while (stack.size() > 1) {  // RE2 has checked the groups; this only keeps the count whole
      const std::size_t h = stack.back().close();
      stack.pop_back();
      stack.back().add(h, false);
    }
    // The added one is the wrapping level, so a height of 999 passes and 1000 is refused.
    if (stack.back().close() + 1 > kMaxHeight) return std::string("expression nests too deeply");
    return std::nullopt;
  }

  std::string_view duration(std::string_view context) {
    if (tok_.kind != Tok::Duration) unexpected(context);
    if (!is_duration(tok_.text)) fail(tok_.pos, "not a valid duration: " + shown(tok_));
    // Any nonzero digit will do: "0s" is refused and "0h5m" passes.
    if (tok_.text.find_first_of("123456789") == std::string_view::npos) fail(tok_.pos, "duration must be greater than 0");
    std::string_view text = tok_.text;
    advance();
    return text;
  }

  // Ranges, subqueries, `offset` and `@` after an expression.
  Expr postfix(Expr e) {
    for (;;) {
      const std::size_t pos = tok_.pos;
      if (tok_.kind == Tok::LBracket) {
        advance();
        duration("in range, expected duration");
        if (tok_.kind == Tok::RBracket) {
          advance();
          // A second range, or one on a call's result, fails here; these need the subquery form
          // with a colon.
          if (e.kind != Expr::Kind::Selector) fail(pos, "ranges only allowed for vector selectors");
          if (e.offset || e.at) fail(pos, "no offset modifiers allowed before range");
          e = Expr{Type::Matrix, Expr::Kind::Range};
          continue;
        }
        expect(Tok::Colon, "in subquery, expected \":\" or \"]\"");
        // The step is optional, so "[1h:]" is complete.
        if (tok_.kind != Tok::RBracket) duration("in subquery, expected duration");
        expect(Tok::RBracket, "in subquery, expected \"]\"");
        if (e.type != Type::Vector)
          fail(pos, fmt::format("subquery is only allowed on instant vector, got {}", type_name(e.type)));
        // Starting from a fresh value clears offset and at, so a subquery may carry its own
        // modifiers even if the inner selector had some.
        e = Expr{Type::Matrix, Expr::Kind::Subquery};
        continue;
      }
      const bool offset = keyword_is(tok_, "offset");
      if (!offset && tok_.kind != Tok::At) return e;
      if (e.kind == Expr::Kind::Other)
        fail(pos, fmt::format("{} modifier must be preceded by an instant vector selector or range vector selector or a subquery",
                              offset ? "offset" : "@"));
      advance();
      if (offset) {
        if (e.offset) fail(pos, "offset may not be set multiple times");
        e.offset = true;
        // The duration token has no sign, so a negative offset is read as a minus followed by a
        // duration. A plus is not accepted.
        if (tok_.kind == Tok::Sub) advance();
        duration("in offset, expected duration");
      } else {
        if (e.at) fail(pos, "@ <timestamp> may not be set multiple times");
        e.at = true;
        at_value();
      }
    }
  }

  void at_value() {
    const bool negative = tok_.kind == Tok::Sub;
    if (tok_.kind == Tok::Add || tok_.kind == Tok::Sub) advance();
    if (tok_.kind == Tok::Number || keyword_is(tok_, "inf") || keyword_is(tok_, "nan")) {
      // inf and nan are names with a number of 0, so the bounds test alone would let them through;
      // this flag is what refuses them.
      const bool finite = tok_.kind == Tok::Number;
      const double seconds = negative ? -tok_.number : tok_.number;
      const std::size_t pos = tok_.pos;
      advance();
      // Seconds as a signed 64-bit number, as the rule's evaluator bounds them.
      constexpr double kBound = 9223372036854775808.0;  // 2^63
      if (!finite || seconds >= kBound || seconds <= -kBound) fail(pos, "timestamp out of bounds for @ modifier");
      return;
    }
    if (keyword_is(tok_, "start") || keyword_is(tok_, "end")) {
      advance();
      // The parentheses are required and empty: "@ end()" is valid and "@ end" is not.
      expect(Tok::LParen, "after @ modifier preprocessor, expected \"(\"");
      expect(Tok::RParen, "after @ modifier preprocessor, expected \")\"");
      return;
    }
    unexpected("in @ modifier, expected number, start() or end()");
  }

  Lexer lx_;
  Token tok_;
  int depth_ = 0;
};

}  // namespace

// Returns nothing when the text is valid. Line and column start at 1 and the column counts bytes.
// For "a +\n  )" the error is at offset 6, the second line starts at 4, and the message begins
// "2:3:".
std::optional<std::string> check_promql(std::string_view text) {
  try {
    Parser(text).parse();
    return std::nullopt;
  } catch (const Failure& f) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    // An error at the end of input lies at the text's length; the bound keeps the scan for
    // newlines inside the text.
    const std::size_t at = std::min(f.pos, text.size());
    for (std::size_t i = 0; i < at; ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    return fmt::format("{}:{}: {}", line, at - line_start + 1, f.message);
  }
}

}  // namespace de_dudu
