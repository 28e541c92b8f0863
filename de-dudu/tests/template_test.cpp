// The rules of Template, Layer and Route objects through the spec file check: every finding,
// sorted by message. Also target references and their formats.
#include "de_dudu/template.h"

#include <gtest/gtest.h>

#include <string>

#include "check_cases.h"
#include "de_dudu/check.h"
#include "de_dudu/rules.h"

namespace de_dudu {
namespace {

using check_cases::Case;
using check_cases::document;
using check_cases::run;
using check_cases::Want;

const std::string L = "layers/a.toml";
const std::string R = "routes/r.toml";
const std::string T = "templates/t.toml";

std::string tmpl(std::string_view spec) { return document("Template", "t", spec); }
// The fixed fields come first because `more` may open a table of its own, and in TOML every bare
// key after such a header belongs to that table.
std::string layer(std::string_view kind, std::string_view more) {
  return document("Layer", "a",
                  std::string("precedence = 1\nagentKind = \"") + std::string(kind) + "\"\nselector = {}\n" +
                      std::string(more));
}
std::string route(std::string_view spec) { return document("Route", "r", spec); }

Want at(std::string code, std::string message, std::string key_path) {
  return {std::move(code), std::move(message), std::move(key_path), {}};
}

// A template without instances gets a finding of its own, so cases about other rules append this
// minimal one. It has to follow the bare keys and the parameters, since its header ends the table
// before it.
const std::string kInstance = "[spec.instances.\"inputs.cpu\"]\n";

// Of two alert parameters whose names collide, the later in byte order is reported: `maxValue`
// sorts before `max_value` because `V` is below `_`, so `max_value` is the repeat. `Lim` and `lim`
// collide in the same way, which shows that letter case does not count. `Applied` has no partner
// and is refused as a reserved name.
TEST(TemplateRules, Parameters) {
  // One parameter can break several rules at once: `r` is required and has a default, and that
  // default is also a string where an integer is due, so it gets two findings. Sixty-four letters
  // match the pattern in the message and are still refused, which makes length part of the rule.
  // In the last case an integer fits a number, an empty `values` is no fault on a duration, and a
  // secret may carry keys beside `secretRef`.
  run({
      {"P1 to P7 in a telegraf template", T,
       tmpl("agentKind = \"telegraf\"\n[spec.params]\n"
            "\"1bad\" = { type = \"string\" }\n"
            "i = { type = \"integer\", default = 1.5 }\n"
            "s = { type = \"string\", values = [\"a\", \"b\"], default = \"c\" }\n"
            "r = { type = \"integer\", required = true, default = \"x\" }\n"
            "n = { type = \"number\", values = [\"a\"] }\n"
            "maxValue = { type = \"integer\", alert = true }\n"
            "max_value = { type = \"number\", alert = true }\n"
            "Applied = { type = \"integer\", alert = true }\n" +
            kInstance),
       {at("template.alert_param", "alert parameter Applied repeats or reserves a marker field", "spec.params.Applied"),
        at("template.alert_param", "alert parameter max_value repeats or reserves a marker field",
           "spec.params.max_value"),
        at("template.param_default", "default of i: expected a integer", "spec.params.i"),
        at("template.param_default", "default of r: expected a integer", "spec.params.r"),
        at("template.param_default", "default of s: \"c\" is not one of a, b", "spec.params.s"),
        at("template.param_name", "parameter name \"1bad\" must match [A-Za-z][A-Za-z0-9_]*", "spec.params.1bad"),
        at("template.param_default", "parameter r is required and has a default", "spec.params.r"),
        at("template.param_values", "values are for string parameters (n)", "spec.params.n")}},
      {"a name of 64 characters", T,
       tmpl("agentKind = \"telegraf\"\nparams." + std::string(64, 'a') + " = { type = \"list\" }\n" + kInstance),
       {at("template.param_name", "parameter name \"" + std::string(64, 'a') + "\" must match [A-Za-z][A-Za-z0-9_]*",
           "spec.params." + std::string(64, 'a'))}},
      {"an alert parameter of type string in a vector template", T,
       tmpl("agentKind = \"vector\"\nparams.lim = { type = \"string\", alert = true }\n"
            "params.Lim = { type = \"number\", alert = true }\n[spec.instances.\"sources.file.main\"]\n"),
       {at("template.alert_param", "alert parameter lim must be an integer or number", "spec.params.lim"),
        at("template.alert_param", "alert parameter lim repeats or reserves a marker field", "spec.params.lim"),
        at("template.alerts_telegraf", "alert parameters are for telegraf templates", "spec.params.Lim"),
        at("template.alerts_telegraf", "alert parameters are for telegraf templates", "spec.params.lim")}},
      {"defaults that fit", T,
       tmpl("agentKind = \"telegraf\"\n[spec.params]\n"
            "a = { type = \"number\", default = 2 }\n"
            "b = { type = \"duration\", default = \"1h30m\", values = [] }\n"
            "c = { type = \"table\", default = { x = 1 } }\n"
            "d = { type = \"secret\", default = { secretRef = \"s\", other = 1 } }\n"
            "e = { type = \"list\", default = [1, \"x\"] }\n"
            "f = { type = \"boolean\", default = false }\n" +
            kInstance),
       {}},
  });
}

// Calls the default check alone, without a file, so a duration with `values` can be tried here
// although the file check keeps `values` for string parameters.
TEST(TemplateRules, DefaultsByType) {
  struct Row {
    ParamType type;
    SpecValue value;
    std::vector<std::string> values;
    std::optional<std::string> error;
  };
  // The same table is tried for two types: with a string under `secretRef` it is a secret, and it
  // is refused as a plain table.
  ql_core::SpecTable secret{{"secretRef", SpecValue("s")}};
  ql_core::SpecTable secret_number{{"secretRef", SpecValue(std::uint64_t{1})}};
  // A duration needs the right syntax and, where values are listed, has to be one of them: `5x`
  // fails as a duration, while `5m` is well formed and fails because only `1m` and `2m` are
  // listed.
  const Row rows[] = {
      {ParamType::String, SpecValue(std::uint64_t{1}), {}, "expected a string"},
      {ParamType::Integer, SpecValue::integer(-3), {}, std::nullopt},
      {ParamType::Number, SpecValue("1"), {}, "expected a number"},
      {ParamType::Boolean, SpecValue("true"), {}, "expected a boolean"},
      {ParamType::Duration, SpecValue("5x"), {}, "expected a duration"},
      {ParamType::Duration, SpecValue("5m"), {"1m", "2m"}, "\"5m\" is not one of 1m, 2m"},
      {ParamType::Duration, SpecValue("1m"), {"1m", "2m"}, std::nullopt},
      {ParamType::List, SpecValue(ql_core::SpecTable{}), {}, "expected a list"},
      {ParamType::Table, SpecValue(secret), {}, "expected a table"},
      {ParamType::Secret, SpecValue(secret), {}, std::nullopt},
      {ParamType::Secret, SpecValue(secret_number), {}, "expected a secret"},
  };
  for (const auto& row : rows) {
    Param p;
    p.type = row.type;
    p.values = row.values;
    EXPECT_EQ(check_param_default(p, row.value), row.error) << param_type_text(row.type);
  }
}

// An instance with a refused section is looked at no further: `foo.cpu` holds `{ each = true }`
// without a forEach and gets only the key finding. References are searched for in nested tables
// and lists, so `zz` under `b.deep` is found, and its non-string format does not hide it. A table
// with both `param` and `each`, as in `inputs.d`, matches no reference form and passes as plain
// data. The tagged `inputs.b` and `inputs.c` name different pairs, which yields the finding on
// `spec.instances`; the untagged `inputs.a` takes no part in that.
TEST(TemplateRules, Instances) {
  // A reserved name is `marker` or starts with `marker-`, so `markers` passes. Among the findings
  // `marker-1` precedes `marker`, since `-` sorts below the colon that follows the shorter name.
  // In the vector case `sources.file` is a valid component target despite its own naming fault,
  // while `transforms.remap.each` is not, because it has a forEach. Adding `x = 1` to a component
  // table makes it plain data. An absent instances table and an empty one give the same finding.
  run({
      {"steps 9.1 to 9.7 and 10 in a telegraf template", T,
       tmpl("agentKind = \"telegraf\"\nuseTag = \"site\"\n"
            "params.hosts = { type = \"list\" }\nparams.port = { type = \"integer\" }\n"
            "[spec.instances.\"foo.cpu\"]\noptions = { x = { each = true } }\n"
            "[spec.instances.\"settings.agent\"]\n"
            "[spec.instances.\"inputs.ping.marker\"]\n"
            "[spec.instances.\"inputs.ping.markers\"]\n"
            "[spec.instances.\"inputs.ping.marker-1\"]\n"
            "[spec.instances.\"inputs.a\"]\nforEach = { param = \"nope\" }\n"
            "[spec.instances.\"inputs.b\"]\nforEach = { param = \"port\", tag = \"site\" }\n"
            "[spec.instances.\"inputs.c\"]\nforEach = { param = \"hosts\", tag = \"target\" }\n"
            "options = { a = { param = \"hosts\" }, b = { deep = [{ param = \"zz\", format = 1 }] }, "
            "c = [{ each = true }], d = { component = \"inputs.a\" } }\n"
            "[spec.instances.\"inputs.d\"]\n"
            "options = { x = { each = true, format = \"{}\" }, y = { tagKeys = [\"a\"] }, "
            "z = { param = \"hosts\", each = true } }\n"),
       {at("template.for_each", "every tagged forEach of a template names the same parameter and tag",
           "spec.instances"),
        at("template.unknown_param", "inputs.a: forEach names no parameter \"nope\"", "spec.instances.\"inputs.a\""),
        at("template.for_each", "inputs.b: forEach parameter port is not a list", "spec.instances.\"inputs.b\""),
        at("template.tag", "inputs.b: invalid or reserved forEach tag \"site\"", "spec.instances.\"inputs.b\""),
        at("template.reference", "inputs.c: component references are for vector and logstash templates",
           "spec.instances.\"inputs.c\""),
        at("template.reference", "inputs.c: no parameter \"zz\"", "spec.instances.\"inputs.c\""),
        at("template.reference", "inputs.d: { each = true } needs forEach", "spec.instances.\"inputs.d\""),
        at("template.reserved_name", "inputs.ping.marker-1: instance names marker and marker-\u2026 are reserved",
           "spec.instances.\"inputs.ping.marker-1\""),
        at("template.reserved_name", "inputs.ping.marker: instance names marker and marker-\u2026 are reserved",
           "spec.instances.\"inputs.ping.marker\""),
        at("spec.instance_key",
           "instance key \"foo.cpu\": section must be one of inputs, outputs, processors, aggregators, "
           "secretstores, settings",
           "spec.instances.\"foo.cpu\""),
        at("template.settings", "templates hold no settings instances", "spec.instances.\"settings.agent\"")}},
      {"names, components and tags in a vector template", T,
       tmpl("agentKind = \"vector\"\nparams.l = { type = \"list\" }\n"
            "[spec.instances.\"sources.file\"]\n"
            "[spec.instances.\"settings.global\"]\n"
            "[spec.instances.\"sinks.http.out\"]\n"
            "options = { inputs = [{ component = \"sources.file\" }, { component = \"transforms.remap.each\" }, "
            "{ component = \"nope\" }, { component = \"sources.file\", x = 1 }], t = { tagKeys = [] } }\n"
            "[spec.instances.\"transforms.remap.each\"]\nforEach = { param = \"l\", tag = \"x\" }\n"),
       {at("template.tags_telegraf", "forEach tags are for telegraf templates",
           "spec.instances.\"transforms.remap.each\""),
        at("template.vector_name",
           "settings.global: vector template instances are named (<section>.<type>.<name>), the name joins the "
           "component id",
           "spec.instances.\"settings.global\""),
        at("template.reference", "sinks.http.out: component \"nope\" is no instance of the template without forEach",
           "spec.instances.\"sinks.http.out\""),
        at("template.reference",
           "sinks.http.out: component \"transforms.remap.each\" is no instance of the template without forEach",
           "spec.instances.\"sinks.http.out\""),
        at("template.reference", "sinks.http.out: tagKeys is for telegraf templates",
           "spec.instances.\"sinks.http.out\""),
        at("template.vector_name",
           "sources.file: vector template instances are named (<section>.<type>.<name>), the name joins the "
           "component id",
           "spec.instances.\"sources.file\""),
        at("template.settings", "templates hold no settings instances", "spec.instances.\"settings.global\"")}},
      {"no instances at all", T, tmpl("agentKind = \"telegraf\"\n"),
       {at("template.no_instances", "a template needs at least one instance", "spec.instances")}},
      {"an empty instances table", T, tmpl("agentKind = \"telegraf\"\ninstances = {}\n"),
       {at("template.no_instances", "a template needs at least one instance", "spec.instances")}},
      {"one parameter and tag for every tagged forEach; untagged ones are free", T,
       tmpl("agentKind = \"telegraf\"\nparams.l = { type = \"list\" }\nparams.m = { type = \"list\" }\n"
            "[spec.instances.\"inputs.a\"]\nforEach = { param = \"l\", tag = \"x\" }\n"
            "[spec.instances.\"inputs.b\"]\nforEach = { param = \"l\", tag = \"x\" }\n"
            "[spec.instances.\"inputs.c\"]\nforEach = { param = \"m\" }\n"),
       {}},
  });
}

TEST(TemplateRules, UseTagAndAlerts) {
  // The name `lower` breaks the rule for alert names, so this alert would add a finding if it were
  // inspected; the cases that append it expect none, which proves that the alerts were skipped.
  const std::string alert = "[spec.alerts.lower]\nexpr = \"up\"\nwindow = \"5m\"\nfor = \"1m\"\n";
  // An alert with both or neither of expr and absent stops there, so the bad window `x` of `Both`
  // is not mentioned. Findings are not merged: `$param.plain`, declared but not as an alert
  // parameter, occurs twice in one expression and is reported twice, while `$param.maxValue`
  // passes. `$param.` followed by no name counts as a reference to an empty one. Positions such as
  // 3:97 refer to the rendered rule, as the expression in the file has a single line.
  run({
      {"a reserved useTag in a vector template", T,
       tmpl("agentKind = \"vector\"\nuseTag = \"host\"\n[spec.instances.\"sources.file.a\"]\n"),
       {at("template.tag", "invalid or reserved useTag \"host\"", "spec.useTag"),
        at("template.tags_telegraf", "useTag is for telegraf templates", "spec.useTag")}},
      {"alerts in a vector template are not looked at", T,
       tmpl("agentKind = \"vector\"\n[spec.instances.\"sources.file.a\"]\n" + alert),
       {at("template.alerts_telegraf", "alerts are for telegraf templates", "spec.alerts")}},
      {"alerts without useTag are not looked at", T, tmpl("agentKind = \"telegraf\"\n" + kInstance + alert),
       {at("template.use_tag", "a template with alerts sets useTag: its alerts tell the uses apart by it",
           "spec.useTag")}},
      {"step 14", T,
       tmpl("agentKind = \"telegraf\"\nuseTag = \"site\"\n"
            "params.maxValue = { type = \"number\", alert = true }\nparams.plain = { type = \"integer\" }\n" +
            kInstance +
            "[spec.alerts.Both]\nexpr = \"up\"\nabsent = \"up\"\nwindow = \"x\"\nfor = \"1m\"\n"
            "[spec.alerts.Neither]\nwindow = \"5m\"\nfor = \"1m\"\n"
            "[spec.alerts.lower]\n"
            "expr = \"up > $param.maxValue and up < $param.plain + $param.nope + $param.plain - $param.\"\n"
            "window = \"5m\"\nfor = \"1m\"\nlabels = { \"__x\" = \"a\", host = \"b\", ok = \"c\" }\n"
            "[spec.alerts.BadWindow]\nexpr = \"rate(x[$window]) > 1\"\nwindow = \"1.5h\"\nfor = \"soon\"\n"
            "[spec.alerts.Unbalanced]\nexpr = \"rate(x[5m]\"\nwindow = \"5m\"\nfor = \"1m\"\n"
            "[spec.alerts.Absent]\nabsent = \"up{job=\\\"$window\\\"}\"\nwindow = \"5m\"\nfor = \"1m\"\n"),
       {at("template.promql", "alert BadWindow: 1:9: bad number or duration syntax \"1.5h\"", "spec.alerts.BadWindow"),
        at("spec.invalid_duration", "alert BadWindow: invalid for \"soon\"", "spec.alerts.BadWindow.for"),
        at("template.alert", "alert Both has either expr or absent", "spec.alerts.Both"),
        at("template.alert", "alert Neither has either expr or absent", "spec.alerts.Neither"),
        at("template.promql", "alert Unbalanced: 3:97: unexpected end of input in parenthesized expression, expected \")\"", "spec.alerts.Unbalanced"),
        at("template.alert_param", "alert lower: $param. is no alert parameter", "spec.alerts.lower"),
        at("template.alert_param", "alert lower: $param.nope is no alert parameter", "spec.alerts.lower"),
        at("template.alert_param", "alert lower: $param.plain is no alert parameter", "spec.alerts.lower"),
        at("template.alert_param", "alert lower: $param.plain is no alert parameter", "spec.alerts.lower"),
        at("template.alert_label", "alert lower: invalid label \"__x\"", "spec.alerts.lower"),
        at("template.alert_name", "alert name \"lower\" must match [A-Z][A-Za-z0-9_]*", "spec.alerts.lower")}},
  });
}

// Two notions of duration meet here. The parser of the spec takes fractions, units in rising order
// and microseconds, while PromQL refuses all three. The expression `up` holds no `$window`, so the
// refusal shows that the window enters the rendered rule in another way too. The first assertion
// in the loop secures the premise; without it the case could be testing a plain invalid duration.
TEST(TemplateRules, WindowsThatAreDurationsButNotPromql) {
  for (const char* window : {"1.5h", "30m1h", "1us"}) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(ql_core::parse_duration(window));
    auto found = check_cases::diagnostics_of(
        T, tmpl(std::string("agentKind = \"telegraf\"\nuseTag = \"site\"\n") + kInstance +
                "[spec.alerts.A]\nexpr = \"up\"\nwindow = \"" + window + "\"\nfor = \"1m\"\n"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].code, "template.promql");
  }
  // A zero window is said of the window, not at a position of the rule; the expression is
  // still tried.
  for (const char* expr : {"up", "rate(x[$window]"}) {
    SCOPED_TRACE(expr);
    auto found = check_cases::diagnostics_of(
        T, tmpl(std::string("agentKind = \"telegraf\"\nuseTag = \"site\"\n") + kInstance + "[spec.alerts.A]\nexpr = \"" +
                expr + "\"\nwindow = \"0m\"\nfor = \"1m\"\n"));
    // The text is wrapped in a string_view because comparing two `const char*` would compare
    // addresses. `up` leaves just the window finding; the unclosed `rate(` adds one for the
    // expression.
    ASSERT_EQ(found.size(), std::string_view(expr) == "up" ? 1u : 2u);
    // With findings in message order the window comes last in both cases: after the shared `alert
    // A: ` the digit of `3:97` sorts before the `w` of `window`.
    EXPECT_EQ(found.back().code, "template.alert_window");
    EXPECT_EQ(found.back().message, "alert A: window must be greater than 0");
    EXPECT_EQ(found.back().key_path, "spec.alerts.A.window");
    if (found.size() == 2u) {
      EXPECT_EQ(found[0].message, "alert A: 3:97: unexpected end of input in parenthesized expression, expected \")\"");
    }
  }
}

TEST(TemplateRules, TrialRulesShareOneBudget) {
  // A long use tag is copied into every rule: many small alerts must not add up to gigabytes.
  TemplateSpec spec;
  // At 307200 bytes, one copy in each of 200 rules already makes 61440000 bytes, well over the
  // budget of 33554432, so the limit has to be reached before the last alert.
  spec.use_tag = std::string(300 * 1024, 'u');
  // Keeps the finding about missing instances away, since the loop over the results accepts one
  // code only.
  spec.instances["inputs.cpu"] = TemplateInstance{};
  for (int i = 0; i < 200; ++i) {
    Alert a;
    a.expr = ")";  // refused at once, so the test measures rendering, not parsing
    a.window = "5m";
    a.for_duration = "1m";
    // Counting from 1000 gives names of equal width, `A1000` to `A1199`. The rules therefore have
    // the same size, which the division at the end relies on.
    spec.alerts["A" + std::to_string(1000 + i)] = a;
  }
  std::vector<Diagnostic> out;
  check_template(T, spec, out);
  // Splits the alerts into two groups: those rendered and refused by the parser for their `)`, and
  // those turned away because the budget was spent.
  std::size_t parsed = 0, over = 0;
  for (const auto& d : out) {
    ASSERT_EQ(d.code, "template.promql");
    if (d.message.ends_with("the rendered rules of the template come to more than 33554432 bytes"))
      ++over;
    else
      ++parsed;
  }
  // Alerts past the budget still get a finding each instead of being dropped in silence, so the
  // two groups add up to the number of alerts.
  EXPECT_EQ(parsed + over, 200u);
  const std::size_t rule_size = render_alert_rule("t", "v", spec, spec.alerts.begin()->second, {})->size();
  // Integer division gives the number of whole rules that fit. With a rule of 310000 bytes, for
  // example, 108 rules take 33480000 bytes and a 109th would pass the limit.
  EXPECT_EQ(parsed, kMaxTemplateRulesBytes / rule_size);
}

// A use is checked with the layer's defaults merged in and its own entries on top. The overlong
// default `long` is therefore reported for `ok`, which inherits it, but not for `web-`, which sets
// a short value. Bad defaults are also reported under `spec.useDefaults` itself.
TEST(UseRules, PassesAndInheritedDefaults) {
  const std::string long_value(257, 'v');
  // The clash of `team` arises only after merging: the tag comes from the defaults and the alert
  // label from the use. A newline inside a key is shown escaped in the message. Among the `with`
  // values, a table counts as a target reference only if it has `targets`, so `g` passes with its
  // numeric `where` and `format`, and `{ label = 5 }` in `b` passes as plain data. The unknown key
  // `zz` in `d` hides the faults of its other two fields, whereas `c` gets a finding for each of
  // its two bad labels.
  run({
      {"defaults in a vector layer are reported at every use", L,
       layer("vector",
             "useDefaults = { tags = { team = \"a\" } }\n[spec.uses.web]\ntemplate = \"web\"\n"
             "[spec.uses.db]\ntemplate = \"db\"\n"),
       {at("template.tags_telegraf", "tags and alertLabels of uses are for telegraf layers", "spec.useDefaults"),
        at("template.tags_telegraf", "tags and alertLabels of uses are for telegraf layers", "spec.uses.db"),
        at("template.tags_telegraf", "tags and alertLabels of uses are for telegraf layers", "spec.uses.web")}},
      {"passes 2 to 4, use names, template names, overrides", L,
       layer("telegraf",
             "useDefaults = { tags = { team = \"a\", \"__x\" = \"b\", host = \"h\", long = \"" + long_value +
                 "\", _ = \"ok\" }, alertLabels = { sev = \"1\" } }\n"
                 "[spec.uses.\"web-\"]\ntemplate = \"Web\"\ntags = { long = \"ok\" }\n"
                 "alertLabels = { team = \"t\", sev = \"2\" }\n"
                 "[spec.uses.ok]\ntemplate = \"web\"\nalertLabels = { \"bad\\nvalue\" = \"x\", team = \"line\\n\" }\n"),
       {at("template.tag", "\"team\" is both a tag and an alert label", "spec.uses.ok"),
        at("template.tag", "\"team\" is both a tag and an alert label", "spec.uses.web-"),
        at("spec.invalid_tag", "invalid tag or label \"__x\"", "spec.useDefaults"),
        at("spec.invalid_tag", "invalid tag or label \"__x\"", "spec.uses.ok"),
        at("spec.invalid_tag", "invalid tag or label \"__x\"", "spec.uses.web-"),
        at("spec.invalid_tag", "invalid tag or label \"bad\\nvalue\"", "spec.uses.ok"),
        at("spec.invalid_tag", "invalid tag or label \"long\"", "spec.useDefaults"),
        at("spec.invalid_tag", "invalid tag or label \"long\"", "spec.uses.ok"),
        at("spec.invalid_tag", "invalid tag or label \"team\"", "spec.uses.ok"),
        at("spec.invalid_name", "invalid template name \"Web\"", "spec.uses.web-"),
        at("template.tag", "tag \"host\" is reserved", "spec.useDefaults"),
        at("template.tag", "tag \"host\" is reserved", "spec.uses.ok"),
        at("template.tag", "tag \"host\" is reserved", "spec.uses.web-"),
        at("template.use_name", "use name \"web-\" must match [a-z0-9][a-z0-9_-]*, at most 63 characters",
           "spec.uses.web-")}},
      {"with values: label forms and target references", L,
       layer("telegraf",
             "[spec.uses.web]\ntemplate = \"web\"\n"
             "[spec.uses.web.with]\n"
             "a = { label = \"Bad Key\" }\n"
             "b = { label = 5 }\n"
             "c = { targets = \"hosts\", where = { role = \"db\", dc = { label = \"Bad\" }, "
             "zone = { label = \"Also Bad\" } }, format = \"{address}:9100\" }\n"
             "d = { targets = 5, zz = 1, where = 1 }\n"
             "e = { targets = \"Hosts\" }\n"
             "f = { targets = \"h\", format = \"{{address}}\" }\n"
             "g = { where = 1, format = 2 }\n"
             "h = { targets = \"h\", where = { x = 1 } }\n"
             "i = { targets = \"h\", where = [] }\n"
             "j = { targets = \"h\", format = 1 }\n"
             "k = { targets = \"h\", where = {} }\n"
             "nope = 1\n"),
       {at("spec.invalid_label", "with.a: invalid label key \"Bad Key\"", "spec.uses.web"),
        at("spec.invalid_label", "with.c: invalid label key \"Also Bad\"", "spec.uses.web"),
        at("spec.invalid_label", "with.c: invalid label key \"Bad\"", "spec.uses.web"),
        at("targets.ref", "with.d: unknown key \"zz\" (targets, where, format)", "spec.uses.web"),
        at("targets.ref", "with.e: targets names a target set", "spec.uses.web"),
        at("targets.ref", "with.f: format \"{{address}}\" names no field", "spec.uses.web"),
        at("targets.ref", "with.h: where.x is a string or { label = \"<key>\" }", "spec.uses.web"),
        at("targets.ref", "with.i: where is a table of attribute = value", "spec.uses.web"),
        at("targets.ref", "with.j: format is a string", "spec.uses.web")}},
  });
}

// An instance with `ensure = "absent"` needs no valid input type: `inputs.a` and `inputs.b` have
// the same numeric `type` and only the first is reported. `inputs.c` has no options and passes, so
// the type may be left out.
TEST(LayerRules, InstancesAndTags) {
  // The key check and the raw check on a settings instance are independent: `settings.agent` is a
  // fine key for elastic-agent and gets only the raw finding, while for vector the same key is
  // wrong as well and both appear.
  run({
      {"instance keys, raw settings and elastic input types", L,
       layer("elastic-agent",
             "tags = { \"\" = \"x\" }\n"
             "[spec.instances.\"inputs.a\"]\noptions = { type = 5 }\n"
             "[spec.instances.\"inputs.b\"]\nensure = \"absent\"\noptions = { type = 5 }\n"
             "[spec.instances.\"inputs.c\"]\n"
             "[spec.instances.\"inputs.d\"]\noptions = { type = \"filestream\" }\n"
             "[spec.instances.\"inputs.e.f\"]\n"
             "[spec.instances.\"settings.agent\"]\nraw = \"x\"\n"
             "[spec.instances.\"outputs.x\"]\n"),
       {at("spec.invalid_tag", "empty tag key", "spec.tags"),
        at("spec.instance_key", "instance key \"inputs.e.f\": elastic-agent inputs are inputs.<id>",
           "spec.instances.\"inputs.e.f\""),
        at("spec.instance_key", "instance key \"outputs.x\": section must be one of inputs, settings",
           "spec.instances.\"outputs.x\""),
        at("elastic.input_type", "options.type must be a string", "spec.instances.\"inputs.a\""),
        at("spec.raw_settings", "settings instances cannot be raw", "spec.instances.\"settings.agent\"")}},
      {"a raw settings instance with a bad key gets both", L,
       layer("vector", "[spec.instances.\"settings.agent\"]\nraw = \"x\"\n"),
       {at("spec.instance_key", "instance key \"settings.agent\": settings keys are settings.global[.<part>]",
           "spec.instances.\"settings.agent\""),
        at("spec.raw_settings", "settings instances cannot be raw", "spec.instances.\"settings.agent\"")}},
  });
}

TEST(RouteRules, OutputsByAgentKind) {
  const std::string telegraf_message =
      "a telegraf route's output is { plugin = \"outputs.<plugin>\", options = { \u2026 } }";
  auto bad = [&](std::string output, std::string message) {
    return Case{output.c_str(), R, route("agentKind = \"telegraf\"\noutput = " + output + "\n"),
                {at("spec.invalid_route", std::move(message), "spec.output")}};
  };
  std::vector<Case> cases;
  // The faults in turn: a key that is not allowed beside `plugin`, an empty name, a capital
  // letter, the wrong section, no plugin, a plugin that is no string, and a letter where the dot
  // belongs. They share one message that shows the expected form.
  for (const char* output : {"{ plugin = \"outputs.file\", type = \"x\" }", "{ plugin = \"outputs.\" }",
                             "{ plugin = \"outputs.Influx\" }", "{ plugin = \"inputs.file\" }", "{ options = {} }",
                             "{ plugin = 1 }", "{ plugin = \"outputsXfile\" }"})
    cases.push_back(bad(output, telegraf_message));
  // Has to run before more cases are added, because it gives one common name to everything
  // collected so far.
  for (auto& c : cases) c.name = "a bad telegraf output";
  cases.push_back({"a telegraf output", R,
                   route("agentKind = \"telegraf\"\noutput = { plugin = \"outputs.influxdb_v2\", options = { a = 1 } }\n"),
                   {}});
  // The section before the dot depends on the agent kind: `sinks` for vector, `outputs` for
  // telegraf and the singular `output` for logstash. `options` may be left out.
  cases.push_back({"a vector sink", R, route("agentKind = \"vector\"\noutput = { plugin = \"sinks.http\" }\n"), {}});
  cases.push_back({"a vector output named as telegraf's", R,
                   route("agentKind = \"vector\"\noutput = { plugin = \"outputs.http\" }\n"),
                   {at("spec.invalid_route",
                       "a vector route's output is { plugin = \"sinks.<plugin>\", options = { \u2026 } }", "spec.output")}});
  cases.push_back({"a logstash output", R,
                   route("agentKind = \"logstash\"\noutput = { plugin = \"output.elasticsearch\" }\n"), {}});
  // An elastic-agent output is not named by a plugin: `type` is what it needs, and other keys such
  // as `hosts` stand directly beside it.
  cases.push_back({"an elastic-agent output without type", R,
                   route("agentKind = \"elastic-agent\"\noutput = { hosts = [] }\n"),
                   {at("spec.invalid_route", "an elastic-agent route's output needs a type", "spec.output")}});
  cases.push_back({"an elastic-agent output with a type", R,
                   route("agentKind = \"elastic-agent\"\noutput = { type = \"elasticsearch\", hosts = [] }\n"), {}});
  run(cases);
}

TEST(UseTargets, References) {
  // Without `targets` a value is ordinary data and no error: neither a string nor a table with a
  // lone `where` counts as a reference.
  EXPECT_EQ(check_use_targets(SpecValue("x")), TargetCheck(NoTargetReference{}));
  EXPECT_EQ(check_use_targets(SpecValue(ql_core::SpecTable{{"where", SpecValue(ql_core::SpecTable{})}})),
            TargetCheck(NoTargetReference{}));
  // A condition takes either a fixed string or a table naming a label; the flag in the result
  // tells them apart, true for the label `topology/dc` and false for `db`.
  ql_core::SpecTable where{{"role", SpecValue("db")},
                           {"dc", SpecValue(ql_core::SpecTable{{"label", SpecValue("topology/dc")}})}};
  auto ref = check_use_targets(SpecValue(ql_core::SpecTable{{"targets", SpecValue("hosts")}, {"where", SpecValue(where)}}));
  ASSERT_TRUE(std::holds_alternative<TargetReference>(ref));
  // Conditions come back in key order, `dc` before `role`. With no format given, the result holds
  // a single field piece, `address`.
  EXPECT_EQ(std::get<TargetReference>(ref),
            (TargetReference{"hosts",
                             {{"dc", true, "topology/dc"}, {"role", false, "db"}},
                             {{true, "address"}}}));
  // Only the first unknown key is reported, and nothing about targets.
  EXPECT_EQ(check_use_targets(SpecValue(ql_core::SpecTable{{"targets", SpecValue(std::uint64_t{1})},
                                                           {"b", SpecValue()},
                                                           {"a", SpecValue()}})),
            TargetCheck(TargetReferenceError{"unknown key \"a\" (targets, where, format)"}));
}

TEST(UseTargets, Formats) {
  struct Row {
    std::string format;
    // In a piece, true marks a field name and false marks literal text.
    std::vector<FormatPiece> pieces;
    std::string error;
  };
  // Doubled braces stand for literal ones: `{{{name}}}` reads as `{{`, `{name}` and `}}`, giving
  // three pieces. `{{address}}` is thus all literal, and a format without a field is refused. A
  // field name runs to the next `}`, so `{a{b}` is judged as the name `a{b`. Names of 63
  // characters pass and names of 64 do not. Any well-formed name such as `port` is accepted, since
  // the parser gets only the format and cannot tell which fields a target has.
  const Row rows[] = {
      {"{address}", {{true, "address"}}, ""},
      {"http://{address}:{port}/x", {{false, "http://"}, {true, "address"}, {false, ":"}, {true, "port"}, {false, "/x"}}, ""},
      {"{{{name}}}", {{false, "{"}, {true, "name"}, {false, "}"}}, ""},
      {"{a_1}", {{true, "a_1"}}, ""},
      {"{" + std::string(63, 'a') + "}", {{true, std::string(63, 'a')}}, ""},
      {"{" + std::string(64, 'a') + "}", {}, "format \"{" + std::string(64, 'a') + "}\": {" + std::string(64, 'a') + "} is not a field"},
      {"{{address}}", {}, "format \"{{address}}\" names no field"},
      {"plain", {}, "format \"plain\" names no field"},
      {"", {}, "format \"\" names no field"},
      {"{Address}", {}, "format \"{Address}\": {Address} is not a field"},
      {"{}", {}, "format \"{}\": {} is not a field"},
      {"{1a}", {}, "format \"{1a}\": {1a} is not a field"},
      {"{address} }", {}, "format \"{address} }\": a single } (write }})"},
      {"{address", {}, "format \"{address\": unterminated {"},
      {"x{", {}, "format \"x{\": unterminated {"},
      {"{a{b}", {}, "format \"{a{b}\": {a{b} is not a field"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    auto pieces = parse_target_format(row.format);
    if (row.error.empty()) {
      ASSERT_TRUE(pieces) << pieces.error().message();
      EXPECT_EQ(*pieces, row.pieces);
    } else {
      ASSERT_FALSE(pieces);
      EXPECT_EQ(pieces.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace de_dudu
