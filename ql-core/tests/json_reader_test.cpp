// The strict JSON record reader: found texts, messages and typed readers.
#include "ql_core/json_reader.h"

#include <gtest/gtest.h>

namespace ql_core::json_reader {
namespace {

using nlohmann::json;

// Each text is parsed first, so the wording follows the kind the parser stored.
// 18446744073709551615 still fits an unsigned 64-bit integer, while 123456789012345680000 does not
// and is stored as a double, which is why it is shown with an exponent. Strings are shown escaped
// again, and containers by kind alone, without their contents.
TEST(JsonReader, FoundTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"5.0", "floating point `5.0`"},
      {"0.25", "floating point `0.25`"},
      {"1e20", "floating point `1e20`"},
      {"1e-7", "floating point `1e-7`"},
      {"123456789012345680000", "floating point `1.2345678901234568e20`"},
      {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(found_text(json::parse(text)), found) << text;
  // The ".0" keeps a whole double from reading like an integer. 0.00001 is still written out in
  // plain digits, while 1e16 takes the exponent form.
  EXPECT_EQ(float_text(2), "2.0");
  EXPECT_EQ(float_text(0.00001), "0.00001");
  EXPECT_EQ(float_text(1e16), "1e16");
  EXPECT_EQ(float_text(-1.5e-300), "-1.5e-300");
}

TEST(JsonReader, Messages) {
  // The wording depends on the number of keys: one stands alone, two are joined by "or", three or
  // more follow "one of". The unknown field and unknown variant messages take this finished text
  // as their expected part.
  EXPECT_EQ(key_list({"app"}), "`app`");
  EXPECT_EQ(key_list({"width", "height"}), "`width` or `height`");
  EXPECT_EQ(key_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x{}", key_list({"a"})), "unknown field `x{}`, expected `a`");
  EXPECT_EQ(missing_field("app"), "missing field `app`");
  EXPECT_EQ(duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ(invalid_length(1, struct_length_text("Desktop", 1)), "invalid length 1, expected struct Desktop with 1 element");
  EXPECT_EQ(struct_length_text("Viewport", 2), "struct Viewport with 2 elements");
  EXPECT_EQ(unknown_variant("Hello", key_list({"hello", "apps", "open"})),
            "unknown variant `Hello`, expected one of `hello`, `apps`, `open`");
}

TEST(JsonReader, TypedReaders) {
  EXPECT_EQ(*read_u32(json::parse("4294967295")), 4294967295u);
  // 4294967296 is 2^32, one past the largest u32. An integer out of range is an invalid value,
  // while another kind of JSON value is an invalid type, so 2.0 is refused by type although it is
  // whole.
  EXPECT_EQ(read_u32(json::parse("4294967296")).error().message(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u32(json::parse("-1")).error().message(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32(json::parse("2.0")).error().message(), "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(read_u8(json::parse("256")).error().message(), "invalid value: integer `256`, expected u8");
  // An exponent makes the parser store a double, so 1e3 is refused as a float and shown as 1000.0.
  EXPECT_EQ(read_u64(json::parse("1e3")).error().message(), "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(read_u64(json::parse("true")).error().message(), "invalid type: boolean `true`, expected u64");
  EXPECT_EQ(*read_i64(json::parse("-9223372036854775808")), INT64_MIN);
  // 2^63 fits the parser's unsigned integer but is one past the largest i64, so it is a range
  // error and not a type error.
  EXPECT_EQ(read_i64(json::parse("9223372036854775808")).error().message(),
            "invalid value: integer `9223372036854775808`, expected i64");
  // The float reader accepts integers, although the integer readers refuse floats.
  EXPECT_EQ(*read_f64(json::parse("3")), 3.0);
  EXPECT_EQ(read_f64(json::parse("\"3\"")).error().message(), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(read_bool(json::parse("null")).error().message(), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_string(json::parse("{}")).error().message(), "invalid type: map, expected a string");
  EXPECT_EQ(read_string_list(json::parse("[\"a\", 7]")).error().message(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read_string_list(json::parse("{}")).error().message(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_string_map(json::parse("[]")).error().message(), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_string_map(json::parse(R"({"b":"2","a":"1"})"))->begin()->first, "a");
}

TEST(JsonReader, MapAccessTakesKeysThenValues) {
  json object = json::parse(R"({"allowHosts":["a"],"other":1})");
  MapAccess map(object);
  // The position in this array is the index that next_field returns, and its order is also the
  // order of names in the error text.
  constexpr std::string_view keys[] = {"startUrl", "allowHosts", "viewport"};
  auto first = next_field(map, keys);
  ASSERT_TRUE(first && *first);
  // The outer layer tells success from error, the inner one a key from the end of the map.
  // allowHosts sorts before other, so it comes first and gives index 1.
  EXPECT_EQ(**first, 1u);
  auto hosts = map_next_value(map);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, std::vector<std::string>{"a"});
  // The value was taken: a second read finds nothing pending.
  EXPECT_EQ(map_next_value(map).error().message(), "value is missing");
  auto second = next_field(map, keys);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "unknown field `other`, expected one of `startUrl`, `allowHosts`, `viewport`");
  // The refused key was already consumed, so the next call reaches the end, which is a success
  // holding no index.
  auto end = next_field(map, keys);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(JsonReader, SeqAccessLengths) {
  json array = json::parse("[1]");
  SeqAccess seq(array, "Viewport", 2);
  EXPECT_TRUE(seq.element(0));
  EXPECT_FALSE(seq.element(1));
  EXPECT_EQ(seq.missing(1).message(), "invalid length 1, expected struct Viewport with 2 elements");
  // Finishing accepts an array that is too short; the caller reports that case itself through
  // missing().
  EXPECT_TRUE(seq.finish());
  json longer = json::parse("[1, 2, 3]");
  // No element was read here, yet the message gives the array's whole length, 3.
  EXPECT_EQ(SeqAccess(longer, "Viewport", 2).finish().error().message(),
            "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace ql_core::json_reader
