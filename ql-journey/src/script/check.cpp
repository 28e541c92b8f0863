#include "ql_journey/script/check.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "ql_core/unicode.h"
#include "ql_core/utf8.h"

namespace ql_journey {

namespace {

constexpr std::array<std::string_view, 6> kAutomationNames = {"page", "driver", "cy", "browser",
                                                              "puppeteer", "playwright"};
constexpr std::array<std::string_view, 3> kDeclarations = {"const", "let", "var"};
constexpr std::array<std::string_view, 17> kAppMembers = {
    "step",    "find",    "fill",     "drag",     "wait",     "click",    "clear",
    "press",   "assert",  "secret",   "waitFor",  "clickAt",  "typeText", "snapshot",
    "readText", "navigate", "screenshot"};
constexpr std::array<std::string_view, 23> kUnavailableGlobals = {
    "os",          "std",         "Bun",           "eval",           "Deno",
    "fetch",       "Worker",      "require",       "process",        "Atomics",
    "Function",    "WebSocket",   "setTimeout",    "globalThis",     "EventSource",
    "setInterval", "WebAssembly", "setImmediate",  "clearTimeout",   "clearInterval",
    "XMLHttpRequest", "queueMicrotask", "SharedArrayBuffer"};
constexpr std::array<std::string_view, 11> kRegexKeywords = {
    "do", "in", "of", "new", "case", "else", "void", "throw", "return", "typeof", "delete"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- characters

// The script's characters; an invalid byte reads as U+FFFD and is skipped alone.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = ql_core::decode_utf8(s, i);
    out.push_back(c == ql_core::kInvalidUtf8 ? U'\uFFFD' : c);
  }
  return out;
}

using ql_core::append_utf8;

using ql_core::is_alphabetic;
using ql_core::is_white_space;
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || ql_core::is_number(c); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- tokenizer

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view script) : cs_(decode_utf8(script)) {}

  std::expected<std::vector<Token>, TokenizeError> run() {
    while (i_ < cs_.size()) {
      char32_t c = cs_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (is_white_space(c)) {
        ++i_;
      } else if (c == '"' || c == '\'') {
        if (auto e = string_literal(c); !e) return std::unexpected(e.error());
      } else if (c == '/' && at(i_ + 1) == '*') {
        block_comment();
      } else if (c == '/' && at(i_ + 1) == '/') {
        while (i_ < cs_.size() && cs_[i_] != '\n') ++i_;
      } else if (c == '/') {
        if (slash_is_division()) {
          punct("/");
          ++i_;
        } else if (auto e = regex_literal(); !e) {
          return std::unexpected(e.error());
        }
      } else if (c == '`' || (c == '}' && !subst_.empty() && subst_.back() == depth_)) {
        if (c == '}') subst_.pop_back();
        ++i_;
        if (auto e = template_piece(); !e) return std::unexpected(e.error());
      } else if (is_ascii_letter(c) || c == '$' || c == '_' || (c >= 0x80 && is_alphabetic(c))) {
        std::string text;
        while (i_ < cs_.size() && (is_alphanumeric(cs_[i_]) || cs_[i_] == '_' || cs_[i_] == '$')) {
          append_utf8(text, cs_[i_++]);
        }
        tokens_.push_back({TokenKind::Identifier, std::move(text), line_});
      } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(at(i_ + 1)))) {
        while (i_ < cs_.size() && (is_alphanumeric(cs_[i_]) || cs_[i_] == '_' || cs_[i_] == '.')) ++i_;
        tokens_.push_back({TokenKind::Other, std::nullopt, line_});
      } else if (c == '?') {
        if (at(i_ + 1) == '.' && !is_ascii_digit(at(i_ + 2))) {
          punct("?.");
          i_ += 2;
        } else {
          punct("?");
          ++i_;
        }
      } else if (c == '{') {
        ++depth_;
        punct("{");
        ++i_;
      } else if (c == '}') {
        if (depth_ > 0) --depth_;
        punct("}");
        ++i_;
      } else {
        std::string text;
        append_utf8(text, c);
        punct(std::move(text));
        ++i_;
      }
    }
    return std::move(tokens_);
  }

 private:
  char32_t at(std::size_t k) const { return k < cs_.size() ? cs_[k] : 0; }

  // A backslash and the character it escapes, which may be a line end.
  void skip_escape() {
    if (at(i_ + 1) == '\n') ++line_;
    i_ += 2;
  }

  // Escapes resolve to the value the engine gives the literal, so a step name written with
  // escapes matches the name the running script reports.
  void escape(char32_t n, std::string& text) {
    switch (n) {
      case 'n': text += '\n'; return;
      case 't': text += '\t'; return;
      case 'r': text += '\r'; return;
      case 'b': text += '\b'; return;
      case 'f': text += '\f'; return;
      case 'v': text += '\v'; return;
      case '\r':  // CR LF, CR, LS and PS continue the literal as LF does
        if (at(i_) == '\n') {
          ++i_;
          ++line_;
        }
        return;
      case U'\u2028':
      case U'\u2029': return;
      case '0':
        if (!is_ascii_digit(at(i_))) {
          text += '\0';
          return;
        }
        break;
      case 'x':
        if (auto v = hex_digits(i_, 2)) {
          i_ += 2;
          append_utf8(text, *v);
          return;
        }
        break;
      case 'u':
        if (auto v = unicode_escape()) {
          append_utf8(text, *v);
          return;
        }
        break;
      default: break;
    }
    append_utf8(text, n);
  }

  std::optional<char32_t> hex_digits(std::size_t from, std::size_t count) const {
    char32_t v = 0;
    for (std::size_t k = from; k < from + count; ++k) {
      const char32_t c = at(k);
      int d = c >= '0' && c <= '9' ? int(c - '0')
              : c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + char32_t(d);
    }
    return v;
  }

  // After "\u": four hex digits (a surrogate pair joins into one character) or a braced code
  // point; a lone surrogate reads as U+FFFD, as it has no UTF-8 form.
  std::optional<char32_t> unicode_escape() {
    if (at(i_) == '{') {
      std::size_t k = i_ + 1;
      char32_t v = 0;
      while (k < cs_.size() && cs_[k] != '}' && k - i_ <= 8) {
        auto d = hex_digits(k, 1);
        if (!d) return std::nullopt;
        v = v * 16 + *d;
        ++k;
      }
      if (at(k) != '}' || k == i_ + 1 || v > 0x10FFFF) return std::nullopt;
      i_ = k + 1;
      return v >= 0xD800 && v <= 0xDFFF ? U'\uFFFD' : v;
    }
    auto v = hex_digits(i_, 4);
    if (!v) return std::nullopt;
    i_ += 4;
    if (*v >= 0xD800 && *v <= 0xDBFF && at(i_) == '\\' && at(i_ + 1) == 'u') {
      if (auto low = hex_digits(i_ + 2, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i_ += 6;
        return 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00);
      }
    }
    return *v >= 0xD800 && *v <= 0xDFFF ? U'\uFFFD' : *v;
  }

  void punct(std::string text) { tokens_.push_back({TokenKind::Punctuation, std::move(text), line_}); }

  std::expected<void, TokenizeError> string_literal(char32_t quote) {
    std::uint32_t start = line_;
    std::string text;
    ++i_;
    while (i_ < cs_.size()) {
      char32_t c = cs_[i_];
      if (c == quote) {
        ++i_;
        break;
      }
      if (c == '\\') {
        if (i_ + 1 >= cs_.size()) {
          text += '\\';
          ++i_;
          break;
        }
        char32_t n = cs_[i_ + 1];
        i_ += 2;
        if (n == '\n') {
          ++line_;
        } else {
          escape(n, text);
        }
        continue;
      }
      if (c == '\n') return std::unexpected(TokenizeError{line_, "unterminated string"});
      append_utf8(text, c);
      ++i_;
    }
    tokens_.push_back({TokenKind::String, std::move(text), start});
    return {};
  }

  void block_comment() {
    i_ += 2;
    while (i_ < cs_.size()) {
      if (cs_[i_] == '*' && at(i_ + 1) == '/') {
        i_ += 2;
        return;
      }
      if (cs_[i_] == '\n') ++line_;
      ++i_;
    }
  }

  bool slash_is_division() const {
    if (tokens_.empty()) return false;
    const Token& prev = tokens_.back();
    switch (prev.kind) {
      case TokenKind::String:
      case TokenKind::Other: return true;
      case TokenKind::Identifier: return !one_of(kRegexKeywords, *prev.text);
      case TokenKind::Punctuation: return *prev.text == ")" || *prev.text == "]" || *prev.text == "}";
    }
    return false;
  }

  std::expected<void, TokenizeError> regex_literal() {
    std::uint32_t start = line_;
    ++i_;
    bool in_class = false;
    while (i_ < cs_.size()) {
      char32_t c = cs_[i_];
      if (c == '\\') {
        i_ += 2;  // unlike a template piece, an escaped line feed here does not count a line
        continue;
      }
      if (c == '\n') return std::unexpected(TokenizeError{line_, "unterminated regular expression"});
      ++i_;
      if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        while (i_ < cs_.size() && is_alphanumeric(cs_[i_])) ++i_;  // flags
        break;
      }
    }
    tokens_.push_back({TokenKind::Other, std::nullopt, start});
    return {};
  }

  // One piece of a template literal, scanned after its opening backquote or brace.
  std::expected<void, TokenizeError> template_piece() {
    std::uint32_t start = line_;
    while (i_ < cs_.size()) {
      char32_t c = cs_[i_];
      if (c == '\\') {
        skip_escape();
        continue;
      }
      if (c == '\n') ++line_;
      if (c == '`') {
        ++i_;
        tokens_.push_back({TokenKind::Other, std::nullopt, start});
        return {};
      }
      if (c == '$' && at(i_ + 1) == '{') {
        i_ += 2;
        subst_.push_back(depth_);
        tokens_.push_back({TokenKind::Other, std::nullopt, start});
        return {};
      }
      ++i_;
    }
    return std::unexpected(TokenizeError{start, "unterminated template literal"});
  }

  std::vector<char32_t> cs_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t depth_ = 0;
  std::vector<std::uint32_t> subst_;
  std::vector<Token> tokens_;
};

// ---- token checks

bool is_punct(const std::vector<Token>& t, std::size_t k, std::string_view text) {
  return k < t.size() && t[k].kind == TokenKind::Punctuation && *t[k].text == text;
}
bool is_ident(const std::vector<Token>& t, std::size_t k) {
  return k < t.size() && t[k].kind == TokenKind::Identifier;
}

// The automation-tool names declared so far: a name counts as declared at token k when, at
// some i < k, "const", "let" or "var" is followed by that name (i + 1 may be k itself). Fed
// every token in order, so the whole check stays one pass.
class Declarations {
 public:
  void see(const std::vector<Token>& t, std::size_t k) {
    if (k > 0 && is_ident(t, k - 1) && one_of(kDeclarations, *t[k - 1].text) && is_ident(t, k) &&
        one_of(kAutomationNames, *t[k].text)) {
      names_.insert(*t[k].text);
    }
  }
  bool find_declaration(const std::string& name) const { return names_.contains(name); }

 private:
  std::set<std::string> names_;
};

// The tokens after "assert" at `k` open a call whose condition is a literal.
bool literal_assert_argument(const std::vector<Token>& t, std::size_t k) {
  if (k + 2 >= t.size() || !is_punct(t, k + 1, "(")) return false;
  const Token& first = t[k + 2];
  if (first.kind == TokenKind::String || first.kind == TokenKind::Other) {
    return is_punct(t, k + 3, ",") || is_punct(t, k + 3, ")");
  }
  return is_punct(t, k + 2, "{");
}

std::string line_prefix(std::uint32_t line) { return "line " + std::to_string(line) + ": "; }

void check_token(const std::vector<Token>& t, std::size_t k, const Declarations& declared,
                 std::vector<std::string>& problems) {
  if (k > 0 && (is_punct(t, k - 1, ".") || is_punct(t, k - 1, "?."))) return;
  const std::string& id = *t[k].text;
  const std::string at = line_prefix(t[k].line);
  bool object_key = k > 0 && (is_punct(t, k - 1, "{") || is_punct(t, k - 1, ",")) && is_punct(t, k + 1, ":");

  if (one_of(kAutomationNames, id)) {
    if ((is_punct(t, k + 1, ".") || is_punct(t, k + 1, "(")) && !declared.find_declaration(id)) {
      problems.push_back(at + id +
                         " is not defined: journey scripts use the journey API, app.* "
                         "(app.click({ role: \"button\", name: \"\xE2\x80\xA6\" }); see "
                         "/catalog/journey/api.d.ts)");
    }
    return;
  }
  if (id == "async" || id == "await") {
    problems.push_back(at + id + " is not supported; the journey API is synchronous");
    return;
  }
  if (id == "import" || id == "export") {
    problems.push_back(at + "modules are not available in journey scripts");
    return;
  }
  if (id == "console") {
    if (is_punct(t, k + 1, ".") && is_ident(t, k + 2) && *t[k + 2].text != "log") {
      problems.push_back(at + "console." + *t[k + 2].text + " is not available; use console.log or print");
    }
    return;
  }
  if (id == "app") {
    if ((is_punct(t, k + 1, ".") || is_punct(t, k + 1, "?.")) && is_ident(t, k + 2)) {
      const std::string& member = *t[k + 2].text;
      if (!one_of(kAppMembers, member)) {
        problems.push_back(at + "app." + member + " is not part of the journey API");
      } else if (member == "assert" && literal_assert_argument(t, k + 2)) {
        problems.push_back(at +
                           "app.assert with a literal condition never fails; assert on a value, "
                           "e.g. app.assert(app.find({ text: \"monatlich\" }), \"price missing\")");
      }
    } else if (is_punct(t, k + 1, "[")) {
      problems.push_back(at + "dynamic access to app is not allowed");
    }
    return;
  }
  if (one_of(kUnavailableGlobals, id) && !object_key) {
    problems.push_back(at + id + " is not available in journey scripts");
  }
}

}  // namespace

std::expected<std::vector<Token>, TokenizeError> tokenize_script(std::string_view script) {
  return Tokenizer(script).run();
}

namespace {

// The engine the compile check uses. Building a context costs many times the compile of a
// journey, so one is kept for the process and reused, one check at a time; it holds only what
// compiling needs: the error objects the failure is read from, the compiler itself, and the
// regular expression and BigInt literal parsers.
class CheckEngine {
 public:
  static std::unique_ptr<CheckEngine> create() {
    std::unique_ptr<CheckEngine> e(new CheckEngine());
    e->rt_ = JS_NewRuntime();
    if (!e->rt_) return nullptr;
    JS_SetMemoryLimit(e->rt_, kScriptMemoryLimit);
    e->ctx_ = JS_NewContextRaw(e->rt_);
    if (!e->ctx_) return nullptr;
    JS_AddIntrinsicBaseObjects(e->ctx_);
    JS_AddIntrinsicEval(e->ctx_);
    JS_AddIntrinsicRegExpCompiler(e->ctx_);
    JS_AddIntrinsicBigInt(e->ctx_);
    return e;
  }
  CheckEngine(const CheckEngine&) = delete;
  CheckEngine& operator=(const CheckEngine&) = delete;
  ~CheckEngine() {
    if (ctx_) JS_FreeContext(ctx_);
    if (rt_) JS_FreeRuntime(rt_);
  }

  // Nothing when the script compiles. `source` ends with a NUL, as the engine wants.
  std::optional<ScriptFailure> compile(const std::string& source) {
    // The stack limit counts from where this thread stands now: each check may come from
    // another thread. A deeply nested script is a problem to report, not a crash.
    JS_UpdateStackTop(rt_);
    JS_SetMaxStackSize(rt_, kScriptStackLimit);
    JSValue fn = JS_Eval(ctx_, source.c_str(), source.size(), "journey.js",
                         JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(fn)) {
      JS_FreeValue(ctx_, fn);
      return std::nullopt;
    }
    JSValue exc = JS_GetException(ctx_);
    auto failure = exception_text(ctx_, exc);
    JS_FreeValue(ctx_, exc);
    return failure;
  }

 private:
  CheckEngine() = default;
  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
};

// The parser's own refusal of the text. Its regular expression compiler reports running out
// of memory or stack as a syntax error too.
bool plain_syntax_error(const ScriptFailure& failure) {
  constexpr std::string_view kSyntax = "SyntaxError: ";
  if (!failure.message.starts_with(kSyntax)) return false;
  const std::string_view what = std::string_view(failure.message).substr(kSyntax.size());
  return what != "out of memory" && what != "stack overflow";
}

}  // namespace

std::optional<ScriptFailure> compile_check(std::string_view script) {
  if (script.find('\0') != std::string_view::npos) return ScriptFailure{"script contains a NUL byte", std::nullopt};
  std::string source(script);
  // Never destroyed: a check still running on another thread at exit must not meet a freed engine.
  struct Kept {
    std::mutex mu;
    std::unique_ptr<CheckEngine> engine;
  };
  static Kept* const kept = new Kept;
  std::lock_guard lock(kept->mu);
  if (!kept->engine) kept->engine = CheckEngine::create();
  if (!kept->engine) return ScriptFailure{"cannot create a script engine", std::nullopt};
  auto failure = kept->engine->compile(source);
  // A compile that ran out of memory or stack may have stopped half-way: the next check gets a
  // fresh engine rather than whatever that left behind. A syntax error is the parser's own
  // stop, which leaves the engine as it was (and is what most failed checks meet). The engine
  // never gives back the tables a large script grew, which would count against the next
  // script's limit.
  constexpr std::size_t kLargeScript = 1 << 20;
  if ((failure && !plain_syntax_error(*failure)) || source.size() > kLargeScript) kept->engine.reset();
  return failure;
}

std::vector<std::string> check_script(std::string_view script) {
  std::vector<std::string> problems;
  if (auto failure = compile_check(script)) {
    problems.push_back(failure->line ? line_prefix(*failure->line) + "syntax error: " + failure->message
                                     : "syntax error: " + failure->message);
    if (auto tokens = tokenize_script(script)) {
      for (const auto& t : *tokens) {
        if (t.kind == TokenKind::Identifier && (*t.text == "async" || *t.text == "await")) {
          problems.push_back(line_prefix(t.line) +
                             "the journey API is synchronous: no async or await (app.click(sel), "
                             "not await page.click(sel); see /catalog/journey/api.d.ts)");
          break;
        }
      }
    }
    return problems;
  }
  auto tokens = tokenize_script(script);
  if (!tokens) return {line_prefix(tokens.error().line) + tokens.error().message};
  Declarations declared;
  for (std::size_t k = 0; k < tokens->size(); ++k) {
    declared.see(*tokens, k);
    if ((*tokens)[k].kind == TokenKind::Identifier) check_token(*tokens, k, declared, problems);
  }
  return problems;
}

std::vector<std::string> list_declared_steps(std::string_view script) {
  auto tokens = tokenize_script(script);
  if (!tokens) return {};
  const auto& t = *tokens;
  std::vector<std::string> steps;
  for (std::size_t k = 0; k + 4 < t.size(); ++k) {
    if (is_ident(t, k) && *t[k].text == "app" && is_punct(t, k + 1, ".") && is_ident(t, k + 2) &&
        *t[k + 2].text == "step" && is_punct(t, k + 3, "(") && t[k + 4].kind == TokenKind::String &&
        // "a" + b names a step at run time that no literal tells
        (k + 5 >= t.size() || is_punct(t, k + 5, ")") || is_punct(t, k + 5, ","))) {
      steps.push_back(*t[k + 4].text);
    }
  }
  return steps;
}

}  // namespace ql_journey
