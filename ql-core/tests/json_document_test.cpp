// The strict JSON text parser: syntax errors with their positions, number classes, nesting,
// repeated keys, and record reading from text against reading from a value.
#include <string>

#include <gtest/gtest.h>

#include "ql_core/json_reader.h"

namespace ql_core::json_reader {
namespace {

using nlohmann::json;

// The whole text as one value, by the strict rules; the error text or "ok".
std::string outcome(std::string_view text) {
  auto v = parse_json(text);
  return v ? "ok" : v.error().message();
}

TEST(JsonDocument, SyntaxErrorsWithPositions) {
  // Columns count bytes from 1 and name the byte at which the fault shows: in "trux" the "x" at 4.
  // Where the text ends too early it is the last byte, so "[1" gives 2, though an empty text still
  // gives column 1. Invalid UTF-8 inside a string is reported at the closing quote: the lone C3 in
  // the third byte of its text gives column 4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n  ]", "trailing comma at line 2 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[\n\"a\",\n\"b\" \"c\"]", "expected `,` or `]` at line 3 column 5"},
      // A byte-order mark begins no value; invalid UTF-8 in a string is refused.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"a\xC3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[\xFF]", "expected value at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(outcome(text), error) << text;
}

TEST(JsonDocument, AcceptsAndDecodes) {
  // The pair D83D DE00 joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. An
  // exponent too small for a double reads as zero, whereas one too large, such as 1e309, is an
  // error.
  const std::pair<std::string_view, json> cases[] = {
      {" {\"a\" : [1, -2, 2.5, true, false, null, \"x\"]}\r\n\t ",
       json{{"a", json::array({1, -2, 2.5, true, false, nullptr, "x"})}}},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", "\"\\/\b\f\n\r\t\u00e9\U0001F600"},
      {"\"caf\xC3\xA9\"", "caf\u00e9"},
      {"[]", json::array()},
      {"{}", json::object()},
      {"1e-400", 0.0},
  };
  for (const auto& [text, value] : cases) {
    auto v = parse_json(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(*v, value) << text;
  }
}

TEST(JsonDocument, NumberClasses) {
  // Whole numbers stay integers from -2^63 to 2^64 - 1; one step outside either end they become
  // doubles and lose digits. A decimal point or an exponent makes a double even of a whole value,
  // and so does "-0", since an integer could not keep the sign.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"-0", "floating point `-0.0`"},
      {"5.0", "floating point `5.0`"},
      {"1E2", "floating point `100.0`"},
      {"1e20", "floating point `1e20`"},
  };
  for (const auto& [text, found] : cases) {
    Document document(text);
    EXPECT_EQ(found_text(document.root()), found) << text;
  }
  Document big("18446744073709551616");
  // 2^64 is one past the range of u64, but it has already become a double by then, so the
  // complaint is about its type and not its value. Column 20 is its last digit.
  EXPECT_EQ(read_u64(big.root()).error().message(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
}

// Builds alternating lists and objects around inner, starting with a list; the closing loop runs
// backwards so that the brackets match. nested(3, "1") gives [{"k":[1]}].
std::string nested(int levels, std::string_view inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonDocument, NestingLimit) {
  EXPECT_EQ(outcome(nested(127, "1")), "ok");
  // The inner list is the 128th level, one too many. The first 24 characters are the message
  // without its position.
  EXPECT_EQ(outcome(nested(127, "[]")).substr(0, 24), "recursion limit exceeded");
  // The 128th opening is an object. Before it stand 64 lists of one byte and 63 objects of five
  // bytes ({"k":), 379 in all, so its brace is at column 380.
  EXPECT_EQ(outcome(nested(128, "")), "recursion limit exceeded at line 1 column " + std::to_string(64 + 63 * 5 + 1));
}

TEST(JsonDocument, RepeatedKeysKeepTheLastInAValueTree) {
  auto v = parse_json(R"({"b":1,"a":{"x":1,"x":[2]},"b":3})");
  ASSERT_TRUE(v);
  // The later "b" replaces the value of the first, and the same holds for "x" one level down. The
  // dump lists keys in sorted order, not in text order.
  EXPECT_EQ(v->dump(), R"({"a":{"x":[2]},"b":3})");
  // A member-by-member pass sees each entry in text order, repeats included.
  Document document(R"({"b":1, "a":{"x":1,"x":2}, "b":"three"})");
  // next_key moves the map on, and next_value then gives the value of that key, so the two calls
  // must alternate.
  MapAccess map(document.root());
  std::vector<std::string> seen;
  for (;;) {
    auto key = map.next_key();
    ASSERT_TRUE(key);
    // An empty optional inside a successful result marks the end of the object; a syntax error
    // would be a failed result and stop at the assertion above.
    if (!*key) break;
    auto value = map.next_value();
    ASSERT_TRUE(value);
    seen.push_back(std::string(**key) + "=" + value->to_json()->dump());
  }
  // The repeats of "b" both show up, but "a" is turned into a value tree by to_json, where the
  // last "x" wins again.
  EXPECT_EQ(seen, (std::vector<std::string>{"b=1", "a={\"x\":2}", "b=\"three\""}));
}

// A record for the reading rules: Viewport-like with one optional text.
struct Probe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Shows up in the expected texts, as in "1x2 none", when the optional label is absent.
  std::string label = "none";
};

// Reads a Probe from an object by key or from an array by position, so the order of the fields
// below is part of the format: [1,2,"x"] is width, height, label. The flag says whether a missing
// key is an error. Values go into out as soon as they are read, so a failure further on leaves it
// partly filled.
Status read_probe(Value value, Probe& out, UnknownKeys unknown) {
  const Field fields[] = {
      {"width", true, [&](Value v) -> Status {
         auto n = read_u32(v);
         // The error is passed on as it came, with the position of the value that caused it.
         if (!n) return std::unexpected(n.error());
         out.width = *n;
         return {};
       }},
      {"height", true, [&](Value v) -> Status {
         auto n = read_u32(v);
         if (!n) return std::unexpected(n.error());
         out.height = *n;
         return {};
       }},
      {"label", false, [&](Value v) -> Status {
         auto s = read_string(v);
         if (!s) return std::unexpected(s.error());
         out.label = *s;
         return {};
       }},
  };
  return read_record(value, "Probe", fields, unknown);
}

// Reads the record straight from the text, so its errors carry positions and repeated keys are
// still visible. Gives the error message, or the fields as "1x2 none".
std::string probe_text(std::string_view text, UnknownKeys unknown = UnknownKeys::Skip) {
  Probe p;
  auto r = read_text(text, [&](Value v) { return read_probe(v, p, unknown); });
  if (!r) return r.error().message();
  return std::to_string(p.width) + "x" + std::to_string(p.height) + " " + p.label;
}

// The same reading from a tree that nlohmann has already parsed. Positions and repeated keys are
// gone by then, which accounts for the differences between the two expected columns of the next
// test.
std::string probe_value(std::string_view text, UnknownKeys unknown = UnknownKeys::Skip) {
  Probe p;
  json value = json::parse(text);
  auto r = read_probe(value, p, unknown);
  if (!r) return r.error().message();
  return std::to_string(p.width) + "x" + std::to_string(p.height) + " " + p.label;
}

// A repeated "width" fails from text at the closing quote of the second key, column 18, but from a
// tree the last value, 2, has already won. A missing field is placed at the closing brace. An
// integer outside the range is an invalid value (-1), while another kind of number is an invalid
// type (1.0). An array that is too long is counted to its end before it is refused, so the message
// names 4 elements.
TEST(JsonDocument, RecordsFromTextAndFromValue) {
  // text, from text, from a value
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {R"({"height":2,"width":1})", "1x2 none", "1x2 none"},
      {R"([1,2,"x"])", "1x2 x", "1x2 x"},
      {R"({"width":1})", "missing field `height` at line 1 column 11", "missing field `height`"},
      {R"({"id":7})", "missing field `width` at line 1 column 8", "missing field `width`"},
      {R"({"width":1,"width":2,"height":3})", "duplicate field `width` at line 1 column 18", "2x3 none"},
      {R"({"width":-1,"height":2})", "invalid value: integer `-1`, expected u32 at line 1 column 11",
       "invalid value: integer `-1`, expected u32"},
      {R"({"width":1.0,"height":2})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"width":1,"height":2,"label":null})", "invalid type: null, expected a string at line 1 column 34",
       "invalid type: null, expected a string"},
      {R"([1])", "invalid length 1, expected struct Probe with 3 elements at line 1 column 3",
       "invalid length 1, expected struct Probe with 3 elements"},
      {R"([1,2,"x",4])", "invalid length 4, expected fewer elements in array at line 1 column 11",
       "invalid length 4, expected fewer elements in array"},
      {R"("wide")", "invalid type: string \"wide\", expected struct Probe at line 1 column 6",
       "invalid type: string \"wide\", expected struct Probe"},
      {R"({"other":[{}],"width":1,"height":2})", "1x2 none", "1x2 none"},
  };
  for (const auto& [text, from_text, from_value] : cases) {
    EXPECT_EQ(probe_text(text), from_text) << text;
    EXPECT_EQ(probe_value(text), from_value) << text;
  }
  // The unknown key is refused as soon as it is read, at its closing quote in column 14, before
  // the missing height comes to light at the closing brace.
  EXPECT_EQ(probe_text(R"({"width":1,"x":0})", UnknownKeys::Refuse),
            "unknown field `x`, expected one of `width`, `height`, `label` at line 1 column 14");
}

TEST(JsonDocument, ReadingMeetsErrorsInTextOrder) {
  // The record's own error comes before a syntax error further on.
  EXPECT_EQ(probe_text(R"({"width":"a", "height": [)"), "invalid type: string \"a\", expected u32 at line 1 column 12");
  // A syntax error before the record's own error comes first.
  EXPECT_EQ(probe_text(R"({"width" 1, "height":"a"})"), "expected `:` at line 1 column 10");
  // A duplicate key is judged before its missing colon, a skipped value is still checked.
  EXPECT_EQ(probe_text(R"({"width":1,"width" 2})"), "duplicate field `width` at line 1 column 18");
  EXPECT_EQ(probe_text(R"({"other":[1 2],"width":1,"height":2})"), "expected `,` or `]` at line 1 column 13");
  // "trailing characters" only after the record read well.
  EXPECT_EQ(probe_text(R"({"width":1} x)"), "missing field `height` at line 1 column 11");
  EXPECT_EQ(probe_text(R"({"width":1,"height":2}  x)"), "trailing characters at line 1 column 25");
  // White space after the record, line ends included, does not count as trailing characters.
  EXPECT_EQ(probe_text("{\"width\":1,\"height\":2}\n \t\r\n"), "1x2 none");
}

// A string past a document's bound keeps only its start (at a character boundary), counts its
// whole decoded length, is refused by every reader that takes it whole, and is still checked:
// invalid UTF-8 and a missing end are found after the cut too.
TEST(JsonDocument, StringsPastTheBoundKeepOnlyTheirStart) {
  constexpr std::size_t bound = 2048;
  const std::string whole(bound, 'a');
  // Exactly 2048 decoded bytes still fit; the quotes do not count towards the bound.
  Document fits("\"" + whole + "\"", bound);
  EXPECT_FALSE(fits.root().is_cut());
  EXPECT_EQ(read_string(fits.root()), whole);

  struct Case {
    std::string text;
    std::size_t length;
    // What string() still returns. In the last case two-byte "é" would begin at the final kept
    // byte, so the start ends one byte short of kCutStringKept instead of splitting it.
    std::string start;
  } cases[] = {
      {"\"" + whole + "b\"", bound + 1, std::string(kCutStringKept, 'a')},
      // Escapes count as what they decode to.
      {"\"" + std::string(bound - 1, 'a') + "\\u00e9\"", bound + 1, std::string(kCutStringKept, 'a')},
      {"\"" + std::string(bound - 1, 'a') + "\\n" + std::string(5000, 'c') + "\"", bound + 5000, std::string(kCutStringKept, 'a')},
      // A character across the kept start is left out whole.
      {"\"" + std::string(kCutStringKept - 1, 'a') + "\u00e9" + std::string(bound, 'b') + "\"", kCutStringKept + 1 + bound,
       std::string(kCutStringKept - 1, 'a')},
  };
  for (const auto& c : cases) {
    Document d(c.text, bound);
    Value v = d.root();
    ASSERT_TRUE(v.is_string()) << c.length;
    EXPECT_TRUE(v.is_cut());
    EXPECT_EQ(v.string_size(), c.length);
    EXPECT_EQ(v.string(), c.start);
    // The message names the full decoded length, although most of the string was not kept, and the
    // position is the closing quote, the last byte of the text.
    const std::string refused = "invalid length " + std::to_string(c.length) +
                                ", expected a string of at most 2048 bytes at line 1 column " + std::to_string(c.text.size());
    EXPECT_EQ(read_string(v).error().message(), refused);
    EXPECT_EQ(v.to_json().error().message(), refused);
  }

  // Inside a value tree, as a key or a value, the first cut string fails the conversion.
  const std::string long_text = "\"" + std::string(bound + 1, 'k') + "\"";
  // The cut string stands once as a member's value and once as a key; both must make to_json fail.
  for (const std::string& text : {"[1,{\"a\":" + long_text + "}]", "[1,{" + long_text + ":2}]"}) {
    Document d(text, bound);
    // A cut string is still valid JSON, so check() passes; the refusal comes when the value is
    // converted.
    ASSERT_TRUE(d.root().check());
    // Offset plus length gives the column of the closing quote, counted from 1. In the first text
    // 8 bytes stand before the string and it takes 2051 with its quotes, hence column 2059.
    EXPECT_EQ(d.root().to_json().error().message(),
              "invalid length 2049, expected a string of at most 2048 bytes at line 1 column " +
                  std::to_string(text.find(long_text) + long_text.size()));
    EXPECT_TRUE(d.root().element(0).to_json());  // what lies beside it is read as ever
  }

  // The opening quote and the 2048 bytes of whole fill columns 1 to 2049. In the first text "a"
  // and FF follow, and the fault is reported at the closing quote, 2052; in the second the "x"
  // after the backslash is at 2052; the third ends at 2051.
  const std::pair<std::string, std::string> faults[] = {
      {"\"" + whole + "a\xff\"", "invalid unicode code point at line 1 column 2052"},
      {"\"" + whole + "a\\x\"", "invalid escape at line 1 column 2052"},
      {"\"" + whole + "aa", "EOF while parsing a string at line 1 column 2051"},
  };
  for (const auto& [text, error] : faults) {
    Document d(text, bound);
    EXPECT_EQ(d.root().check().error().message(), error);
  }
  // A bound below the kept start is raised to it: a cut string never reads as a whole one.
  Document low("\"" + std::string(kCutStringKept, 'z') + "\"", 10);
  EXPECT_FALSE(low.root().is_cut());
}

TEST(JsonDocument, UnplacedValuesCarryNoPosition) {
  Document document(R"({"a": [1, "x"]})");
  MapAccess map(document.root());
  // A value can be asked for once its key has been read.
  ASSERT_TRUE(map.next_key());
  auto value = map.next_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(read_string_list(*value).error().message(), "invalid type: integer `1`, expected a string at line 1 column 8");
  // unplaced() drops the position for the elements read through the value too, not just for the
  // list itself.
  EXPECT_EQ(read_string_list(value->unplaced()).error().message(), "invalid type: integer `1`, expected a string");
  // end_error places a message at the object's closing brace, here column 15, although the loop
  // over the entries was not run to its end.
  EXPECT_EQ(map.end_error("missing field `op`").message(), "missing field `op` at line 1 column 15");
  Document broken(R"({"a": [1, }]})");
  MapAccess again(broken.root());
  ASSERT_TRUE(again.next_key());
  // next_value hands out the list before its contents are judged. The fault inside, a brace where
  // an element should start, appears when check() goes through it.
  EXPECT_EQ(again.next_value()->check().error().message(), "expected value at line 1 column 11");
}

}  // namespace
}  // namespace ql_core::json_reader
