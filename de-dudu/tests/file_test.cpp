// Instance keys, merge key paths, and the small pieces of alert rule rendering.
#include "de_dudu/file.h"

#include <gtest/gtest.h>

#include "de_dudu/objects.h"
#include "de_dudu/parse.h"
#include "de_dudu/promql.h"
#include "de_dudu/rules.h"

namespace de_dudu {
namespace {

using ql_core::AgentKind;
using ql_core::SpecValue;

// Checks the parsers for key paths, instance keys, instances tables and semver text, and the
// rendering of alert rules into PromQL. Most tests walk a table of inputs against exact expected
// results or error messages, so rewording a message means changing its row here. TOML text reaches
// the instance parser through one helper, and two others build the template and alert given to the
// renderer. Some output is fed back through a parser, which shows it can be read as well as
// compared. The tests share these helpers but no state.
TEST(SplitKeyPath, SegmentsAndFaults) {
  // Inside quotes a backslash makes the next character literal, so `\n` yields the letter n and
  // not a newline. In a segment that does not start with a quote, quotes and backslashes are
  // ordinary characters. A quoted `""` is one empty segment, whereas a bare empty segment is an
  // error in the table below.
  const std::pair<std::string, KeyPath> good[] = {
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"\"a.b\".c", {"a.b", "c"}},
      {"\"\"", {""}},
      {"\"a\\\"b\\n\"", {"a\"bn"}},
      {"a\"b.c\\d", {"a\"b", "c\\d"}},
      {"\"x\"", {"x"}},
  };
  for (const auto& [text, path] : good) {
    auto got = split_key_path(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, path) << text;
  }
  // Two spellings of the same segments are one path.
  EXPECT_EQ(*split_key_path("\"a\".b"), *split_key_path("a.b"));
  // After a closing quote only a dot or the end may follow. Text that ends right after a backslash
  // reports the dangling escape instead of the unterminated quote.
  const std::pair<std::string, std::string> bad[] = {
      {"", "empty segment in \"\""},
      {"a..b", "empty segment in \"a..b\""},
      {".a", "empty segment in \".a\""},
      {"a.", "empty segment in \"a.\""},
      {"\"a\"x", "unexpected 'x' after quoted segment in \"\\\"a\\\"x\""},
      {"\"a", "unterminated quote in \"\\\"a\""},
      {"\"a\\", "dangling escape"},
  };
  for (const auto& [text, message] : bad) {
    auto got = split_key_path(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
  // Letters, digits, hyphen and underscore stay bare. A dot inside a segment, an empty segment and
  // non-ASCII bytes force quotes.
  EXPECT_EQ(key_path_text({"a.b", "c", "", "x-y_1", "caf\xc3\xa9"}), "\"a.b\".c.\"\".x-y_1.\"caf\xc3\xa9\"");
  // Every segment reads back as it was, controls and combining marks included.
  for (const KeyPath& path : {KeyPath{"a\tb", "q\"\\"}, KeyPath{"e\xcc\x81", "\n"}, KeyPath{"x\x1b"}}) {
    // Because the splitter reads `\n` as n, a newline written as that escape would come back as a
    // different segment and fail here.
    auto again = split_key_path(key_path_text(path));
    ASSERT_TRUE(again) << key_path_text(path);
    EXPECT_EQ(*again, path);
  }
}

// The sections allowed, and the shape of the rest of the key, depend on the agent kind: the same
// `settings.agent` passes the prefix rule for Telegraf and is refused for Vector and Logstash.
TEST(CheckInstanceKey, BySectionOfEachAgentKind) {
  struct Case {
    AgentKind kind;
    const char* key;
    const char* message;  // null: passes
  };
  // A hyphen is accepted in a Telegraf name (`main-1`) but not in its plugin part (`cpu-x`).
  // Elastic Agent takes exactly one id after `inputs`, and that id may hold a hyphen. For
  // QuenloreAgent the list of sections in the message is empty, so the text ends after "one of ".
  const Case cases[] = {
      {AgentKind::Vector, "settings.global", nullptr},
      {AgentKind::Vector, "settings.global.x_1", nullptr},
      {AgentKind::Vector, "settings.agent", "instance key \"settings.agent\": settings keys are settings.global[.<part>]"},
      {AgentKind::Telegraf, "settings.agent.a.b", nullptr},
      {AgentKind::Telegraf, "settings.agent.A", "instance key \"settings.agent.A\": settings keys are settings.agent[.<part>]"},
      {AgentKind::Telegraf, "settings", "instance key \"settings\": settings keys are settings.agent[.<part>]"},
      {AgentKind::Telegraf, "inputs.cpu", nullptr},
      {AgentKind::Telegraf, "outputs.influxdb_v2.main-1", nullptr},
      {AgentKind::Telegraf, "inputs.cpu-x", "instance key \"inputs.cpu-x\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "inputs.cpu.a.b", "instance key \"inputs.cpu.a.b\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "inputs", "instance key \"inputs\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "sources.file",
       "instance key \"sources.file\": section must be one of inputs, outputs, processors, aggregators, secretstores, settings"},
      {AgentKind::QuenloreAgent, "inputs.cpu", "instance key \"inputs.cpu\": section must be one of "},
      {AgentKind::ElasticAgent, "inputs.my-input", nullptr},
      {AgentKind::ElasticAgent, "inputs", "instance key \"inputs\": elastic-agent inputs are inputs.<id>"},
      {AgentKind::ElasticAgent, "inputs.a.b", "instance key \"inputs.a.b\": elastic-agent inputs are inputs.<id>"},
      {AgentKind::Logstash, "filter.grok.main", nullptr},
      {AgentKind::Logstash, "settings.agent", "instance key \"settings.agent\": section must be one of input, filter, output"},
      {AgentKind::Vector, "enrichment_tables.geo", nullptr},
  };
  for (const auto& c : cases) {
    auto got = check_instance_key(c.kind, c.key);
    if (!c.message) {
      EXPECT_TRUE(got) << c.key << ": " << (got ? "" : got.error().message());
    } else {
      // ASSERT leaves the whole test, so the remaining cases do not run after a key that passes
      // unexpectedly. It has to stop here because the next line reads the error.
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// The `instances` value of a [spec] table written in TOML.
ql_core::Result<Instances> instances_of(const std::string& toml) {
  auto v = parse_spec_text(toml);
  // ASSERT macros expand to a plain `return`, which cannot compile in a function that returns a
  // value, hence EXPECT. Callers must pass TOML that parses and has a top-level `spec` table.
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  // This reference points into `v`, so `v` has to stay alive until parse_instances has returned.
  const auto& spec = *v->as_table()->at("spec").as_table();
  auto it = spec.find("instances");
  // A spec without `instances` is passed on as a null pointer, which gives an empty result and not
  // an error.
  return parse_instances(it == spec.end() ? nullptr : &it->second);
}

TEST(Instances, ReadingAndWriteBack) {
  auto read = instances_of(
      "[spec.instances.\"inputs.cpu\"]\noptions = { percpu = true }\nnotes = \"n\"\n"
      "[spec.instances.\"inputs.mem\"]\nensure = \"absent\"\nraw = \"r\"\n"
      "merge = { '\"a.b\".c' = \"append\", 'a.b.c' = \"append\", '\"x\".y' = \"append\", 'x.y' = \"append\" }\n");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at("inputs.cpu").ensure, Ensure::Present);
  // Of the four entries, `"a.b".c` has two segments and `a.b.c` has three, so they stay apart;
  // only the two spellings of x.y collapse, leaving 4 - 1 = 3.
  EXPECT_EQ(read->at("inputs.mem").merge.size(), 3u);  // x.y spelled twice is one path
  // Writing back leaves out what equals the default: inputs.cpu gets no `ensure` because it is
  // present, while the absent inputs.mem keeps it. Merge paths come out in their shortest
  // spelling, so `"x".y` returns as `x.y`.
  EXPECT_EQ(instances_to_value(*read),
            SpecValue(ql_core::SpecTable{
                {"inputs.cpu", SpecValue(ql_core::SpecTable{{"options", SpecValue(ql_core::SpecTable{{"percpu", SpecValue(true)}})},
                                                            {"notes", SpecValue("n")}})},
                {"inputs.mem", SpecValue(ql_core::SpecTable{
                                   {"ensure", SpecValue("absent")},
                                   {"raw", SpecValue("r")},
                                   {"merge", SpecValue(ql_core::SpecTable{{"\"a.b\".c", SpecValue("append")},
                                                                          {"a.b.c", SpecValue("append")},
                                                                          {"x.y", SpecValue("append")}})}})}}));
  EXPECT_TRUE(instances_of("[spec]\n")->empty());

  // In TOML an unquoted `[spec.instances.inputs.cpu]` is a table `cpu` nested in `inputs`, so
  // `cpu` shows up as an unknown field and the message suggests the quoted key. With `extra`
  // inside, the suggestion grows to `inputs.cpu.extra`. The key `a` has no section, yet these rows
  // report the fault in its field: parse_instances does not apply the section rules of
  // check_instance_key first.
  const std::pair<std::string, std::string> bad[] = {
      {"[spec.instances.inputs.cpu]\nensure = \"present\"\n",
       "instances.\"inputs\": unknown field \"cpu\"; instance keys are one quoted key: [spec.instances.\"inputs.cpu\"]"},
      {"[spec.instances.inputs.cpu]\nensure = \"present\"\nextra = 1\n",
       "instances.\"inputs\": unknown field \"cpu\"; instance keys are one quoted key: [spec.instances.\"inputs.cpu.extra\"]"},
      {"[spec.instances.\"inputs.cpu\"]\nx = { y = 1 }\n", "instances.\"inputs.cpu\": unknown field \"x\""},
      {"[spec]\ninstances = { a = 1 }\n", "instances.\"a\": expected a table"},
      {"[spec]\ninstances = 1\n", "instances must be a table"},
      {"[spec.instances.a]\nensure = \"Present\"\n", "instances.\"a\".ensure must be \"present\" or \"absent\""},
      {"[spec.instances.a]\noptions = 1\n", "instances.\"a\".options must be a table"},
      {"[spec.instances.a]\nmerge = 1\n", "instances.\"a\".merge must be a table"},
      {"[spec.instances.a]\nmerge = { b = true }\n", "instances.\"a\".merge.\"b\": the only directive is append"},
      {"[spec.instances.a]\nmerge = { 'b..c' = \"append\" }\n", "instances.\"a\".merge: empty segment in \"b..c\""},
      {"[spec.instances.a]\nnotes = 1\n", "instances.\"a\".notes must be a string"},
  };
  for (const auto& [toml, message] : bad) {
    auto got = instances_of(toml);
    ASSERT_FALSE(got) << toml;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(AlertRulePieces, NamesReferencesAndStrings) {
  // Each ASCII capital becomes an underscore and its lowercase letter, except that a leading one
  // gets no underscore: CPU gives c_p_u, Limit gives limit. Non-ASCII capitals pass through
  // unchanged.
  EXPECT_EQ(marker_field_name("maxLatency"), "max_latency");
  EXPECT_EQ(marker_field_name("CPU"), "c_p_u");
  EXPECT_EQ(marker_field_name("Limit"), "limit");
  EXPECT_EQ(marker_field_name("a_1\xc3\x89"), "a_1\xc3\x89");
  EXPECT_EQ(marker_field_name(""), "");
  // References are listed in order of appearance with repeats kept, so the result has one entry
  // per occurrence and not per name.
  EXPECT_EQ(param_references("x > $param.max and y < $param.maxLow + $param.max"),
            (std::vector<std::string>{"max", "maxLow", "max"}));
  // A name ends at the first character that cannot belong to it. The hyphen ends it at once, which
  // still counts as a reference, with an empty name.
  EXPECT_EQ(param_references("$param.-1 $param."), (std::vector<std::string>{"", ""}));
  // `$param` without a dot is no reference, and a dot after the name ends it, so `.b` is left out.
  EXPECT_EQ(param_references("$param$param.a_1.b"), (std::vector<std::string>{"a_1"}));
  EXPECT_TRUE(param_references("none").empty());
  EXPECT_EQ(quote_promql_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // What it quotes reads back as a PromQL string.
  EXPECT_EQ(check_promql("up{template=" + quote_promql_string("t\"\\") + "}"), std::nullopt);
}

}  // namespace
}  // namespace de_dudu

#include "de_dudu/semver.h"

namespace de_dudu {
namespace {

TEST(Semver, FullVersions) {
  // Pre-release and build text are split at dots. Leading zeros are kept in build metadata (`007`)
  // but refused in a numeric pre-release identifier (`-01` below).
  auto v = parse_version("9.5.6-rc.1+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{9, 5, 6, {"rc", "1"}, {"build", "007"}}));
  EXPECT_TRUE(parse_version("0.0.0"));
  // The major number is 2^64 - 1, the largest that fits; one more is refused below. `0A-` may
  // start with zero because it is not purely numeric.
  EXPECT_TRUE(parse_version("18446744073709551615.0.0-0A-.x-y"));
  const std::pair<const char*, const char*> bad[] = {
      {"9.5", "unexpected end of input while parsing patch version number (expected \".\")"},
      {"", "empty string, expected a semver version"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release"},
      {"1.2.3-a..b", "empty identifier segment in pre-release"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"v1.2.3", "unexpected character \"v\" while parsing major version number"},
      {"1.2.3 ", "unexpected character \" \" while parsing version"},
      {"18446744073709551616.0.0", "value of major version number exceeds 64 bits"},
  };
  for (const auto& [text, message] : bad) {
    auto got = parse_version(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

TEST(Semver, Requirements) {
  // Requirements are looser than versions: parts may be missing, `*`, `x` and `X` are wildcards,
  // and spaces may surround operators and commas.
  for (const char* good : {"*", "1", "1.2", "1.2.3", ">=1.2.3, <2", "~1.2", "^0.3.1-beta.2", "= 1.2.*", "1.x", "1.2.X",
                           " >= 8.11 , < 9 ", "<=1.2.3+b", "x"}) {
    auto got = parse_version_req(good);
    EXPECT_TRUE(got) << good << ": " << (got ? "" : got.error().message());
  }
  // A part left out stays unset instead of becoming 0, so `1.2` can be told apart from `1.2.0`.
  auto req = parse_version_req(">=1.2, <2.0.0-rc.1");
  ASSERT_TRUE(req);
  ASSERT_EQ(req->comparators.size(), 2u);
  EXPECT_EQ(req->comparators[0].op, VersionOp::GreaterEq);
  EXPECT_EQ(req->comparators[0].patch, std::nullopt);
  EXPECT_EQ(req->comparators[1].pre, (std::vector<std::string>{"rc", "1"}));
  // A wildcard is refused directly after an operator, though `= 1.2.*` passes. For `=> 1` the `=`
  // is taken as the operator, so the error falls on `>` where the major number should start.
  const std::pair<const char*, const char*> bad[] = {
      {"", "empty string, expected a semver version requirement"},
      {"1.2,", "unexpected end of input while parsing major version number"},
      {">= *", "unexpected wildcard after operator"},
      {"1.*.3", "unexpected number after wildcard"},
      {"1.2-beta", "pre-release needs a full major.minor.patch version"},
      {"1.2.3 2", "unexpected character \"2\" while parsing version requirement (expected \",\")"},
      {"=> 1", "unexpected character \">\" while parsing major version number"},
      {"1.02", "invalid leading zero in minor version number"},
  };
  for (const auto& [text, message] : bad) {
    auto got = parse_version_req(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace de_dudu

namespace de_dudu {
namespace {

TemplateSpec template_with(std::optional<std::string> use_tag, std::vector<std::pair<std::string, std::string>> tagged = {}) {
  TemplateSpec t;
  t.use_tag = std::move(use_tag);
  for (auto& [key, tag] : tagged) t.instances[key].for_each = ForEach{"p", tag};
  // operator[] creates the entry just by being evaluated. The renderer's search for a forEach tag
  // therefore has to cope with an instance that has none.
  t.instances["inputs.cpu"];  // an instance without forEach
  return t;
}

// The default window `W` is not a PromQL duration. That is enough for comparing text, since
// rendering does not check the window; tests that parse the result pass a real one.
Alert alert_of(std::optional<std::string> expr, std::optional<std::string> absent, std::string window = "W") {
  Alert a;
  a.expr = std::move(expr);
  a.absent = std::move(absent);
  a.window = std::move(window);
  a.for_duration = "1m";
  return a;
}

TEST(RenderAlertRule, WorkedExampleAndItsForms) {
  const TemplateSpec t = template_with("U");
  const std::string applied = "max by (host, U) (max_over_time(quenlore_use_applied{template=\"t\",template_version=\"v\"}[W]))";
  // With `absent`, the rule yields the groups where the template is applied, minus those that have
  // the series B.
  EXPECT_EQ(*render_alert_rule("t", "v", t, alert_of(std::nullopt, "B"), {}),
            applied + "\nunless on (host, U) max_over_time(B[W])");
  // The expression is trimmed and put in parentheses, so that the `*` joined after it applies to
  // the whole expression and not just its last operand.
  EXPECT_EQ(*render_alert_rule("t", "v", t, alert_of(" \n X \t", std::nullopt), {}),
            "(X)\n* on (host, U) group_left ()\n" + applied);
  // The reference becomes a lookup of its own series, with maxValue turned into max_value. The
  // matching clause lands right after `>`, where PromQL expects it, so a reference must follow a
  // binary operator.
  EXPECT_EQ(*render_alert_rule("t", "v", t, alert_of("up > $param.maxValue", std::nullopt), {}),
            "(up > on (host, U) group_left () max by (host, U) (max_over_time(quenlore_use_max_value{template=\"t\","
            "template_version=\"v\"}[W])))\n* on (host, U) group_left ()\n" + applied);
  // Neither expr nor absent: the expression form with an empty expression.
  EXPECT_EQ(*render_alert_rule("t", "v", t, alert_of(std::nullopt, std::nullopt), {}),
            "()\n* on (host, U) group_left ()\n" + applied);
}

TEST(RenderAlertRule, LabelsNamesWindowsAndReferences) {
  // Group labels: host, the use tag, then the forEach tag of the first tagged instance in key order.
  const TemplateSpec tagged = template_with("U", {{"inputs.z", "zt"}, {"inputs.a", "at"}});
  const std::string m = "{template=\"t\",template_version=\"v\"}";
  // Of the carried labels, host and at are already group labels, so only region is added. One
  // group could then have series for several regions, so topk keeps the one with the newest
  // timestamp in the window. The final `unless` matches on group labels alone.
  EXPECT_EQ(*render_alert_rule("t", "v", tagged, alert_of(std::nullopt, "B", "5m"), {"host", "region", "at"}),
            "(max by (host, U, at, region) (max_over_time(quenlore_use_applied" + m + "[5m]))\n"
            "and on (host, U, at, region) topk by (host, U, at) (1, max by (host, U, at, region) "
            "(max_over_time(timestamp(quenlore_use_applied" + m + ")[5m:]))))\nunless on (host, U, at) max_over_time(B[5m])");
  const TemplateSpec plain = template_with(std::nullopt);
  // Carried labels that are group labels keep the short form.
  EXPECT_EQ(*render_alert_rule("t", "v", plain, alert_of("x", std::nullopt, "5m"), {"host"}),
            "(x)\n* on (host) group_left ()\nmax by (host) (max_over_time(quenlore_use_applied" + m + "[5m]))");
  // 42 is the length of the expected prefix, 4 + 38 characters, and must change with it. Carried
  // labels go inside group_left, which copies them onto the result.
  EXPECT_EQ(render_alert_rule("t", "v", plain, alert_of("x", std::nullopt, "5m"), {"region", "zone"})->substr(0, 42),
            "(x)\n* on (host) group_left (region, zone)\n");
  // Escaped names; $window stays as written in `absent`.
  EXPECT_EQ(*render_alert_rule("a\"b\\", "v", plain, alert_of(std::nullopt, "rate(x[$window])", "5m"), {}),
            "max by (host) (max_over_time(quenlore_use_applied{template=\"a\\\"b\\\\\",template_version=\"v\"}[5m]))\n"
            "unless on (host) max_over_time(rate(x[$window])[5m])");
  // Repeated and prefix-sharing references each land on their own occurrence; the empty name.
  auto series = [&](std::string field) {
    return "on (host) group_left () max by (host) (max_over_time(quenlore_use_" + field + m + "[5m]))";
  };
  // Replacing the text `$param.max` wherever it occurs would also hit the start of `$param.maxLow`
  // and leave a stray `Low`. The empty name at the end gives a series name that ends in an
  // underscore.
  EXPECT_EQ(*render_alert_rule("t", "v", plain, alert_of("a > $param.maxLow or b > $param.max or c > $param.max - $param.", std::nullopt, "5m"), {}),
            "(a > " + series("max_low") + " or b > " + series("max") + " or c > " + series("max") + " - " + series("") +
            ")\n* on (host) group_left ()\nmax by (host) (max_over_time(quenlore_use_applied" + m + "[5m]))");
  // A template name holding "$param." is not searched again.
  EXPECT_EQ(render_alert_rule("$param.x", "v", plain, alert_of("$param.a", std::nullopt, "5m"), {})->find("quenlore_use_x"),
            std::string::npos);
  // The rendered forms parse; a window that is not PromQL makes the rule fail to parse.
  EXPECT_EQ(check_promql(*render_alert_rule("t", "v", tagged, alert_of("rate(x[$window]) > $param.limit", std::nullopt, "5m"), {"region"})),
            std::nullopt);
  // The `absent` form with a carried label is the longest one, with topk and a subquery, so it
  // gets a parse check of its own.
  EXPECT_EQ(check_promql(*render_alert_rule("t", "v", tagged, alert_of(std::nullopt, "up", "5m"), {"region"})), std::nullopt);
  // check_promql returns an error or nothing, so EXPECT_TRUE means the rule was refused. PromQL
  // durations take whole numbers with units from largest to smallest, and have no microseconds.
  for (const char* window : {"1.5h", "30m1h", "1us"})
    EXPECT_TRUE(check_promql(*render_alert_rule("t", "v", plain, alert_of("up", std::nullopt, window), {}))) << window;
}

TEST(RenderAlertRule, NothingIsBuiltPastTheLimit) {
  // 262144 bytes times 4000 occurrences is the 1048576000 in the message. The expression itself is
  // only 28000 bytes, so a limit on the input's length would not catch this.
  const std::string window(256 * 1024, 'w');
  std::string expr;
  for (int i = 0; i < 4000; ++i) expr += "$window";  // about a gigabyte once replaced
  auto huge = render_alert_rule("t", "v", template_with(std::nullopt), alert_of(expr, std::nullopt, window), {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "the rendered rule is 1048576000 bytes, more than the limit of 4194304");
  // Here the growth comes from parameter references. Each replacement names the 204800-byte tag
  // twice, in `on` and in `max by`, so 100 references of 9 bytes grow to about 41 million bytes.
  TemplateSpec long_tag = template_with(std::string(200 * 1024, 'u'));
  std::string refs;
  for (int i = 0; i < 100; ++i) refs += "$param.a ";
  auto copies = render_alert_rule("t", "v", long_tag, alert_of(refs, std::nullopt, "5m"), {});
  ASSERT_FALSE(copies);
  // Only the end of the message is compared, so the exact size can shift with the wording of the
  // replacement.
  EXPECT_NE(copies.error().message().find("more than the limit of 4194304"), std::string::npos);
}

}  // namespace
}  // namespace de_dudu
