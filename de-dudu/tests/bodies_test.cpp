// Layer, Route and Template bodies through the spec file check: the order in which their keys
// are read (the first fault is the one reported), their messages, and what they keep.
#include <gtest/gtest.h>

#include <string>

#include "check_cases.h"
#include "de_dudu/check.h"

namespace de_dudu {
namespace {

using check_cases::document;
using check_cases::run;
using check_cases::schema;

// The directory has to suit the kind of the document: the Route test below passes a sound route
// under journeys/ and expects spec.wrong_directory.
const std::string L = "layers/a.toml";
const std::string R = "routes/r.toml";
const std::string T = "templates/t.toml";

// The names a, r and t are the same as the file names in the paths above, and the argument is the
// TOML of the spec body alone.
std::string layer(std::string_view spec) { return document("Layer", "a", spec); }
std::string route(std::string_view spec) { return document("Route", "r", spec); }
std::string tmpl(std::string_view spec) { return document("Template", "t", spec); }

// A layer body that reads, with `more` after its required keys.
std::string good_layer(std::string_view kind, std::string_view more) {
  // The required keys come before `more`, because in TOML every key after a table header belongs
  // to that table. `more` can thus open [spec.instances."inputs.cpu"] without pulling precedence
  // or selector into it.
  return layer(std::string("precedence = 1\nagentKind = \"") + std::string(kind) + "\"\nselector = {}\n" +
               std::string(more));
}

// A row holds a description, a path, a document and the diagnostics expected. Rows with two faults
// fix the order of reading: with zeta, beta and no precedence, the answer is the unknown field
// beta, so unknown keys come before missing ones and are taken in byte order, not in the order
// written. Changing the reading order breaks these rows even when each message stays the same.
TEST(LayerBody, KeysAreReadInTheirOrder) {
  // The upgradeTo rows show three stages. The number 9 fails as not a string even on a telegraf
  // layer, the text x on that layer fails for its agent kind before its form is looked at, and
  // only on an elastic-agent layer does 9.5 fail for having two parts. Likewise a missing selector
  // wins over bad tags, uses over routes, and routes over instances.
  run({
      {"an unknown key before a missing precedence, the first in byte order", L, layer("zeta = 1\nbeta = 2\n"),
       schema("unknown field \"beta\"")},
      {"no spec table", L, "apiVersion = \"v1alpha1\"\nkind = \"Layer\"\n[metadata]\nname = \"a\"\nowner = \"o\"\n",
       schema("missing or non-integer precedence")},
      {"a float precedence", L, layer("precedence = 1.0\n"), schema("missing or non-integer precedence")},
      {"a text precedence", L, layer("precedence = \"1\"\n"), schema("missing or non-integer precedence")},
      {"an integer agentKind", L, layer("precedence = 1\nagentKind = 3\n"), schema("missing agentKind")},
      {"an unknown agentKind", L, layer("precedence = 1\nagentKind = \"Telegraf\"\n"),
       schema("unknown AgentKind \"Telegraf\"")},
      {"the journey agent", L, layer("precedence = 1\nagentKind = \"quenlore-agent\"\n"),
       schema("agentKind quenlore-agent is configured by Journey objects")},
      {"agentVersions not a text", L, layer("precedence = 1\nagentKind = \"vector\"\nagentVersions = 5\n"),
       schema("agentVersions must be a string")},
      {"agentVersions not a requirement", L,
       layer("precedence = 1\nagentKind = \"vector\"\nagentVersions = \">=1.2, <\"\n"),
       schema("agentVersions \">=1.2, <\": unexpected end of input while parsing major version number")},
      {"a missing selector", L, layer("precedence = 1\nagentKind = \"vector\"\ntags = 5\n"),
       schema("missing selector (use selector = {} for every host)")},
      {"a selector fault", L,
       layer("precedence = 1\nagentKind = \"vector\"\nselector = { matchLabels = { a = 1 } }\n"),
       schema("selector: matchLabels.a must be a string")},
      {"tags not a table", L, good_layer("vector", "tags = 5\n"), schema("tags must be a table")},
      {"a tag that is not a text, by its key as written", L, good_layer("vector", "tags = { a = \"x\", \"b c\" = 1 }\n"),
       schema("tags.b c must be a string")},
      {"tagsFromLabels with a number", L, good_layer("vector", "tagsFromLabels = { a = 1 }\n"),
       schema("tagsFromLabels: a: invalid type: integer `1`, expected a string (a table of tag name = label key)")},
      {"a tag both given and taken from a label, values agreeing", L,
       good_layer("vector", "tags = { team = \"team\" }\ntagsFromLabels = { team = \"team\" }\n"),
       schema("tag team is both in tags and tagsFromLabels")},
      {"an empty tag name shared", L, good_layer("vector", "tags = { \"\" = \"x\" }\ntagsFromLabels = { \"\" = \"y\" }\n"),
       schema("tag  is both in tags and tagsFromLabels")},
      {"upgradeTo not a text on any layer", L, good_layer("telegraf", "upgradeTo = 9\n"),
       schema("upgradeTo must be a string")},
      {"upgradeTo on a telegraf layer, before its version is looked at", L, good_layer("telegraf", "upgradeTo = \"x\"\n"),
       schema("upgradeTo is for elastic-agent layers")},
      {"upgradeTo of two parts", L, good_layer("elastic-agent", "upgradeTo = \"9.5\"\n"),
       schema("upgradeTo \"9.5\" is not a version like 9.5.6")},
      {"useDefaults", L, good_layer("telegraf", "useDefaults = { tags = 1 }\n"),
       schema("useDefaults: tags: invalid type: integer `1`, expected a map")},
      {"a use without template", L, good_layer("telegraf", "uses.web = { with = {} }\n"),
       schema("uses: web: missing field `template`")},
      {"uses before routes", L, good_layer("telegraf", "routes = [1]\nuses.web = {}\n"),
       schema("uses: web: missing field `template`")},
      {"a route name that is not a text", L, good_layer("telegraf", "routes = [\"a\", 2]\n"),
       schema("routes: [1]: invalid type: integer `2`, expected a string")},
      {"routes before instances", L, good_layer("telegraf", "routes = 1\ninstances = 1\n"),
       schema("routes: invalid type: integer `1`, expected a sequence")},
      {"instances not a table", L, good_layer("telegraf", "instances = 1\n"), schema("instances must be a table")},
  });
}

// Instance keys contain dots, so they must be quoted in a header. Unquoted,
// [spec.instances.inputs.cpu] makes an instance called inputs with a table cpu inside, which the
// reader sees as an unknown field and answers with a hint.
TEST(LayerBody, Instances) {
  // The hint joins the keys down to the first one that is no instance field. With only ensure
  // inside, it stops at inputs.cpu; with extra added, it goes on to inputs.cpu.extra. An instance
  // key that already has a dot gets no hint, as the header was evidently quoted. The other rows
  // fix the words of ensure as case-sensitive, append as the sole merge directive, and the refusal
  // of an empty segment between two dots.
  run({
      {"a header that splits the instance key", L,
       good_layer("telegraf", "[spec.instances.inputs.cpu]\nensure = \"present\"\n"),
       schema("instances.\"inputs\": unknown field \"cpu\"; instance keys are one quoted key: "
              "[spec.instances.\"inputs.cpu\"]")},
      {"the hint names the first stranger", L,
       good_layer("telegraf", "[spec.instances.inputs.cpu]\nensure = \"present\"\nextra = 1\n"),
       schema("instances.\"inputs\": unknown field \"cpu\"; instance keys are one quoted key: "
              "[spec.instances.\"inputs.cpu.extra\"]")},
      {"a dotted key gets no hint", L, good_layer("telegraf", "[spec.instances.\"inputs.cpu\"]\nx = { y = 1 }\n"),
       schema("instances.\"inputs.cpu\": unknown field \"x\"")},
      {"ensure in capitals", L, good_layer("telegraf", "[spec.instances.\"inputs.cpu\"]\nensure = \"Present\"\n"),
       schema("instances.\"inputs.cpu\".ensure must be \"present\" or \"absent\"")},
      {"a merge directive other than append", L,
       good_layer("telegraf", "[spec.instances.\"inputs.cpu\"]\nmerge = { a = true }\n"),
       schema("instances.\"inputs.cpu\".merge.\"a\": the only directive is append")},
      {"an empty merge segment", L,
       good_layer("telegraf", "[spec.instances.\"inputs.cpu\"]\nmerge = { \"a..b\" = \"append\" }\n"),
       schema("instances.\"inputs.cpu\".merge: empty segment in \"a..b\"")},
      {"notes not a text", L, good_layer("telegraf", "[spec.instances.\"inputs.cpu\"]\nnotes = 1\n"),
       schema("instances.\"inputs.cpu\".notes must be a string")},
  });
}

// Messages about usableBy differ in their prefix: a fault of the table itself comes without one,
// as "expected a table", while a fault inside teams names usableBy.teams and the index. The rows
// hold both forms as they are.
TEST(RouteBody, KeysAndOutput) {
  // The usableBy row with output = 1 has two faults and expects the first alone. The journeys/ row
  // has a body that reads well, so its only diagnostic is about the directory; it is written out
  // in full because it is not a schema fault.
  run({
      {"an unknown key first", R, route("zz = 1\n"), schema("unknown field \"zz\"")},
      {"the journey agent", R, route("agentKind = \"quenlore-agent\"\n"),
       schema("agentKind quenlore-agent is configured by Journey objects")},
      {"usableBy with an extra key, without a prefix", R,
       route("agentKind = \"telegraf\"\nusableBy = { teams = [], extra = 1 }\n"), schema("unknown field \"extra\"")},
      {"usableBy not a table", R, route("agentKind = \"telegraf\"\nusableBy = 1\n"), schema("expected a table")},
      {"a team that is not a text", R, route("agentKind = \"telegraf\"\nusableBy = { teams = [1] }\n"),
       schema("usableBy.teams: [0]: invalid type: integer `1`, expected a string")},
      {"usableBy before output", R, route("agentKind = \"telegraf\"\nusableBy = 1\noutput = 1\n"),
       schema("expected a table")},
      {"a well-formed Route under journeys/, as the local run command passes it", "journeys/r.toml",
       route("agentKind = \"telegraf\"\noutput = { plugin = \"outputs.file\" }\n"),
       {{"spec.wrong_directory", "a Route must live under routes/", {}, {}}}},
      {"output a text", R, route("agentKind = \"telegraf\"\noutput = \"x\"\n"),
       schema("route needs an [spec.output] table")},
      {"no output", R, route("agentKind = \"telegraf\"\n"), schema("route needs an [spec.output] table")},
  });
}

// Several rows write the keys in one order and expect the fault of another: useTag stands after
// usableBy in the text and alerts before params, yet useTag and params are reported. Together the
// rows put params before alerts, alerts before usableBy, and usableBy before instances.
TEST(TemplateBody, ReadingOrderIsNotKeyOrder) {
  // Instances are searched for ensure across all entries before unknown keys are judged: inputs.a
  // holds bogus and inputs.b holds ensure, and the message is about inputs.b. A merge is refused
  // even when it is an empty table, and only then are the remaining keys compared with the known
  // ones.
  run({
      {"an unknown key first", T, tmpl("zz = 1\n"), schema("unknown field \"zz\"")},
      {"an integer agentKind", T, tmpl("agentKind = 1\n"), schema("missing agentKind")},
      {"useTag before usableBy", T, tmpl("agentKind = \"telegraf\"\nusableBy = 1\nuseTag = 1\n"),
       schema("useTag must be a string")},
      {"params before alerts", T,
       tmpl("agentKind = \"telegraf\"\nalerts.A = {}\nparams.p = { type = \"text\" }\n"),
       schema("params: p.type: unknown variant `text`, expected one of `string`, `integer`, `number`, `boolean`, "
              "`duration`, `list`, `table`, `secret`")},
      {"an alert without window", T, tmpl("agentKind = \"telegraf\"\nalerts.A = { expr = \"up\" }\n"),
       schema("alerts: A: missing field `window`")},
      {"alerts before usableBy", T, tmpl("agentKind = \"telegraf\"\nusableBy = 1\nalerts.A = {}\n"),
       schema("alerts: A: missing field `window`")},
      {"usableBy before instances", T, tmpl("agentKind = \"telegraf\"\nusableBy = 1\ninstances = 1\n"),
       schema("expected a table")},
      {"an entry that is not a table", T, tmpl("agentKind = \"telegraf\"\ninstances = { \"inputs.cpu\" = 1 }\n"),
       schema("instances.\"inputs.cpu\" must be a table")},
      {"an unreadable forEach", T,
       tmpl("agentKind = \"telegraf\"\n[spec.instances.\"inputs.cpu\"]\nforEach = { tag = \"t\" }\n"),
       schema("instances.\"inputs.cpu\".forEach: missing field `param`")},
      {"a forEach tag that is not a text", T,
       tmpl("agentKind = \"telegraf\"\n[spec.instances.\"inputs.cpu\"]\nforEach = { param = \"p\", tag = 1 }\n"),
       schema("instances.\"inputs.cpu\".forEach: tag: invalid type: integer `1`, expected a string")},
      {"ensure is found before an earlier entry's unknown key", T,
       tmpl("agentKind = \"telegraf\"\n[spec.instances.\"inputs.a\"]\nbogus = 1\n"
            "[spec.instances.\"inputs.b\"]\nensure = \"present\"\n"),
       schema("instances.\"inputs.b\": template instances take no ensure")},
      {"merge", T, tmpl("agentKind = \"telegraf\"\n[spec.instances.\"inputs.a\"]\nmerge = {}\n"),
       schema("instances.\"inputs.a\": template instances take no merge")},
      {"the keys of what remains", T, tmpl("agentKind = \"telegraf\"\n[spec.instances.\"inputs.a\"]\nbogus = 1\n"),
       schema("instances.\"inputs.a\": unknown field \"bogus\"")},
  });
}

// The counterpart to the fault rows: a layer that reads is checked for the values kept in its
// body, in both their written and their parsed form.
TEST(Bodies, WhatReadingKeeps) {
  // The merge key passes through two levels of escaping. C++ hands TOML the key "\"a.b\".c", whose
  // value is "a.b".c with the inner quotes kept, so the path has two segments and the quoted dot
  // does not split.
  const std::string text = good_layer("elastic-agent",
                    "agentVersions = \">=8.1, <9\"\nupgradeTo = \"9.5.6-rc.1+b2\"\nroutes = [\"main\"]\n"
                    "tagsFromLabels = { site = \"site\" }\n[spec.instances.\"inputs.my-input\"]\nensure = \"absent\"\n"
                    "merge = { \"\\\"a.b\\\".c\" = \"append\", \"d\" = \"append\" }\n");
  auto layer_result = check_spec_file(L, text);
  // get_if gives null when the check returned diagnostics. The assertion then stops the test and
  // prints them, before the pointer is used.
  auto* checked = std::get_if<CheckedSpec>(&layer_result);
  ASSERT_NE(checked, nullptr) << check_cases::show(check_cases::diagnostics_of(L, text));
  const auto* body = checked->object.body<LayerSpec>();
  ASSERT_NE(body, nullptr);
  // The requirement is kept twice, as the text written in the file and as the parsed form with its
  // two comparators, >=8.1 and <9.
  EXPECT_EQ(body->agent_versions->first, ">=8.1, <9");
  EXPECT_EQ(body->agent_versions->second.comparators.size(), 2u);
  // The pre-release and build parts stay in the text; the version is not normalised to 9.5.6.
  EXPECT_EQ(body->upgrade_to, "9.5.6-rc.1+b2");
  EXPECT_EQ(body->instances.at("inputs.my-input").ensure, Ensure::Absent);
  EXPECT_EQ(body->instances.at("inputs.my-input").merge, (std::set<KeyPath>{{"a.b", "c"}, {"d"}}));

  // Precedence may be negative. The document also shows that the three required keys are enough
  // for a layer to pass.
  auto minus = check_spec_file(L, layer("precedence = -5\nagentKind = \"vector\"\nselector = {}\n"));
  ASSERT_TRUE(std::holds_alternative<CheckedSpec>(minus));
  EXPECT_EQ(std::get<CheckedSpec>(minus).object.body<LayerSpec>()->precedence, -5);
}

// Goes the other way, from bodies built in code to values, to fix which fields are written when
// they hold nothing or their default.
TEST(Bodies, WrittenBackWithDefaultsSettled) {
  using ql_core::SpecTable;
  LayerSpec layer;
  layer.precedence = -2;
  layer.use_defaults.alert_labels = {{"severity", "page"}};
  // An instance with nothing set becomes an empty table under its key. The key itself must not be
  // lost, and ensure is not written out for the default.
  layer.instances["inputs.cpu"] = Instance{};
  const SpecValue l = spec_to_value(SpecBody(layer));
  const SpecTable& lt = *l.as_table();
  EXPECT_EQ(lt.at("precedence"), SpecValue::integer(-2));
  // Only the filled half of the defaults appears; the empty tags leave no key.
  EXPECT_EQ(lt.at("useDefaults"), SpecValue(SpecTable{{"alertLabels", SpecValue(SpecTable{{"severity", SpecValue("page")}})}}));
  EXPECT_EQ(lt.at("instances"), SpecValue(SpecTable{{"inputs.cpu", SpecValue(SpecTable{})}}));
  layer.use_defaults = {};
  layer.instances.clear();
  const SpecValue bare = spec_to_value(SpecBody(layer));
  std::vector<std::string> keys;
  for (const auto& [k, v] : *bare.as_table()) keys.push_back(k);
  // With defaults and instances emptied, just the three required keys remain. The selector is
  // written although it is empty, since a layer without it would not read.
  EXPECT_EQ(keys, (std::vector<std::string>{"agentKind", "precedence", "selector"}));

  const SpecValue r = spec_to_value(SpecBody(RouteSpec{AgentKind::Vector, {}, {}}));
  // The output is written even when empty, because a route without an output table is refused on
  // reading.
  EXPECT_EQ(r, SpecValue(SpecTable{{"agentKind", SpecValue("vector")}, {"output", SpecValue(SpecTable{})}}));

  TemplateSpec t;
  t.instances["inputs.a"] = TemplateInstance{};
  t.instances["inputs.b"] = TemplateInstance{Instance{}, ForEach{"hosts", std::nullopt}};
  const SpecValue tv = spec_to_value(SpecBody(t));
  // A forEach without a tag is written with param alone, and an instance without forEach as an
  // empty table; neither gets an ensure key, which template instances do not accept.
  EXPECT_EQ(tv.as_table()->at("instances"),
            SpecValue(SpecTable{{"inputs.a", SpecValue(SpecTable{})},
                                {"inputs.b", SpecValue(SpecTable{{"forEach", SpecValue(SpecTable{{"param", SpecValue("hosts")}})}})}}));

  SpecObject object;
  object.kind = SpecKind::Route;
  object.spec = RouteSpec{};
  // The apiVersion is supplied by the writer: nothing in this object sets it.
  EXPECT_EQ(object_to_value(object).as_table()->at("apiVersion"), SpecValue("v1alpha1"));
}

}  // namespace
}  // namespace de_dudu
