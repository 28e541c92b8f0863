// Template and use records: reading faults with their paths, write-back, option references.
#include <gtest/gtest.h>

#include "de_dudu/objects.h"
#include "de_dudu/parse.h"

namespace de_dudu {
namespace {

using ql_core::SpecTable;
using ql_core::SpecValue;

// The text becomes the value of a key `v`, because the root of a TOML document is a table; that
// way a test can hand a reader a bare array or string as well.
SpecValue value_of(const std::string& toml) {
  auto v = parse_spec_text("v = " + toml);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  return v ? v->as_table()->at("v") : SpecValue();
}

// A read that works gives the fixed text "(read)" and its value is dropped, so one table of
// strings can hold both faults and inputs that must be accepted.
template <typename F>
std::string error_of(F reader, const std::string& toml) {
  auto r = reader(value_of(toml));
  return r ? "(read)" : r.error().shown();
}

TEST(TemplateRecords, ReadingFaults) {
  const std::string eight = "one of `string`, `integer`, `number`, `boolean`, `duration`, `list`, `table`, `secret`";
  // The key path leads the message, joined by dots, as in `tags.a`; a missing field of the record
  // itself has no path. A record may also come as an array filled by position, so `[]` fails for
  // its length and not for its type.
  const std::pair<std::string, std::string> use[] = {
      {"{}", "missing field `template`"},
      {"{ template = \"t\", tags = { a = 1 } }", "tags.a: invalid type: integer `1`, expected a string"},
      {"{ template = \"t\", with = 1 }", "with: invalid type: integer `1`, expected a map"},
      {"{ template = \"t\", x = 1 }", "x: unknown field `x`, expected one of `template`, `with`, `tags`, `alertLabels`, `notes`"},
      {"[]", "invalid length 0, expected struct Use with 5 elements"},
      {"{ template = \"t\", with = { a = [{ b = { c = 1 } }] } }", "(read)"},
  };
  for (const auto& [toml, message] : use) EXPECT_EQ(error_of(deserialize_use, toml), message) << toml;
  // A parameter has six positions, so the array of seven is refused for its last element. `type`
  // may be a string or a map with a single key. A wrong value in `required` is reported even
  // though `type` is missing too.
  const std::pair<std::string, std::string> param[] = {
      {"{ type = \"String\" }", "type: unknown variant `String`, expected " + eight},
      {"{ type = 1 }", "type: invalid type: integer `1`, expected string or map"},
      {"{ type = { string = 1 } }", "type.string: invalid type: integer `1`, expected unit"},
      {"{ type = {} }", "type: invalid value: map, expected map with a single key"},
      {"{ type = \"list\", values = \"a\" }", "values: invalid type: string \"a\", expected a sequence"},
      {"{ required = 1 }", "required: invalid type: integer `1`, expected a boolean"},
      {"{ required = true }", "missing field `type`"},
      {"[\"string\", true, 1, [], false, \"d\", 7]", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& [toml, message] : param) EXPECT_EQ(error_of(deserialize_param, toml), message) << toml;
  EXPECT_EQ(error_of(deserialize_alert, "{}"), "missing field `window`");
  EXPECT_EQ(error_of(deserialize_alert, "{ window = \"5m\" }"), "missing field `for`");
  // The number in the message is not the length of the input: this array holds one element and 2
  // is reported.
  EXPECT_EQ(error_of(deserialize_alert, "[\"e\"]"), "invalid length 2, expected struct Alert with 7 elements");
  EXPECT_EQ(error_of(deserialize_alert, "{ window = \"5m\", for = \"1m\" }"), "(read)");
  EXPECT_EQ(error_of(deserialize_for_each, "{ tag = \"t\" }"), "missing field `param`");
  EXPECT_EQ(error_of(deserialize_for_each, "{ p = 1 }"), "p: unknown field `p`, expected `param` or `tag`");
  // No field is required here, so an empty array reads, unlike the one given to deserialize_use
  // above.
  EXPECT_EQ(error_of(deserialize_use_defaults, "[]"), "(read)");
  EXPECT_EQ(error_of(deserialize_use_defaults, "{ tag = {} }"), "tag: unknown field `tag`, expected `tags` or `alertLabels`");
}

TEST(TemplateRecords, WriteBack) {
  // Empty tables are left out on writing: `with` and `tags` go in as `{}` and only `template`
  // comes out.
  EXPECT_EQ(serialize_use(*deserialize_use(value_of("{ template = \"t\", with = {}, tags = {} }"))),
            SpecValue(SpecTable{{"template", SpecValue("t")}}));
  const SpecValue nested = value_of("{ template = \"t\", with = { a = [{ b = { c = 1 } }] }, notes = \"n\" }");
  EXPECT_EQ(serialize_use(*deserialize_use(nested)), nested);
  // False flags and an empty `values` are left out as well, so what is written can be shorter than
  // what was read.
  EXPECT_EQ(serialize_param(*deserialize_param(value_of("{ type = \"list\", required = false, alert = false, values = [] }"))),
            SpecValue(SpecTable{{"type", SpecValue("list")}}));
  const SpecValue full = value_of("{ type = \"string\", required = true, default = \"a\", values = [\"a\"], alert = true, description = \"d\" }");
  EXPECT_EQ(serialize_param(*deserialize_param(full)), full);
  EXPECT_EQ(serialize_for_each(*deserialize_for_each(value_of("{ param = \"p\" }"))),
            SpecValue(SpecTable{{"param", SpecValue("p")}}));
  const SpecValue alert = value_of("{ absent = \"up\", window = \"5m\", for = \"1m\", labels = { a = \"b\" } }");
  EXPECT_EQ(serialize_alert(*deserialize_alert(alert)), alert);
  EXPECT_EQ(serialize_use_defaults(UseDefaults{}), SpecValue(SpecTable{}));
}

TEST(TemplateRecords, OptionReferences) {
  // Folds the optional variant into one string: "none" for a value that is no reference, and "-"
  // where a reference carries no format.
  auto kind = [](const std::string& toml) -> std::string {
    auto r = classify_option_reference(value_of(toml));
    if (!r) return "none";
    return std::visit(
        [](const auto& ref) -> std::string {
          using R = std::decay_t<decltype(ref)>;
          // The last branch takes whatever alternative remains and reads `values`, so an added
          // alternative without that member would stop the build here.
          if constexpr (std::is_same_v<R, ParamReference>) return "param " + ref.param + " " + ref.format.value_or("-");
          else if constexpr (std::is_same_v<R, EachReference>) return "each " + ref.format.value_or("-");
          else if constexpr (std::is_same_v<R, ComponentReference>) return "component " + ref.component;
          else return "tagKeys " + std::to_string(ref.values.size());
        },
        *r);
  };
  EXPECT_EQ(kind("{ param = \"p\" }"), "param p -");
  EXPECT_EQ(kind("{ param = \"p\", format = \"%s\" }"), "param p %s");
  // A format that is no string is dropped and the reference stands, whereas the unknown key on the
  // next line makes the whole table no reference.
  EXPECT_EQ(kind("{ param = \"p\", format = 1 }"), "param p -");
  EXPECT_EQ(kind("{ param = \"p\", x = 1 }"), "none");
  EXPECT_EQ(kind("{ each = true, format = \"f\" }"), "each f");
  EXPECT_EQ(kind("{ each = false }"), "none");
  EXPECT_EQ(kind("{ param = 1, each = true }"), "none");
  EXPECT_EQ(kind("{ component = \"c\" }"), "component c");
  EXPECT_EQ(kind("{ component = \"c\", x = 1 }"), "none");
  EXPECT_EQ(kind("{ tagKeys = [\"a\", \"b\"] }"), "tagKeys 2");
  EXPECT_EQ(kind("{ tagKeys = \"a\" }"), "none");
  EXPECT_EQ(kind("\"text\""), "none");
}

}  // namespace
}  // namespace de_dudu
