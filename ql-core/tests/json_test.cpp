/*
 * Checks how JSON values become text: json_text writes the compact form, json_pretty the indented
 * one, and valid_utf8 repairs bare strings. The tests build values in memory and compare the
 * written bytes with a literal. Finite floating point numbers and a deeply nested object are also
 * parsed back, so that a loss the eye would miss still fails. The replacement of bad bytes is
 * checked both inside JSON strings and keys and on its own.
 */
#include "ql_core/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace ql_core {
namespace {

TEST(JsonText, ObjectsInByteOrderOrDeclaredOrder) {
  // A plain json object sorts its keys by byte: "A" is 0x41, "_" is 0x5f and "a" is 0x61, so "_x"
  // falls between "Alpha" and "alpha". An ordered_json keeps the order of insertion.
  nlohmann::json sorted = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"_x", 4}};
  EXPECT_EQ(json_text(sorted), R"({"Alpha":2,"_x":4,"alpha":3,"zeta":1})");
  nlohmann::ordered_json declared;
  declared["zeta"] = 1;
  declared["alpha"] = nlohmann::ordered_json::array({true, nullptr, "x"});
  EXPECT_EQ(json_text(declared), R"({"zeta":1,"alpha":[true,null,"x"]})");
}

TEST(JsonText, StringsAreEscapedAndInvalidUtf8Replaced) {
  nlohmann::json v = std::string("q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9 \xff end");
  EXPECT_EQ(json_text(v),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9 \xef\xbf\xbd end\"");
  // Keys too, and nothing throws.
  nlohmann::json obj;
  // The key is a three-byte character cut short and gives one replacement. The value encodes a
  // surrogate: 0xa0 may not follow 0xed, so each of its three bytes is replaced by itself.
  obj[std::string("k\xe2\x82")] = std::string("\xed\xa0\x80");
  EXPECT_EQ(json_text(obj), "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(JsonText, NumbersShortestRoundTrip) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json(0), "0"},
      {nlohmann::json(-42), "-42"},
      {nlohmann::json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {nlohmann::json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {nlohmann::json(12.0), "12.0"},
      {nlohmann::json(0.1), "0.1"},
      {nlohmann::json(2.5), "2.5"},
      {nlohmann::json(-0.0), "-0.0"},
      {nlohmann::json(1e15), "1000000000000000.0"},
      {nlohmann::json(1e16), "1e16"},
      {nlohmann::json(1e-5), "0.00001"},
      {nlohmann::json(1e-7), "1e-7"},
      {nlohmann::json(1.25e300), "1.25e300"},
      {nlohmann::json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {nlohmann::json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(json_text(v), want);
    // NaN and infinity are written as null, and reading a null back as a double would throw, so
    // only finite values make the round trip.
    if (v.is_number_float() && std::isfinite(v.get<double>())) {
      EXPECT_EQ(nlohmann::json::parse(json_text(v)).get<double>(), v.get<double>()) << want;
    }
  }
}

TEST(JsonPretty, TwoSpaceIndentAndEmptyContainers) {
  nlohmann::ordered_json v;
  v["name"] = "x";
  v["list"] = {1, 2};
  v["empty_list"] = nlohmann::ordered_json::array();
  v["empty_obj"] = nlohmann::ordered_json::object();
  // A braced list of pairs that start with a string becomes an object, while the {1, 2} above
  // becomes an array.
  v["nested"] = {{"a", nlohmann::ordered_json::array({nlohmann::ordered_json::object()})}};
  EXPECT_EQ(json_pretty(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(json_pretty(nlohmann::json("s")), "\"s\"");
  EXPECT_EQ(json_pretty(nlohmann::json::object()), "{}");
}

TEST(JsonText, DeepNestingDoesNotExhaustTheStack) {
  // The value starts as one empty array and the loop wraps it 299999 times, which gives 300000
  // brackets on each side. A writer that called itself once per level could run out of stack here.
  constexpr int kDepth = 300000;
  nlohmann::json v = nlohmann::json::array();
  for (int i = 1; i < kDepth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string text = json_text(v);
  EXPECT_EQ(text, std::string(kDepth, '[') + std::string(kDepth, ']'));
  nlohmann::json obj = nlohmann::json::object();
  // The depth is far smaller here because the indentation grows with each level: 1000 levels
  // already take about two million spaces.
  for (int i = 0; i < 1000; ++i) obj = nlohmann::json{{"k", std::move(obj)}};
  EXPECT_EQ(nlohmann::json::parse(json_pretty(obj)), obj);
  EXPECT_EQ(json_text(nlohmann::json{{"a", {{"b", {1, {{"c", nullptr}}}}}}}),
            R"({"a":{"b":[1,{"c":null}]}})");
}

TEST(ValidUtf8, ReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(valid_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because "\xffb" would be read as a single hex escape.
  EXPECT_EQ(valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(valid_utf8("\xe2\x82"), "\xef\xbf\xbd");  // truncated three-byte character
  EXPECT_EQ(valid_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  // The length is given because a plain C string would end at the NUL, which is valid UTF-8 and
  // must be kept.
  EXPECT_EQ(valid_utf8(std::string("\0x", 2)), std::string("\0x", 2));
}

}  // namespace
}  // namespace ql_core
