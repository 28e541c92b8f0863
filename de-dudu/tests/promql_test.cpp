// PromQL acceptance: expressions of the documented grammar pass; each parse-time check
// refuses with one line that holds the position.
#include "de_dudu/promql.h"

#include <gtest/gtest.h>

#include <string>

#include "ql_core/text.h"

namespace de_dudu {
namespace {

// Runs check_promql over expressions it must accept, which yield no value, and over ones it must
// refuse, which yield a single line starting with "line:column: ". The two tables often hold
// neighbouring cases, so that a rule is fixed from both sides. A last test uses very deep input to
// show that the checker stops at a nesting bound, while long flat input still passes. times
// repeats a piece of text to build nested patterns.
std::string times(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Acceptance depends on syntax, argument types and value ranges alone; metric names such as B or a
// need not exist anywhere.
TEST(Promql, AcceptsTheDocumentedLanguage) {
  // Several entries sit right beside a refused one. A matcher of ".+" cannot match an empty label
  // and may stand alone, while ".*" may not. 0x7fffffffffffffff is the largest signed 64-bit
  // value, and one more is refused. 1e-400 is too small for a double and still passes, but 1e309
  // is out of range. In "topk offset 5m" the word topk is a metric name, because no parenthesis
  // follows it.
  const char* valid[] = {
      // selectors and matchers
      "up",
      "http_requests_total{job=\"api\", code!=\"500\", path=~\"/a.*\", method!~\"GET|HEAD\"}",
      "{__name__=\"up\"}",
      "{__name__=~\"job:.*\"}",
      // keywords that can name a metric where no other meaning fits
      "sum",
      "sum{job=\"a\"}[5m]",
      "min + count",
      "topk offset 5m",
      "rate(count_values[5m])",
      "by",
      "and and or",
      "offset",
      "sum(sum) by (by)",
      "without or unless",
      "up{}",
      "up{job=\"a\",}",
      "job:request_rate:5m",
      ":colon_first",
      "{job=~\".+\"}",
      "{job!=\"\"}",
      "up{on=\"x\", by=\"y\", offset=\"z\"}",
      // ranges, offset and @
      "rate(http_requests_total[5m])",
      "up[1h30m]",
      "up[1y2w3d4h5m6s7ms]",
      "up offset 5m",
      "up offset -5m",
      "up[5m] offset 1w",
      "up @ 1609746000",
      "up @ -1.5",
      "up @ start()",
      "up[5m] @ end() offset 1m",
      "up offset 1m @ 100",
      // subqueries
      "max_over_time(rate(x[5m])[30m:1m])",
      "max_over_time(timestamp(up)[5m:])",
      "rate(x[5m])[30m:] offset 1m",
      "(up)[5m:]",
      "min_over_time(rate(x[5m])[1h:5m])[2h:]",
      // aggregations
      "sum(up)",
      "sum by (job) (up)",
      "sum(up) by (job)",
      "sum without (instance, ) (up)",
      "max by () (up)",
      "topk(5, up)",
      "bottomk by (job) (2, up)",
      "quantile(0.9, up)",
      "count_values(\"version\", build_info)",
      "SUM(up) BY (job)",
      "group(up)",
      "stddev(up) + stdvar(up)",
      // operators, precedence, matching
      "1 + 2 * 3 ^ 4 ^ 5",
      "-up",
      "-2 ^ 2",
      "+1",
      "up > bool 1",
      "1 == bool 1",
      "up > 1",
      "a and b or c unless d",
      "a AND on (job) b",
      "a / on (job) group_left (instance) b",
      "a * ignoring (x) group_right b",
      "a + on () b",
      "a % b",
      "a atan2 b",
      "a - - b",
      "up != bool on(job) up",
      // functions and argument types
      "time()",
      "pi()",
      "vector(1)",
      "scalar(up) * 2",
      "round(up)",
      "round(up, 0.5)",
      "day_of_month()",
      "hour(up)",
      "clamp(up, 0, 1)",
      "histogram_quantile(0.9, sum by (le) (rate(h_bucket[5m])))",
      "label_replace(up, \"a\", \"$1\", \"b\", \"(.*)\")",
      "label_join(up, \"a\", \",\", \"b\", \"c\", \"d\")",
      "holt_winters(up[5m], 0.5, 0.5)",
      "quantile_over_time(0.5, up[5m])",
      "absent_over_time(up[5m])",
      "rate(up[5m],)",
      // numbers
      "0x1F",
      "0x7fffffffffffffff",
      "1e308",
      "1e-400",
      "up @ 9e18",
      "up @ -9e18",
      "1e3",
      "1.5E-3",
      ".5",
      "5.",
      "Inf",
      "-inf",
      "NaN",
      // strings
      "\"a\\\"b\\n\\u00e9\\x41\\101\"",
      "'single \\' quoted'",
      "`raw \\ string\nwith a line`",
      "\"\xc3\xa9t\xc3\xa9 \\xff\"",
      // comments and line breaks
      "sum(\n  rate(x[5m]) # per second\n)\n# done",
      // the rendered forms of alert rules
      "max by (host, U) (max_over_time(quenlore_use_applied{template=\"t\",template_version=\"v\"}[5m]))"
      "\nunless on (host, U) max_over_time(B[5m])",
      "(up > 1)\n* on (host) group_left ()\nmax by (host) (max_over_time(quenlore_use_applied{template=\"t\","
      "template_version=\"v\"}[5m]))",
      "(max by (host, region) (max_over_time(quenlore_use_applied{template=\"t\",template_version=\"v\"}[5m]))\n"
      "and on (host, region) topk by (host) (1, max by (host, region) (max_over_time(timestamp("
      "quenlore_use_applied{template=\"t\",template_version=\"v\"})[5m:]))))",
  };
  // EXPECT lets the loop try the remaining expressions after a failure, and the comparison prints
  // the message the checker gave.
  for (const char* text : valid) EXPECT_EQ(check_promql(text), std::nullopt) << text;
  // Deep but within the query engine's bound: 998 groups and the literal, wrapped, are 1000
  // levels; non-capturing groups and flags add none.
  const std::string deep = std::string(998, '(') + "a" + std::string(998, ')');
  // With one group more the pattern has 1001 levels, which the refusal table holds, so the bound
  // is fixed from both sides.
  EXPECT_EQ(check_promql("up{a=~\"" + deep + "\"}"), std::nullopt);
  std::string plain;
  // 1500 is well above the bound of 1000, so a counter that took each parenthesis for a level
  // would refuse this pattern.
  for (int i = 0; i < 1500; ++i) plain += "(?:";
  // The inline flag (?i) stands innermost, where the count would be at its highest if these groups
  // added to it.
  plain += "(?i)a" + std::string(1500, ')');
  EXPECT_EQ(check_promql("up{a=~\"" + plain + "\"}"), std::nullopt);
}

// Syntax faults point at the unexpected token: in "up up" that is the second word, 1:4. Type
// faults point at the part whose rule is broken, such as the operator in "1 > 2" (1:3), the
// argument in "sum(up[5m])" (1:5) or the whole call in "sum(1, up)" (1:1). Lines are counted too:
// the stray "!" on the second line is 2:3.
TEST(Promql, RefusesWithThePosition) {
  // Long tokens are cut to 40 characters and followed by an ellipsis: a 1 with 309 zeros is shown
  // as the 1 and 39 zeros. Patterns pass through two layers of escapes: four backslashes before C
  // here are two in the PromQL text and one in the regular expression, while the message quotes
  // the PromQL literal as written. Duration units must descend without repeats, so 1h30m is valid
  // but 30m1h and 1h1h are not. A duration of zero is refused in ranges, subquery steps and
  // offsets alike.
  const std::pair<std::string, std::string> invalid[] = {
      {"", "1:1: unexpected end of input"},
      {"up up", "1:4: unexpected \"up\""},
      {"sum(", "1:5: unexpected end of input"},
      {"(up", "1:4: unexpected end of input in parenthesized expression, expected \")\""},
      {"up{job=\"a\"", "1:11: unexpected end of input in label matching, expected \",\" or \"}\""},
      {"up{job=~\"(\"}", "1:9: invalid regular expression \"\\\"(\\\"\": missing )"},
      // Beyond RE2: what the query engine's regular expressions refuse.
      {"foo{a=~\"\\\\C\"}", "1:8: invalid regular expression \"\\\"\\\\\\\\C\\\"\": invalid escape sequence: `\\C`"},
      {"foo{a!~\"x[\\\\C]\"}", "1:8: invalid regular expression \"\\\"x[\\\\\\\\C]\\\"\": invalid escape sequence: `\\C`"},
      // 999 groups around a literal, wrapped, are 1001 levels; so are 600 repeated groups.
      {"up{a=~\"" + std::string(999, '(') + "a" + std::string(999, ')') + "\"}",
       "1:7: invalid regular expression " + ql_core::quoted("\"" + std::string(39, '(')) + "\u2026: expression nests too deeply"},
      {"up{a=~\"" + std::string(600, '(') + "a" + times(")*", 600) + "\"}",
       "1:7: invalid regular expression " + ql_core::quoted("\"" + std::string(39, '(')) + "\u2026: expression nests too deeply"},
      {"{}", "1:1: vector selector must contain at least one non-empty matcher"},
      {"{job=\"\"}", "1:1: vector selector must contain at least one non-empty matcher"},
      {"{job=~\".*\"}", "1:1: vector selector must contain at least one non-empty matcher"},
      {"{job!~\".+\"}", "1:1: vector selector must contain at least one non-empty matcher"},
      {"up{__name__=\"x\"}", "1:1: metric name must not be set twice: \"up\" or \"x\""},
      {"up{job:x=\"a\"}", "1:4: unexpected \"job:x\" in label matching, expected label"},
      {"up{job==\"a\"}", "1:7: unexpected \"==\" in label matching, expected label matching operator"},
      {"up{job=a}", "1:8: unexpected \"a\" in label matching, expected string"},
      // ranges, durations, modifiers
      {"rate(up[1.5h])", "1:9: bad number or duration syntax \"1.5h\""},
      {"up[30m1h]", "1:4: not a valid duration: \"30m1h\""},
      {"up[1us]", "1:4: not a valid duration: \"1us\""},
      {"up[1h1h]", "1:4: not a valid duration: \"1h1h\""},
      {"up[90]", "1:4: unexpected \"90\" in range, expected duration"},
      {"up + 5m", "1:6: unexpected \"5m\""},
      {"(up)[5m]", "1:5: ranges only allowed for vector selectors"},
      {"up[5m][5m]", "1:7: ranges only allowed for vector selectors"},
      {"up[5m][10m:]", "1:7: subquery is only allowed on instant vector, got range vector"},
      {"up offset 5m [5m]", "1:14: no offset modifiers allowed before range"},
      {"up offset 5m offset 1m", "1:14: offset may not be set multiple times"},
      {"up @ 1 @ 2", "1:8: @ <timestamp> may not be set multiple times"},
      {"sum(up) offset 5m", "1:9: offset modifier must be preceded by an instant vector selector or range vector "
                            "selector or a subquery"},
      {"1 @ 5", "1:3: @ modifier must be preceded by an instant vector selector or range vector selector or a subquery"},
      {"up @ Inf", "1:6: timestamp out of bounds for @ modifier"},
      {"up @ now()", "1:6: unexpected \"now\" in @ modifier, expected number, start() or end()"},
      {"up[5m:1m:]", "1:9: unexpected \":\" in subquery, expected \"]\""},
      {"up[0m]", "1:4: duration must be greater than 0"},
      {"up[0s:]", "1:4: duration must be greater than 0"},
      {"up[5m:0s]", "1:7: duration must be greater than 0"},
      {"up offset 0s", "1:11: duration must be greater than 0"},
      {"up offset -0h0m", "1:12: duration must be greater than 0"},
      {"up @ 1e19", "1:6: timestamp out of bounds for @ modifier"},
      {"up @ -9223372036854775808", "1:7: timestamp out of bounds for @ modifier"},
      // operators
      {"1 > 2", "1:3: comparisons between scalars must use BOOL modifier"},
      {"up + bool up", "1:4: bool modifier can only be used on comparison operators"},
      {"1 and up", "1:3: set operator \"and\" not allowed in binary scalar expression"},
      {"a or on (x) group_left b", "1:3: no grouping allowed for \"or\" operation"},
      {"1 + on (x) up", "1:5: vector matching only allowed between instant vectors"},
      {"a + on (x) group_left (x) b", "1:5: label \"x\" must not occur in ON and GROUP clause at once"},
      {"a + group_left b", "1:5: unexpected \"group_left\""},
      {"up[5m] + 1", "1:8: binary expression must contain only scalar and instant vector types"},
      {"\"a\" + 1", "1:5: binary expression must contain only scalar and instant vector types"},
      {"-up[5m]", "1:1: unary expression only allowed on expressions of type scalar or instant vector, got range vector"},
      // functions and aggregations
      {"foo(up)", "1:1: unknown function with name \"foo\""},
      {"rate(up)", "1:6: expected type range vector in call to function \"rate\", got instant vector"},
      {"time(up)", "1:1: expected 0 argument(s) in call to \"time\", got 1"},
      {"round()", "1:1: expected at least 1 argument(s) in call to \"round\", got 0"},
      {"round(up, 1, 2)", "1:1: expected at most 2 argument(s) in call to \"round\", got 3"},
      {"label_join(up, \"a\")", "1:1: expected at least 3 argument(s) in call to \"label_join\", got 2"},
      {"label_join(up, \"a\", \",\", 1)", "1:26: expected type string in call to function \"label_join\", got scalar"},
      {"sum()", "1:1: no arguments for aggregate expression provided"},
      {"topk(up)", "1:1: wrong number of arguments for aggregate expression provided, expected 2, got 1"},
      {"sum(1, up)", "1:1: wrong number of arguments for aggregate expression provided, expected 1, got 2"},
      {"sum(up[5m])", "1:5: expected type instant vector in aggregation expression, got range vector"},
      {"topk(\"5\", up)", "1:6: expected type scalar in aggregation parameter, got string"},
      {"count_values(1, up)", "1:14: expected type string in aggregation parameter, got scalar"},
      {"sum by (a) (up) by (b)", "1:17: unexpected \"by\""},
      {"sum by", "1:7: unexpected end of input in grouping, expected \"(\""},
      {"bool", "1:1: unexpected \"bool\""},
      {"a + on", "1:7: unexpected end of input in grouping, expected \"(\""},
      {"by(up)", "1:3: unexpected \"(\""},
      // numbers and strings
      {"1_000", "1:1: bad number or duration syntax \"1_000\""},
      {"0x", "1:1: unexpected \"0x\""},
      {"1e309", "1:1: number out of range: \"1e309\""},
      {"-1e309", "1:2: number out of range: \"1e309\""},
      {"1" + std::string(309, '0'), "1:1: number out of range: \"1" + std::string(39, '0') + "\"…"},
      {"0x10000000000000000", "1:1: number out of range: \"0x10000000000000000\""},
      {"0x8000000000000000", "1:1: number out of range: \"0x8000000000000000\""},
      {"up{a=\"\xff\"}", "1:7: invalid UTF-8 rune in string"},
      {"`a\xc3`", "1:3: invalid UTF-8 rune in string"},
      {"\"abc", "1:1: unterminated quoted string"},
      {"\"a\nb\"", "1:1: unterminated quoted string"},
      {"'a\\\"'", "1:3: invalid escape sequence in string"},
      {"\"\\q\"", "1:2: invalid escape sequence in string"},
      {"\"\\ud800\"", "1:2: invalid escape sequence in string"},
      {"`abc", "1:1: unterminated raw string"},
      {"up{job=\"a\"}\n  ! 1", "2:3: unexpected character \"!\""},
      {"up $ 1", "1:4: unexpected character \"$\""},
      {"up \xc3\xa9", "1:4: unexpected character \"\xc3\xa9\""},
  };
  // The rows are std::string pairs because some of them are assembled from repeated pieces at run
  // time.
  for (const auto& [text, message] : invalid) {
    auto got = check_promql(text);
    // Accepted text has no message, and dereferencing the empty result below would be undefined,
    // so the test stops here and names the expression.
    ASSERT_TRUE(got) << text;
    // The full text is compared, so a change of wording, position or quoting in the checker has to
    // be repeated in the table.
    EXPECT_EQ(*got, message) << text;
    // The message stays on one line even where the input itself contains a line break, as in the
    // unterminated string with a newline in it.
    EXPECT_EQ(got->find('\n'), std::string::npos);
  }
}

// Nesting has to be cut off while parsing. A checker that recursed once per level would exhaust
// the stack on these inputs and end the program instead of returning an error.
TEST(Promql, DeepNestingIsRefusedNotFollowed) {
  // 262144 levels, about two thousand times the bound of 128 that the message names.
  const std::size_t n = 256 * 1024;
  std::string powers = "1";
  // The power operator groups to the right, 1^(1^(1^...)), so each further operator adds a level
  // although no parenthesis is written.
  for (int i = 0; i < 100000; ++i) powers += "^1";
  // Three separate ways to nest: parentheses, repeated unary minus and chained powers. The bound
  // has to hold for each of them, since they follow different rules of the grammar.
  for (const std::string& text : {std::string(n, '(') + "1" + std::string(n, ')'), std::string(n, '-') + "1", powers}) {
    auto got = check_promql(text);
    ASSERT_TRUE(got);
    // Only the phrase is looked for, leaving the position open, because the place where the bound
    // is reached differs between the three inputs.
    EXPECT_NE(got->find("expression nested deeper than 128 levels"), std::string::npos) << *got;
  }
  // Long expressions that are not deep are fine.
  std::string sums = "1";
  // Addition groups to the left, so a long sum is a flat chain. The 100000 additions must not be
  // counted as levels, or long generated expressions would be refused.
  for (int i = 0; i < 100000; ++i) sums += "+1";
  EXPECT_EQ(check_promql(sums), std::nullopt);
  // 100 pairs of parentheses stay below the bound of 128, which shows that moderate nesting still
  // passes.
  EXPECT_EQ(check_promql(std::string(100, '(') + "1" + std::string(100, ')')), std::nullopt);
}

}  // namespace
}  // namespace de_dudu
