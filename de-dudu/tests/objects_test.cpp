// Journey records: record forms, write-back, and the served browser target read from JSON.
#include "de_dudu/objects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "de_dudu/parse.h"

namespace de_dudu {
namespace {

using ql_core::SpecValue;

// Exercises the record readers and writers from both ends: TOML or hand-built values go into the
// deserializers, JSON goes into the served readers, and the results or exact error texts are
// compared. spec_of turns a TOML snippet into the value under its root key "spec", so a snippet
// has to define that key. When the snippet does not parse, it records a test failure and returns a
// default value, so the calling test still runs on. Errors are compared through shown(), which
// puts the path in front, or through message() for the JSON readers.
SpecValue spec_of(std::string_view toml) {
  auto v = parse_spec_text(toml);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  return v ? v->as_table()->at("spec") : SpecValue();
}

// The array form fills fields by position: interval, timeout, selector, browser, desktop, secrets,
// script, evidence. Changing that order changes the meaning of existing arrays.
TEST(JourneyRecord, ArrayFormsAndDefaults) {
  auto j = deserialize_journey(spec_of(
      "spec = [\"1m\", \"2s\", {}, [\"http://a\", [\"h\"], [1280, 720]], [\"App\"], { s = [\"ref\"] }, \"script\"]"));
  // An ASSERT is needed here because the following lines dereference j; an EXPECT would carry on
  // into a failed result.
  ASSERT_TRUE(j) << j.error().shown();
  EXPECT_EQ(j->interval, "1m");
  ASSERT_TRUE(j->browser && j->browser->viewport);
  EXPECT_EQ(j->browser->viewport->width, 1280u);
  EXPECT_EQ(j->browser->viewport->height, 720u);
  EXPECT_EQ(j->desktop->app, "App");
  // The array form also works inside the secrets table: s = ["ref"] puts its first element into
  // secret_ref.
  EXPECT_EQ(j->secrets.at("s").secret_ref, "ref");
  EXPECT_TRUE(j->evidence);  // the array ended before it

  // The reported length is the position of the first required value that is missing, not the
  // number given. Browser, desktop and secrets (positions 3 to 5) may be absent, so three elements
  // fail at script, position 6.
  auto short_array = deserialize_journey(spec_of("spec = [\"1m\", \"2s\", {}]"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().shown(), "invalid length 6, expected struct Journey with 8 elements");
  // The leading [4] is the place of the desktop in the outer array. The browser before it passes
  // with a start URL alone.
  auto desktop = deserialize_journey(spec_of("spec = [\"1m\", \"2s\", {}, [\"http://a\"], [], {}, \"s\"]"));
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().shown(), "[4]: invalid length 0, expected struct Desktop with 1 element");
  // The table form can hold an array-form viewport. 4294967295 is the largest 32-bit unsigned
  // value, and a height of 0 is accepted. The unitless "1" also passes, so this reader does not
  // check duration syntax.
  auto viewport = deserialize_journey(spec_of(
      "[spec]\ninterval = \"1\"\ntimeout = \"1\"\nselector = {}\nscript = \"\"\nbrowser = { startUrl = \"x\", viewport = [4294967295, 0] }"));
  ASSERT_TRUE(viewport);
  EXPECT_EQ(viewport->browser->viewport->width, 4294967295u);
}

TEST(JourneyRecord, WriteBack) {
  Journey j;
  j.interval = "1h30m";
  j.timeout = "1m";
  j.script = "s";
  j.browser = Browser{"https://a", {}, std::nullopt};
  // v has to outlive t, which refers to the table held inside it.
  SpecValue v = serialize_journey(j);
  const auto& t = *v.as_table();
  // evidence was not set on j, yet it is written out with its default.
  EXPECT_EQ(t.at("evidence"), SpecValue(true));
  EXPECT_EQ(t.at("interval"), SpecValue("1h30m"));
  EXPECT_EQ(t.at("selector"), SpecValue(ql_core::SpecTable{}));
  // An empty allowHosts is written as an empty list, while an unset viewport or desktop and an
  // empty secrets map leave no key at all.
  EXPECT_EQ(t.at("browser").as_table()->at("allowHosts"), SpecValue(ql_core::SpecList{}));
  EXPECT_FALSE(t.at("browser").as_table()->contains("viewport"));
  EXPECT_FALSE(t.contains("secrets"));
  EXPECT_FALSE(t.contains("desktop"));
  // Reading the written table gives the record back.
  auto back = deserialize_journey(v);
  ASSERT_TRUE(back);
  // Comparing whole records shows that the omitted keys read back as the same empty values.
  EXPECT_EQ(*back, j);
}

TEST(ServedBrowser, ReadsObjectsAndArrays) {
  using nlohmann::json;
  // A null viewport counts as absent, and a missing allowHosts gives an empty list. A null
  // allowHosts is refused in the table below.
  auto ok = read_served_browser(json::parse(R"({"startUrl":"https://a","viewport":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->start_url, "https://a");
  EXPECT_TRUE(ok->allow_hosts.empty());
  EXPECT_FALSE(ok->viewport);
  auto full = read_served_browser(json::parse(R"({"allowHosts":["a","b"],"startUrl":"u","viewport":{"width":1,"height":2}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->allow_hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->viewport, (Viewport{1, 2}));
  // Array order is start URL, hosts, viewport, whatever order the keys have in the object form.
  auto arr = read_served_browser(json::parse(R"(["u", ["h"], [3, 4]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->viewport, (Viewport{3, 4}));

  // The messages carry no path: a missing viewport height reads just "missing field `height`".
  // Numbers are not converted, so 2.0 is refused although it is whole, and 4294967296 is one past
  // the u32 range. In the four-element array the null viewport passes and only the surplus value
  // is refused.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"startUrl":"u","extra":1})", "unknown field `extra`, expected one of `startUrl`, `allowHosts`, `viewport`"},
      {R"({"allowHosts":[]})", "missing field `startUrl`"},
      {R"({"startUrl":5})", "invalid type: integer `5`, expected a string"},
      {R"({"startUrl":"u","allowHosts":null})", "invalid type: null, expected a sequence"},
      {R"({"startUrl":"u","allowHosts":["a",1.5]})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"startUrl":"u","viewport":{"width":1}})", "missing field `height`"},
      {R"({"startUrl":"u","viewport":{"width":2.0,"height":1}})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"startUrl":"u","viewport":{"width":-1,"height":1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"startUrl":"u","viewport":{"width":4294967296,"height":1}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"startUrl":"u","viewport":{"w":1}})", "unknown field `w`, expected `width` or `height`"},
      {R"({"startUrl":"u","viewport":[1]})", "invalid length 1, expected struct Viewport with 2 elements"},
      {R"({"startUrl":"u","viewport":"big"})", "invalid type: string \"big\", expected struct Viewport"},
      {R"(["u", [], null, 4])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Browser with 3 elements"},
      {R"("https://a")", "invalid type: string \"https://a\", expected struct Browser"},
      {R"(null)", "invalid type: null, expected struct Browser"},
  };
  for (const auto& [text, message] : bad) {
    auto r = read_served_browser(json::parse(text));
    // The first input that is wrongly accepted ends the test, because there would be no error to
    // compare; the text is printed to identify the row.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(ServedDesktop, Reads) {
  using nlohmann::json;
  EXPECT_EQ(read_served_desktop(json::parse(R"({"app":"Notepad"})"))->app, "Notepad");
  EXPECT_EQ(read_served_desktop(json::parse(R"(["Calc"])"))->app, "Calc");
  // Too few and too many elements give different messages: the first names the struct, the second
  // the array. A null app is a wrong type, not a missing field.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"app":"x","name":1})", "unknown field `name`, expected `app`"},
      {R"({})", "missing field `app`"},
      {R"({"app":null})", "invalid type: null, expected a string"},
      {R"([])", "invalid length 0, expected struct Desktop with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct Desktop"},
  };
  for (const auto& [text, message] : bad) {
    auto r = read_served_desktop(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace de_dudu

#include "record.h"

namespace de_dudu {
namespace {

TEST(RecordRules, Enumerations) {
  using ql_core::SpecTable;
  auto kind = detail::read_agent_kind_variant(SpecValue("vector"));
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, ql_core::AgentKind::Vector);
  // A variant may also be written as a table with one key, whose value must be the unit value,
  // here a default SpecValue.
  auto from_table = detail::read_agent_kind_variant(SpecValue(SpecTable{{"logstash", SpecValue()}}));
  ASSERT_TRUE(from_table);
  EXPECT_EQ(*from_table, ql_core::AgentKind::Logstash);
  // Variant names are case-sensitive. The number of keys is checked before the names, so the table
  // with "a" and "b" fails for having two keys, not for unknown variants.
  const std::pair<SpecValue, const char*> bad[] = {
      {SpecValue("Vector"),
       "unknown variant `Vector`, expected one of `telegraf`, `elastic-agent`, `quenlore-agent`, `vector`, `logstash`"},
      {SpecValue(SpecTable{{"vector", SpecValue(true)}}), "vector: invalid type: boolean `true`, expected unit"},
      {SpecValue(SpecTable{}), "invalid value: map, expected map with a single key"},
      {SpecValue(SpecTable{{"a", SpecValue()}, {"b", SpecValue()}}), "invalid value: map, expected map with a single key"},
      {SpecValue(std::uint64_t{3}), "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& [value, message] : bad) {
    auto r = detail::read_agent_kind_variant(value);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().shown(), message);
  }
}

TEST(RecordRules, FloatsAndLists) {
  EXPECT_EQ(detail::read_f64(SpecValue(std::uint64_t{1})), 1.0);
  EXPECT_EQ(detail::read_f64(SpecValue::integer(-3)), -3.0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. The read rounds to 2^53 and does not
  // fail.
  EXPECT_EQ(detail::read_f64(SpecValue(std::uint64_t{9007199254740993})), 9007199254740992.0);  // the nearest
  EXPECT_EQ(detail::read_f64(SpecValue(0.25)), 0.25);
  // Text that looks like a number is not converted.
  auto text = detail::read_f64(SpecValue("1"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().shown(), "invalid type: string \"1\", expected f64");
  // read_list applies the given element reader to the items and puts the failing index in front of
  // its error: item 0 reads, item 1 gives "[1]: ".
  auto kinds = detail::read_list<ql_core::AgentKind>(
      SpecValue(ql_core::SpecList{SpecValue("vector"), SpecValue(std::uint64_t{1})}), detail::read_agent_kind_variant);
  ASSERT_FALSE(kinds);
  EXPECT_EQ(kinds.error().shown(), "[1]: invalid type: integer `1`, expected string or map");
}

TEST(SettingsRecords, EmptyFormsAreKept) {
  // An empty array is a heartbeat that is present with default contents, not an absent one. It is
  // written back as an empty table, since the writer uses the table form.
  auto empty_array = deserialize_telegraf_settings(spec_of("[spec]\nheartbeat = []\n"));
  ASSERT_TRUE(empty_array);
  ASSERT_TRUE(empty_array->heartbeat);
  EXPECT_EQ(*empty_array->heartbeat, Heartbeat{});
  EXPECT_EQ(serialize_telegraf_settings(*empty_array),
            SpecValue(ql_core::SpecTable{{"heartbeat", SpecValue(ql_core::SpecTable{})}}));
  auto retention = deserialize_settings("retention", SpecValue(ql_core::SpecTable{}));
  ASSERT_TRUE(retention);
  EXPECT_EQ(serialize_settings(*retention), SpecValue(ql_core::SpecTable{}));
  // Unlike heartbeat, an empty telemetry gains a key on the way back: enabled = false is written
  // out.
  auto telemetry = deserialize_vector_settings(spec_of("[spec]\ntelemetry = {}\n"));
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(serialize_vector_settings(*telemetry).as_table()->at("telemetry"),
            SpecValue(ql_core::SpecTable{{"enabled", SpecValue(false)}}));
}

TEST(RecordWriters, DefaultsOnWriteBack) {
  auto targets = deserialize_targets(spec_of("[spec]\nsource = { connection = \"c\" }\n"));
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->max, 1000u);
  EXPECT_EQ(targets->key, TargetKey::Address);
  // The value is kept in a local because t refers into it; a reference into a temporary would
  // dangle.
  const SpecValue value = serialize_targets(*targets);
  const auto& t = *value.as_table();
  // The table has two entries, one of them the defaulted max, so a writer that starts to emit
  // another default fails here.
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("max"), SpecValue(std::uint64_t{1000}));
  // approval = false and windows = [] vanish on writing, while the empty selector stays. The empty
  // agentKinds list is kept, and guardrails appears as an empty table although the input lacks it.
  auto stage = deserialize_rollout_policy(spec_of(
      "[spec]\nappliesTo = { agentKinds = [] }\nstages = [{ name = \"a\", selector = {}, approval = false, windows = [] }]\n"));
  ASSERT_TRUE(stage);
  const SpecValue policy = serialize_rollout_policy(*stage);
  const auto& written = *policy.as_table();
  EXPECT_EQ(written.at("appliesTo"), SpecValue(ql_core::SpecTable{{"agentKinds", SpecValue(ql_core::SpecList{})}}));
  EXPECT_EQ(written.at("stages"), SpecValue(ql_core::SpecList{SpecValue(ql_core::SpecTable{
                                      {"name", SpecValue("a")}, {"selector", SpecValue(ql_core::SpecTable{})}})}));
  EXPECT_EQ(written.at("guardrails"), SpecValue(ql_core::SpecTable{}));
}

TEST(RecordRules, UnknownKeysInByteOrderAndCaseSensitive) {
  // None of the three keys is known. "I" (0x49) sorts before "a" (0x61) by bytes, so Interval is
  // reported first, ahead of alpha and of the required fields that are absent.
  auto j = deserialize_journey(SpecValue(ql_core::SpecTable{{"zeta", SpecValue(true)}, {"alpha", SpecValue(true)}, {"Interval", SpecValue("1s")}}));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().path, (ql_core::ValuePath{ql_core::PathSegment::key("Interval")}));
  auto sixty = deserialize_journey(SpecValue(std::uint64_t{60}));
  ASSERT_FALSE(sixty);
  EXPECT_EQ(sixty.error().shown(), "invalid type: integer `60`, expected struct Journey");
}

}  // namespace
}  // namespace de_dudu
