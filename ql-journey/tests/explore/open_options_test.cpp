// The body of an exploration `open` request, by key and by position.
#include <gtest/gtest.h>

#include "ql_journey/explore/open_options.h"

namespace ql_journey {
namespace {

using nlohmann::json;

// Renders the outcome of reading one `open` body as a single line of text: the error message, or
// the fields that were read, with "-" for an absent app or viewport, a comma after each host and "
// shot" when a screenshot is wanted. The table test parses each JSON text and passes it through
// here, so accepted and refused bodies share one column of expected strings. A change to this
// format therefore has to be made in the accepted rows as well.
std::string read(const char* text) {
  auto o = open_options_from_value(json::parse(text));
  if (!o) return o.error().message();
  std::string out = "url=" + o->start_url + " app=" + o->app.value_or("-") + " hosts=";
  for (const auto& h : o->allow_hosts) out += h + ",";
  out += " viewport=" + (o->viewport ? std::to_string(o->viewport->width) + "x" + std::to_string(o->viewport->height) : "-");
  return out + (o->screenshot ? " shot" : "");
}

TEST(OpenOptions, ReadsByKeyAndByPosition) {
  // Null is accepted for app and viewport but refused by key for start_url, screenshot and
  // allow_hosts. When a body has two faults, the row fixes which one is reported: nlohmann::json
  // sorts object keys, so the order in the text does not count, and a wrong element type is
  // reported before an array that is too long.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "url= app=- hosts= viewport=-"},
      {"[]", "url= app=- hosts= viewport=-"},
      {R"({"startUrl":"u","allowHosts":["h"],"Screenshot":true})", "url= app=- hosts= viewport=-"},
      {R"({"start_url":"u","app":null,"allow_hosts":["h","h"],"viewport":[3,4],"screenshot":true})",
       "url=u app=- hosts=h,h, viewport=3x4 shot"},
      {R"({"app":"notepad","viewport":null})", "url= app=notepad hosts= viewport=-"},
      {R"(["u", null, [], null, true])", "url=u app=- hosts= viewport=- shot"},
      {R"(["u"])", "url=u app=- hosts= viewport=-"},
      {R"({"app":5})", "invalid type: integer `5`, expected a string"},
      {R"({"start_url":null})", "invalid type: null, expected a string"},
      {R"({"screenshot":null})", "invalid type: null, expected a boolean"},
      {R"({"allow_hosts":null})", "invalid type: null, expected a sequence"},
      {R"({"allow_hosts":["a",1]})", "invalid type: integer `1`, expected a string"},
      // The guard allows a host on every port: an entry with one would allow more than it says.
      {R"({"allow_hosts":["a.test","evil.test:18602"]})",
       "allow_hosts entry \"evil.test:18602\" has a port: an entry is a host or \"*.\" and a domain, and allows every port"},
      {R"(["u", null, ["[::1]:80"]])",
       "allow_hosts entry \"[::1]:80\" has a port: an entry is a host or \"*.\" and a domain, and allows every port"},
      {R"({"allow_hosts":["::1","*.a.test","a.test:8x"]})", "url= app=- hosts=::1,*.a.test,a.test:8x, viewport=-"},
      {R"({"viewport":{"width":1}})", "missing field `height`"},
      {R"({"viewport":{"width":1,"height":2,"depth":3}})", "unknown field `depth`, expected `width` or `height`"},
      {R"({"viewport":[-1,2]})", "invalid value: integer `-1`, expected u32"},
      {R"({"screenshot":1,"allow_hosts":2})", "invalid type: integer `2`, expected a sequence"},
      {R"(["u", null, [], null, true, 6])", "invalid length 6, expected fewer elements in array"},
      {R"(["u", null, "x", null, true, 6])", "invalid type: string \"x\", expected a sequence"},
      {"null", "invalid type: null, expected struct OpenOptions"},
      {"7", "invalid type: integer `7`, expected struct OpenOptions"},
      {"\"u\"", "invalid type: string \"u\", expected struct OpenOptions"},
      {"true", "invalid type: boolean `true`, expected struct OpenOptions"},
  };
  // The rows have no names, so a failure prints the JSON text to show which one it was.
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

}  // namespace
}  // namespace ql_journey
