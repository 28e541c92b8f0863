/*
 * Turns label selectors from parsed spec values into checked structures and back, and holds the
 * rules for label keys and glob text. parse_label_selector walks the top table and hands each
 * entry under matchExpressions to the expression parser, which compiles glob operands through
 * glob_to_pattern; keys from both sections pass check_label_key. The first problem found ends the
 * parse with an error, so a caller never gets a partly filled selector. selector_to_value writes
 * the same table shape that the parser reads.
 */
#include "ql_core/label_selector.h"

#include <array>

#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace ql_core {
namespace {

// The order must follow the SelectorOperator enumerators: parse_expression casts an index of this
// array to the enum and selector_operator_text casts back, so moving one text alone would silently
// change what an operator means.
constexpr std::array<std::string_view, 8> kOperatorTexts = {
    "In", "NotIn", "Exists", "DoesNotExist", "Glob", "NotGlob", "Gt", "Lt",
};

// Decodes one UTF-8 character at `pos`; an invalid byte reads as U+FFFD and is skipped alone.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const char32_t c = decode_utf8(s, pos);
  return c == kInvalidUtf8 ? U'\uFFFD' : c;
}

// Takes an optional "-" and then at least one ASCII digit: "-12" and "007" pass, while "", "-",
// "+5" and "1.5" do not.
bool is_integer_text(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<SelectorExpression> parse_expression(const SpecValue& value) {
  const SpecTable* table = value.as_table();
  if (!table) return fail("expression must be a table");
  // A misspelt field such as "value" is refused here; if ignored, it would leave the operand list
  // empty without a word.
  for (const auto& [k, v] : *table)
    if (k != "key" && k != "operator" && k != "values")
      return fail("unknown expression field " + ql_core::quoted(k));

  auto key_it = table->find("key");
  if (key_it == table->end() || !key_it->second.is_string()) return fail("expression needs key");
  auto op_it = table->find("operator");
  if (op_it == table->end() || !op_it->second.is_string()) return fail("expression needs operator");

  std::vector<std::string> values;
  if (auto it = table->find("values"); it != table->end()) {
    const SpecList* list = it->second.as_list();
    if (!list) return fail("values must be an array");
    for (const auto& element : *list) {
      // Bare integers are kept as decimal text, so 5 and "5" give the same operand. Unsigned and
      // signed numbers are separate alternatives of the variant, so each needs its own test.
      if (const auto* s = element.as_string())
        values.push_back(*s);
      else if (const auto* u = std::get_if<std::uint64_t>(&element.data))
        values.push_back(std::to_string(*u));
      else if (const auto* i = std::get_if<std::int64_t>(&element.data))
        values.push_back(std::to_string(*i));
      else
        return fail("values must be strings");
    }
  }

  const std::string& op_text = *op_it->second.as_string();
  // The array size stands for "not found", as valid indexes run from 0 to 7.
  std::size_t op_index = kOperatorTexts.size();
  for (std::size_t i = 0; i < kOperatorTexts.size(); ++i)
    if (kOperatorTexts[i] == op_text) op_index = i;
  if (op_index == kOperatorTexts.size()) return fail("unknown operator " + ql_core::quoted(op_text));
  auto op = static_cast<SelectorOperator>(op_index);

  SelectorExpression expr;
  // A missing "values" field and an empty list look the same here: both are refused for In or Glob
  // and both are accepted for Exists.
  switch (op) {
    case SelectorOperator::In:
    case SelectorOperator::NotIn:
    case SelectorOperator::Glob:
    case SelectorOperator::NotGlob:
      if (values.empty()) return fail("operator " + op_text + " needs at least one value");
      break;
    case SelectorOperator::Exists:
    case SelectorOperator::DoesNotExist:
      if (!values.empty()) return fail("operator " + op_text + " takes no values");
      break;
    case SelectorOperator::Gt:
    case SelectorOperator::Lt:
      if (values.size() != 1 || !is_integer_text(values.front()))
        return fail("operator " + op_text + " needs exactly one integer value");
      break;
  }
  // Compiled in the order of the operands, so globs[i] belongs to values[i]; for the other
  // operators globs gets no entries.
  if (op == SelectorOperator::Glob || op == SelectorOperator::NotGlob) {
    for (const auto& operand : values) {
      auto compiled = glob_to_pattern(operand);
      if (!compiled) return fail("glob " + ql_core::quoted(operand) + ": " + compiled.error().message());
      expr.globs.push_back(std::move(*compiled));
    }
  }

  const std::string& key = *key_it->second.as_string();
  if (auto ok = check_label_key(key); !ok) return std::unexpected(ok.error());

  expr.key = key;
  expr.op = op;
  expr.values = std::move(values);
  return expr;
}

}  // namespace

std::string_view selector_operator_text(SelectorOperator op) {
  return kOperatorTexts.at(static_cast<std::size_t>(op));
}

// A key has 1 to 128 bytes, starts and ends with a lower-case ASCII letter or digit, and may also
// hold "-", ".", "/" and "_" in between: "app/tier" passes, "App", "-a" and "a." do not. The
// emptiness test must stay first, as front() and back() need a character.
Status check_label_key(std::string_view key) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !key.empty() && key.size() <= 128 && alnum(key.front()) && alnum(key.back());
  for (std::size_t i = 0; ok && i < key.size(); ++i) {
    char c = key[i];
    ok = alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
  }
  if (!ok) return fail("invalid label key " + ql_core::quoted(key));
  return {};
}

// Reads the text left to right into tokens: "a*[!0-9]" gives the literal "a", a run, and a negated
// class with the range 0 to 9. The original text is kept in pattern.
Result<GlobPattern> glob_to_pattern(std::string_view text) {
  GlobPattern out;
  out.pattern = std::string(text);
  std::size_t pos = 0;
  auto literal = [](char32_t c) {
    GlobToken t;
    t.kind = GlobToken::Kind::Literal;
    t.ch = c;
    return t;
  };
  while (pos < text.size()) {
    char32_t c = next_char(text, pos);
    if (c == U'*') {
      // Adjacent stars collapse into one run, since "**" matches just what "*" does.
      if (out.tokens.empty() || out.tokens.back().kind != GlobToken::Kind::AnyRun)
        out.tokens.push_back(GlobToken{GlobToken::Kind::AnyRun, 0, {}, false});
    } else if (c == U'?') {
      out.tokens.push_back(GlobToken{GlobToken::Kind::AnyChar, 0, {}, false});
    } else if (c == U'\\') {
      if (pos >= text.size()) return fail("trailing backslash");
      out.tokens.push_back(literal(next_char(text, pos)));
    } else if (c == U'[') {
      GlobToken cls;
      cls.kind = GlobToken::Kind::CharClass;
      if (pos < text.size() && text[pos] == '!') {
        cls.negated = true;
        ++pos;
      }
      // A "]" is a plain member while it comes first, so "[]a]" holds "]" and "a", and "[]" alone
      // is unterminated.
      bool first = true;
      bool closed = false;
      while (pos < text.size()) {
        char32_t m = next_char(text, pos);
        if (m == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // The test for the closing bracket has already run on the raw character, so an escaped "]"
        // becomes a member and does not end the class.
        if (m == U'\\') {
          if (pos >= text.size()) return fail("trailing backslash");
          m = next_char(text, pos);
        }
        // A range needs "-" followed by something other than the closing "]".
        if (pos + 1 < text.size() && text[pos] == '-' && text[pos + 1] != ']') {
          ++pos;  // the "-"
          char32_t end = next_char(text, pos);
          if (end == U'\\') {
            if (pos >= text.size()) return fail("trailing backslash");
            end = next_char(text, pos);
          }
          if (end < m) return fail("reversed range " + encode_utf8(m) + "-" + encode_utf8(end));
          cls.ranges.emplace_back(m, end);
        } else {
          // A single member is stored as a range of one. In "[a-]" the "-" lands here too, because
          // the "]" after it rules out a range.
          cls.ranges.emplace_back(m, m);
        }
      }
      if (!closed) return fail("unterminated [");
      out.tokens.push_back(std::move(cls));
    } else {
      out.tokens.push_back(literal(c));
    }
  }
  return out;
}

Result<LabelSelector> parse_label_selector(const SpecValue& value) {
  const SpecTable* table = value.as_table();
  if (!table) return fail("selector must be a table");
  LabelSelector selector;
  for (const auto& [key, entry] : *table) {
    if (key == "matchExpressions") {
      const SpecList* list = entry.as_list();
      if (!list) return fail("matchExpressions must be an array");
      for (const auto& element : *list) {
        auto expr = parse_expression(element);
        if (!expr) return std::unexpected(std::move(expr.error()));
        selector.match_expressions.push_back(std::move(*expr));
      }
    } else if (key == "matchLabels") {
      const SpecTable* labels = entry.as_table();
      if (!labels) return fail("matchLabels must be a table");
      for (const auto& [lk, lv] : *labels) {
        if (auto ok = check_label_key(lk); !ok) return std::unexpected(ok.error());
        const std::string* text = lv.as_string();
        if (!text) return fail("matchLabels." + lk + " must be a string");
        selector.match_labels.emplace(lk, *text);
      }
    } else {
      return fail("unknown selector field " + ql_core::quoted(key));
    }
  }
  return selector;
}

// Operands given as numbers come back as strings, which parse to the same operands again.
SpecValue selector_to_value(const LabelSelector& selector) {
  SpecTable out;
  // Empty sections are left out, so a selector with neither becomes an empty table, which the
  // parser reads back as an empty selector.
  if (!selector.match_labels.empty()) {
    SpecTable labels;
    for (const auto& [k, v] : selector.match_labels) labels.emplace(k, SpecValue(v));
    out.emplace("matchLabels", SpecValue(std::move(labels)));
  }
  if (!selector.match_expressions.empty()) {
    SpecList exprs;
    for (const auto& e : selector.match_expressions) {
      SpecTable t;
      t.emplace("key", SpecValue(e.key));
      t.emplace("operator", SpecValue(std::string(selector_operator_text(e.op))));
      if (e.op != SelectorOperator::Exists && e.op != SelectorOperator::DoesNotExist) {
        SpecList values;
        for (const auto& v : e.values) values.emplace_back(v);
        t.emplace("values", SpecValue(std::move(values)));
      }
      exprs.emplace_back(std::move(t));
    }
    out.emplace("matchExpressions", SpecValue(std::move(exprs)));
  }
  return SpecValue(std::move(out));
}

}  // namespace ql_core
