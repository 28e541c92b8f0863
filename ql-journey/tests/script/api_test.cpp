/*
 * Pins how script call arguments, given as JSON values, become selectors, action options and text
 * to type, and the exact refusal for input that does not fit. The args helper turns a JSON array
 * literal into the argument list, which the tests pass on with an argument index or the known
 * option names. A result is tested for success before its value is read.
 */
#include "ql_journey/script/api.h"

#include <gtest/gtest.h>

using namespace ql_journey;
using nlohmann::json;

namespace {

std::vector<json> args(const char* array_text) {
  std::vector<json> out;
  for (auto& v : json::parse(array_text)) out.push_back(v);
  return out;
}

TEST(Api, SelectorArgumentIsAnErrorKindRefusal) {
  auto s = selector_argument(args(R"(["a", {"css": "b"}])"), 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(selector_text(*s), R"({ css: "b" })");
  auto missing = selector_argument(args("[]"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), OpError::error("invalid selector null"));
  EXPECT_EQ(selector_argument(args(R"([{"x":1}])"), 0).error(),
            OpError::error(R"(unknown selector field "x")"));
}

TEST(Api, Options) {
  constexpr std::string_view click[] = {"count"};
  constexpr std::string_view wait_for[] = {"timeout", "state"};
  struct Case {
    const char* args;
    // The message lists these names in this order and takes the first as its example, so wait_for
    // suggests timeout.
    std::span<const std::string_view> known;
    const char* error;  // nullptr: accepted
    // Null or left-out options are absent, while an empty object is present though it sets
    // nothing.
    bool present;
  } cases[] = {
      {R"([null])", click, nullptr, false},
      {R"([null, null])", click, nullptr, false},
      {R"([null, {"count": 2}])", click, nullptr, true},
      {R"([null, {}])", click, nullptr, true},
      {R"([null, {"timeout": 5}])", click, R"(unknown option "timeout" (known: count))", false},
      {R"([null, {"zeta": 1, "alpha": 2}])", wait_for,
       R"(unknown option "alpha" (known: timeout, state))", false},
      {R"([null, 5])", click, "options must be an object such as { count: \xE2\x80\xA6 }, not 5",
       false},
      {R"([null, "x"])", wait_for,
       "options must be an object such as { timeout: \xE2\x80\xA6 }, not \"x\"", false},
  };
  // The zeta and alpha case expects alpha because json keeps object keys sorted, whatever order
  // the script wrote them in.
  for (const auto& c : cases) {
    auto r = parse_action_options(args(c.args), c.known);
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), OpError::error(c.error)) << c.args;
    } else {
      ASSERT_TRUE(r) << c.args;
      EXPECT_EQ(r->has_value(), c.present) << c.args;
    }
  }
}

TEST(Api, ValuesToType) {
  std::map<std::string, std::string> secrets{{"password", "hunter2"}};
  std::pair<const char*, const char*> good[] = {
      {"null", ""},          {R"("abc")", "abc"},  {"42", "42"},
      {"2.5", "2.5"},        {"true", "true"},     {R"([1,"a"])", R"([1,"a"])"},
      {R"({"secret":"password"})", "hunter2"},
  };
  for (const auto& [in, out] : good) {
    auto v = secret_value(secrets, json::parse(in));
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(*v, out) << in;
  }
  // Unlike the array above, which is typed as its JSON text, these objects are refused.
  std::pair<const char*, const char*> bad[] = {
      {R"({"secret":"pin"})", R"("pin" is not one of the journey's secrets)"},
      {R"({"secret":5})", "a text or app.secret(name) is expected"},
      {R"({"value":"x"})", "a text or app.secret(name) is expected"},
  };
  for (const auto& [in, message] : bad) {
    EXPECT_EQ(secret_value(secrets, json::parse(in)).error(), OpError::error(message)) << in;
  }
}

}  // namespace
