#pragma once
// Label selectors as spec documents write them: `matchLabels` and `matchExpressions`. They
// are read, checked and written back; nothing here evaluates one against labels.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"
#include "ql_core/spec_types.h"

namespace ql_core {

enum class SelectorOperator : std::uint8_t { In, NotIn, Exists, DoesNotExist, Glob, NotGlob, Gt, Lt };

// "In", "NotIn", ... exactly as documents write them.
std::string_view selector_operator_text(SelectorOperator op);

struct GlobToken {
  enum class Kind : std::uint8_t { Literal, AnyChar, AnyRun, CharClass };
  Kind kind = Kind::Literal;
  char32_t ch = 0;                                     // Literal
  std::vector<std::pair<char32_t, char32_t>> ranges;   // CharClass, inclusive, as written
  bool negated = false;                                // CharClass
  bool operator==(const GlobToken&) const = default;
};

struct GlobPattern {
  std::string pattern;  // the operand exactly as written
  std::vector<GlobToken> tokens;
  bool operator==(const GlobPattern&) const = default;
};

struct SelectorExpression {
  std::string key;
  SelectorOperator op = SelectorOperator::Exists;
  // In, NotIn: the texts (at least one); Gt, Lt: exactly one integer text;
  // Exists, DoesNotExist: empty.
  std::vector<std::string> values;
  // Glob, NotGlob: the compiled operands (values holds their texts as well).
  std::vector<GlobPattern> globs;
  bool operator==(const SelectorExpression&) const = default;
};

struct LabelSelector {
  std::vector<SelectorExpression> match_expressions;  // document order
  std::map<std::string, std::string> match_labels;
  bool empty() const { return match_expressions.empty() && match_labels.empty(); }
  bool operator==(const LabelSelector&) const = default;
};

// Reads any document value; the first fault ends reading with its message.
Result<LabelSelector> parse_label_selector(const SpecValue& value);

// 1 to 128 bytes of a-z, 0-9, "-", ".", "/", "_", starting and ending with a letter or digit;
// else "invalid label key \"...\"".
Status check_label_key(std::string_view key);

// Compiles a `Glob`/`NotGlob` operand; errors are "trailing backslash", "unterminated [" and
// "reversed range a-b".
Result<GlobPattern> glob_to_pattern(std::string_view pattern);

// The selector as a table value: keys present only when they hold something.
SpecValue selector_to_value(const LabelSelector& selector);

}  // namespace ql_core
