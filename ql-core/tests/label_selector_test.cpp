// Label selectors: reading with every message in its order, the label key rule, globs and
// write-back.
#include "ql_core/label_selector.h"

#include <gtest/gtest.h>

namespace ql_core {
namespace {

SpecValue table(std::initializer_list<std::pair<const std::string, SpecValue>> entries) {
  return SpecValue(SpecTable(entries));
}
SpecValue list(std::initializer_list<SpecValue> values) { return SpecValue(SpecList(values)); }
SpecValue text(const char* s) { return SpecValue(std::string(s)); }
// Without values the field is left out altogether, so a case can tell a missing list from an empty
// one.
SpecValue expr(SpecValue key, const char* op, std::optional<SpecValue> values = std::nullopt) {
  SpecTable t{{"key", std::move(key)}, {"operator", text(op)}};
  if (values) t.emplace("values", *values);
  return SpecValue(std::move(t));
}
SpecValue exprs(std::initializer_list<SpecValue> e) { return table({{"matchExpressions", list(e)}}); }

// An accepted selector gives "(ok)", so a case that wrongly passes shows up as a plain mismatch
// and error() is not called on a success.
std::string error_of(const SpecValue& v) {
  auto r = parse_label_selector(v);
  return r ? "(ok)" : r.error().message();
}

// Several cases hold two faults and pin which one is reported. An unknown field comes before a bad
// matchLabels, and a bad matchExpressions before a bad matchLabels. Within an expression, an
// unknown operator and a broken glob both come before an invalid key, as the "BAD" cases show.
TEST(LabelSelector, Messages) {
  // Of the unknown fields zeta and alpha, alpha is named although it is written second. A key of
  // the wrong type gets the same message as a missing one. Gt and Lt refuse a fraction, a lone
  // minus, an empty text and a leading plus. Outside text is quoted with escapes, so the one
  // backslash of the glob appears doubled in the message.
  const std::pair<SpecValue, const char*> cases[] = {
      {text("x"), "selector must be a table"},
      {table({{"alpha", SpecValue(true)}, {"matchLabels", text("bad")}}), "unknown selector field \"alpha\""},
      {table({{"matchExpressions", text("x")}, {"matchLabels", text("x")}}), "matchExpressions must be an array"},
      {table({{"matchLabels", list({})}}), "matchLabels must be a table"},
      {table({{"matchLabels", table({{"A", text("x")}})}}), "invalid label key \"A\""},
      {table({{"matchLabels", table({{"a", SpecValue(1.0)}})}}), "matchLabels.a must be a string"},
      {exprs({text("x")}), "expression must be a table"},
      {exprs({table({{"zeta", text("")}, {"alpha", text("")}})}), "unknown expression field \"alpha\""},
      {exprs({table({{"operator", text("In")}})}), "expression needs key"},
      {exprs({table({{"key", SpecValue(std::uint64_t{1})}, {"operator", text("In")}})}), "expression needs key"},
      {exprs({table({{"key", text("a")}})}), "expression needs operator"},
      {exprs({expr(text("a"), "In", text("x"))}), "values must be an array"},
      {exprs({expr(text("a"), "In", list({SpecValue(false)}))}), "values must be strings"},
      {exprs({expr(text("a"), "exists")}), "unknown operator \"exists\""},
      {exprs({expr(text("BAD"), "Near")}), "unknown operator \"Near\""},
      {exprs({expr(text("a"), "NotIn", list({}))}), "operator NotIn needs at least one value"},
      {exprs({expr(text("a"), "Glob")}), "operator Glob needs at least one value"},
      {exprs({expr(text("a"), "DoesNotExist", list({text("")}))}), "operator DoesNotExist takes no values"},
      {exprs({expr(text("a"), "Gt", list({text("1.5")}))}), "operator Gt needs exactly one integer value"},
      {exprs({expr(text("a"), "Gt", list({text("-")}))}), "operator Gt needs exactly one integer value"},
      {exprs({expr(text("a"), "Lt", list({text("")}))}), "operator Lt needs exactly one integer value"},
      {exprs({expr(text("a"), "Lt", list({text("+1")}))}), "operator Lt needs exactly one integer value"},
      {exprs({expr(text("BAD"), "Glob", list({text("ok"), text("a\\")}))}), "glob \"a\\\\\": trailing backslash"},
      {exprs({expr(text("-a"), "Exists")}), "invalid label key \"-a\""},
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(error_of(value), message) << message;
}

TEST(LabelSelector, ReadsAndWritesBack) {
  // Label values are not held to the key rule: an empty one and a control character both pass. An
  // integer is accepted among the values, and "-007" is valid for Lt although it has leading
  // zeros.
  SpecValue in = table({
      {"matchLabels", table({{"os", text("")}, {"k8s.io/zone", text("\x01")}})},
      {"matchExpressions", list({
                               expr(text("cores"), "Gt", list({SpecValue::integer(5)})),
                               expr(text("n"), "Lt", list({text("-007")})),
                               expr(text("m"), "Exists", list({})),
                               expr(text("h"), "NotGlob", list({text("web-*"), text("[!a-c]")})),
                           })},
  });
  auto s = parse_label_selector(in);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->match_expressions.size(), 4u);
  // Values are stored as text, so the integer 5 has become "5".
  EXPECT_EQ(s->match_expressions[0].values, std::vector<std::string>{"5"});
  // Each pattern of a glob operator is also compiled while the selector is read, one entry for
  // each value.
  EXPECT_EQ(s->match_expressions[3].globs.size(), 2u);
  SpecValue out = selector_to_value(*s);
  // Writing back differs from the input in two places: the integer 5 stays text, and the empty
  // list given to Exists is left out. The spelling of "-007" is kept.
  SpecValue want = table({
      {"matchLabels", table({{"os", text("")}, {"k8s.io/zone", text("\x01")}})},
      {"matchExpressions", list({
                               expr(text("cores"), "Gt", list({text("5")})),
                               expr(text("n"), "Lt", list({text("-007")})),
                               expr(text("m"), "Exists"),
                               expr(text("h"), "NotGlob", list({text("web-*"), text("[!a-c]")})),
                           })},
  });
  EXPECT_EQ(out, want);
  // Empty labels and expressions are not written either, so this selector comes back as an empty
  // table.
  EXPECT_EQ(selector_to_value(*parse_label_selector(table({{"matchLabels", table({})}, {"matchExpressions", list({})}}))),
            table({}));
}

TEST(LabelSelector, LabelKeyRule) {
  // A key may have up to 128 bytes, and 129 are refused below. Dots, slashes, underscores and
  // dashes are accepted inside it, but a dash at either end is not, and neither are capitals,
  // spaces or letters outside ASCII.
  for (std::string good : std::vector<std::string>{"a", "a1.b/c_d-e", std::string(128, 'k'), "9"}) EXPECT_TRUE(check_label_key(good)) << good;
  for (std::string bad : std::vector<std::string>{"", "A", "-a", "a-", "a b", std::string(129, 'k'), "caf\xc3\xa9"}) {
    auto r = check_label_key(bad);
    ASSERT_FALSE(r) << bad;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves open how the bad key itself is quoted.
    EXPECT_EQ(r.error().message().rfind("invalid label key \"", 0), 0u);
  }
}

GlobToken lit(char32_t c) { return GlobToken{GlobToken::Kind::Literal, c, {}, false}; }
// Both ends of a range belong to it, and a single character is a range from itself to itself.
GlobToken cls(std::vector<std::pair<char32_t, char32_t>> r, bool neg = false) {
  return GlobToken{GlobToken::Kind::CharClass, 0, std::move(r), neg};
}
const GlobToken kRun{GlobToken::Kind::AnyRun, 0, {}, false};
const GlobToken kAny{GlobToken::Kind::AnyChar, 0, {}, false};

TEST(LabelSelector, Globs) {
  // Neighbouring stars merge into one run. A "]" straight after "[" or "[!" is a member and does
  // not close the class, and a "-" before the closing bracket is literal. Only "!" negates; "^" is
  // an ordinary member. An escaped dash makes no range, so "[a\-z]" holds three single characters,
  // but escaped characters can be the ends of one: "\]-\]" is the range from "]" to "]". Ranges
  // are built from code points, not bytes, so the two-byte characters give 0xE0 to 0xFF.
  const std::pair<std::string, std::vector<GlobToken>> good[] = {
      {"", {}},
      {"a**?", {lit('a'), kRun, kAny}},
      {"[]]", {cls({{']', ']'}})}},
      {"[!]a]", {cls({{']', ']'}, {'a', 'a'}}, true)}},
      {"[a-]", {cls({{'a', 'a'}, {'-', '-'}})}},
      {"[^x]", {cls({{'^', '^'}, {'x', 'x'}})}},
      {"[a\\-z]", {cls({{'a', 'a'}, {'-', '-'}, {'z', 'z'}})}},
      {"[a-a\\]-\\]]", {cls({{'a', 'a'}, {']', ']'}})}},
      {"\\*]-!", {lit('*'), lit(']'), lit('-'), lit('!')}},
      {"[\xc3\xa0-\xc3\xbf]", {cls({{0xE0, 0xFF}})}},
  };
  for (const auto& [pattern, tokens] : good) {
    auto g = glob_to_pattern(pattern);
    ASSERT_TRUE(g) << pattern << ": " << g.error().message();
    // The pattern is kept as written, with both stars, although the tokens hold a single run.
    EXPECT_EQ(g->pattern, pattern);
    EXPECT_EQ(g->tokens, tokens) << pattern;
  }
  // A backslash at the very end is reported as such even inside an open class, before the missing
  // bracket. A reversed range names both ends as characters: "z" is above "a", so "z-a" is refused
  // and not taken as empty.
  const std::pair<const char*, const char*> bad[] = {
      {"a\\", "trailing backslash"}, {"[a\\", "trailing backslash"}, {"[a-\\", "trailing backslash"},
      {"[", "unterminated ["},      {"[!", "unterminated ["},       {"[ab", "unterminated ["},
      {"[z-a]", "reversed range z-a"}, {"[\xc3\xbf-\xc3\xa0]", "reversed range \xc3\xbf-\xc3\xa0"},
  };
  for (const auto& [pattern, message] : bad) {
    auto g = glob_to_pattern(pattern);
    ASSERT_FALSE(g) << pattern;
    EXPECT_EQ(g.error().message(), message) << pattern;
  }
}

TEST(SpecKinds, TextsAndLookup) {
  EXPECT_EQ(spec_kind_text(SpecKind::ApprovalPolicy), "ApprovalPolicy");
  EXPECT_EQ(*spec_kind_from_name("Targets"), SpecKind::Targets);
  // The lookups return an error that quotes the name they were given, not a default kind.
  EXPECT_EQ(spec_kind_from_name("journey").error().message(), "unknown SpecKind \"journey\"");
  EXPECT_EQ(*agent_kind_from_name("elastic-agent"), AgentKind::ElasticAgent);
  EXPECT_EQ(agent_kind_from_name("Vector").error().message(), "unknown AgentKind \"Vector\"");
  // The empty path stands for the root and still needs a visible text, hence the single dot.
  EXPECT_EQ(show_path({}), ".");
  // A dot goes before a name unless it comes first, while an index is attached in brackets without
  // a dot.
  EXPECT_EQ(show_path({PathSegment::key("stages"), PathSegment::at(1), PathSegment::key("bakeTime")}),
            "stages[1].bakeTime");
  // A variant is joined like a key, and a segment without a name shows as "?", so the path keeps
  // its depth.
  EXPECT_EQ(show_path({PathSegment::at(0), PathSegment::variant("v"), PathSegment::nameless()}), "[0].v.?");
}

}  // namespace
}  // namespace ql_core
