// The agent API's records: request bodies as written, answers and the served configuration
// as read (from text with positions, from a value without), config.json's writer, and the
// runnable journey made from a served one.
#include <gtest/gtest.h>

#include "ql_core/json.h"
#include "quenlore_agent/service/client.h"

namespace quenlore_agent {
namespace {

using nlohmann::json;

// Both serializers are compared as whole texts, so key order and the choice between a null and a
// missing key are part of what is pinned here. Reordering fields in a writer fails this test even
// though the JSON means the same.
TEST(ClientRecords, EnrollAndCheckinBodies) {
  EnrollRequest enroll;
  enroll.hostname = "host-1";
  // The two empty optionals come out differently: the absent version leaves its key out, while the
  // absent message is written as null.
  enroll.browser = BrowserStatus{true, std::nullopt, 2, std::nullopt};
  EXPECT_EQ(ql_core::json_text(enroll_request_json(enroll)),
            R"({"hostname":"host-1","os":"windows","arch":"x86_64","version":"1.0.0-rc.5",)"
            R"("browser":{"available":true,"concurrency":2,"message":null}})");

  CheckinRequest checkin;
  checkin.browser = BrowserStatus{false, "Chromium 120", 1, "no browser"};
  // With no user, session or state, those three keys are left out, while the empty app list is
  // still written as [] and the message as null. The untouched checkin fields show their defaults:
  // health is "healthy", applied_artifact is null, and explore has no key.
  checkin.desktop = DesktopStatus{true, false, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt};
  checkin.results_dropped = 3;
  EXPECT_EQ(ql_core::json_text(checkin_request_json(checkin)),
            R"({"version":"1.0.0-rc.5","applied_artifact":null,"health":"healthy","message":null,)"
            R"("browser":{"available":false,"version":"Chromium 120","concurrency":1,"message":"no browser"},)"
            R"("desktop":{"enabled":true,"available":false,"apps":[],"message":null},"results_dropped":3})");

  // The same record is filled in further, so browser and results_dropped keep their values from
  // above. The quote in the user name checks escaping, and setting explore adds its key at the
  // very end.
  checkin.applied_artifact = "art-1";
  checkin.health = "degraded";
  checkin.message = "2 results dropped while the server was unreachable";
  checkin.desktop = DesktopStatus{true, true, "u\"1", 4, "active", {"notepad", "calc"}, std::nullopt};
  checkin.explore = ExploreStatus{2};
  EXPECT_EQ(ql_core::json_text(checkin_request_json(checkin)),
            R"({"version":"1.0.0-rc.5","applied_artifact":"art-1","health":"degraded",)"
            R"("message":"2 results dropped while the server was unreachable",)"
            R"("browser":{"available":false,"version":"Chromium 120","concurrency":1,"message":"no browser"},)"
            R"("desktop":{"enabled":true,"available":true,"user":"u\"1","session":4,"state":"active",)"
            R"("apps":["notepad","calc"],"message":null},"results_dropped":3,"explore":{"sessions":2}})");
}

// Turns a result of whichever type into one string, so a read that wrongly succeeds shows up as
// "ok" against the expected error text instead of touching an error that is not there.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message(); }

// The error texts are compared with their positions. A missing field is reported at the closing
// brace, the first point where it is certain: {"token":"t"} is 13 characters long, hence column
// 13.
TEST(ClientRecords, Answers) {
  auto e = read_enroll_response(R"({"instance_id":"i","token":"t","extra":[1]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->instance_id, "i");
  EXPECT_FALSE(e->pending_approval);
  EXPECT_EQ(error_of(read_enroll_response(R"({"token":"t"})")), "missing field `instance_id` at line 1 column 13");
  // A record may also come as an array of its fields in order, so this one is refused for its
  // length, 1 of 3, and not for being an array.
  EXPECT_EQ(error_of(read_enroll_response(R"(["i"])")),
            "invalid length 1, expected struct EnrollResponse with 3 elements at line 1 column 5");
  EXPECT_EQ(error_of(read_enroll_response(R"(null)")),
            "invalid type: null, expected struct EnrollResponse at line 1 column 4");

  // An absent next_checkin_s becomes 60, but an explicit 0 is kept as 0, so whoever uses the value
  // must be ready for zero.
  auto c = read_checkin_response("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->desired_artifact, std::nullopt);
  EXPECT_EQ(c->next_checkin_s, 60u);
  c = read_checkin_response(R"({"desired_artifact":null,"next_checkin_s":0})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next_checkin_s, 0u);
  // A whole number written with a fraction is still refused. The column is that of the number's
  // last character: the value starts at column 19, so 30.0 ends at 22 and -5 at 20.
  EXPECT_EQ(error_of(read_checkin_response(R"({"next_checkin_s":30.0})")),
            "invalid type: floating point `30.0`, expected u64 at line 1 column 22");
  EXPECT_EQ(error_of(read_checkin_response(R"({"next_checkin_s":-5})")),
            "invalid value: integer `-5`, expected u64 at line 1 column 20");
  // Column 42 is the closing quote of the second key: the duplicate is refused on its name, before
  // its value is read.
  EXPECT_EQ(error_of(read_checkin_response(R"({"desired_artifact":"a","desired_artifact":"b"})")),
            "duplicate field `desired_artifact` at line 1 column 42");

  // Three spellings of a UUID are accepted: 32 digits without hyphens, braces around the
  // hyphenated form, and the URN prefix in capitals. The text() checks below expect the lower-case
  // hyphenated form whatever was sent, so ids can be compared as text.
  auto r = read_results_response(R"({"items":[)"
                                 R"({"run_id":"123E4567E89B12D3A456426614174000","status":"rejected","reason":"evidence_too_large"},)"
                                 R"({"run_id":"{123e4567-e89b-12d3-a456-426614174001}","status":"accepted","reason":null},)"
                                 R"({"run_id":"URN:UUID:123e4567-e89b-12d3-a456-426614174002","status":"accepted"}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].run_id.text(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(r->items[0].reason, "evidence_too_large");
  EXPECT_EQ(r->items[1].reason, std::nullopt);
  EXPECT_EQ(r->items[2].run_id.text(), "123e4567-e89b-12d3-a456-426614174002");
  EXPECT_TRUE(read_results_response(R"({"items":[]})"));
  EXPECT_EQ(error_of(read_results_response("{}")), "missing field `items` at line 1 column 2");
  // A malformed id fails the whole answer, not just its item. A string of the wrong shape gets the
  // UUID parser's own message, while a number gets a type error.
  EXPECT_EQ(error_of(read_results_response(R"({"items":[{"run_id":"nope","status":"x"}]})")),
            "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4 at line 1 column 26");
  EXPECT_EQ(error_of(read_results_response(R"({"items":[{"run_id":7,"status":"x"}]})")),
            "invalid type: integer `7`, expected a formatted UUID string at line 1 column 21");

  const std::string id1 = "123e4567-e89b-12d3-a456-426614174000", id2 = "123e4567-e89b-12d3-a456-426614174001";
  // The first request is an object with an unknown field and no body, the second an array in the
  // order id, session, op, body. The missing body reads as null, and the second body's keys come
  // back sorted because the JSON type keeps its objects in key order.
  auto p = read_explore_poll(R"({"requests":[{"id":")" + id1 + R"(","session":")" + id2 +
                             R"(","op":"open","extra":1},[")" + id2 + R"(",")" + id1 + R"(","try",{"b":1,"a":[2]}]]})");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->requests.size(), 2u);
  EXPECT_TRUE(p->requests[0].body.is_null());
  EXPECT_EQ(p->requests[1].op, "try");
  EXPECT_EQ(p->requests[1].body.dump(), R"({"a":[2],"b":1})");
  // The first request is valid, yet the bad id in the second one fails the poll as a whole.
  EXPECT_EQ(error_of(read_explore_poll(R"({"requests":[{"id":")" + id1 + R"(","session":")" + id2 +
                                       R"(","op":"open"},{"id":5,"session":")" + id2 + R"(","op":"x"}]})")),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 127");
}

// Identifiers the runner keeps, logs, stores and sends back are refused past their bound before
// anything of them is copied; a result item's free text is kept only in part.
TEST(ClientRecords, ServerTextsHaveABound) {
  // The two lengths sit on either side of the bound: 1024 bytes are accepted and 1025 refused. The
  // refusal's column is the closing quote, so for instance_id it is 16 characters up to the
  // opening quote, plus 1025, plus 1, which is 1042.
  const std::string longest(kMaxIdentifier, 'i'), longer(kMaxIdentifier + 1, 'i');
  auto enrolled = read_enroll_response(R"({"instance_id":")" + longest + R"(","token":")" + longest + R"("})");
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->instance_id, longest);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"instance_id":")" + longer + R"(","token":"t"})",
       "invalid length 1025, expected instance_id of at most 1024 bytes at line 1 column 1042"},
      {R"({"instance_id":"i","token":")" + longer + R"("})",
       "invalid length 1025, expected token of at most 1024 bytes at line 1 column 1054"},
  };
  for (const auto& [body, error] : refused) EXPECT_EQ(error_of(read_enroll_response(body)), error);
  auto checked = read_checkin_response(R"({"desired_artifact":")" + longest + R"("})");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->desired_artifact, longest);
  EXPECT_EQ(error_of(read_checkin_response(R"({"desired_artifact":")" + longer + R"("})")),
            "invalid length 1025, expected desired_artifact of at most 1024 bytes at line 1 column 1047");

  // 1023 bytes, then a two-byte character across the bound.
  const std::string reason = std::string(kMaxServerText - 1, 'r') + "\u00e9" + std::string(5000, 'r');
  auto results = read_results_response(R"({"items":[{"run_id":"123e4567-e89b-12d3-a456-426614174000","status":")" +
                                       std::string(3000, 's') + R"(","reason":")" + reason + R"("}]})");
  ASSERT_TRUE(results) << results.error().message();
  // Unlike the identifiers, these texts are shortened without an error. The 3000-byte status is
  // cut to exactly 1024 bytes. The reason stops at 1023, because keeping byte 1024 would leave
  // half of a two-byte character and so invalid UTF-8.
  EXPECT_EQ(results->items[0].status, std::string(kMaxServerText, 's'));
  EXPECT_EQ(results->items[0].reason, std::string(kMaxServerText - 1, 'r'));
}

// An exploration request's texts have a bound too: an op past it is kept only in part (so it
// matches no op and is refused as unknown, naming its start and length); a body holding a text
// past the poll's bound is not kept and the request says why; the poll's other requests are
// read as sent.
TEST(ClientRecords, ExplorationTextsHaveABound) {
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  auto request = [&](const std::string& op, const std::string& body) {
    return R"({"id":")" + id + R"(","session":")" + id + R"(","op":")" + op + R"(","body":)" + body + "}";
  };
  // 1023 bytes, then a two-byte character across the cut.
  const std::string huge_op = std::string(kMaxServerText - 1, 'o') + "\u00e9" + std::string(kMaxExploreText, 'o');
  const std::string long_op(2000, 'x');
  // One byte past the bound for a text in an exploration body. It is used first inside a body,
  // where the poll survives, and at the end as an id, where it does not.
  const std::string url(kMaxExploreText + 1, 'u');
  const std::string text = R"({"requests":[)" + request(huge_op, "null") + "," + request(long_op, "null") + "," +
                           request("open", R"({"app":null,"start_url":")" + url + R"("})") + "," +
                           request("open", R"({"start_url":"https://a.test/"})") + "]}";
  auto polled = read_explore_poll(text);
  ASSERT_TRUE(polled) << polled.error().message();
  ASSERT_EQ(polled->requests.size(), 4u);
  // The length named is that of the op as sent, 1023 + 2 + 2097152 = 2098177 bytes, not of the
  // part kept. This op is also longer than the bound that rejects a body text, which shows that an
  // op is cut at any such length and does not fail the poll.
  EXPECT_EQ(polled->requests[0].op,
            std::string(kMaxServerText - 1, 'o') + "... (" + std::to_string(huge_op.size()) + " bytes in all)");
  EXPECT_EQ(polled->requests[1].op, std::string(kMaxServerText, 'x') + "... (2000 bytes in all)");
  EXPECT_EQ(polled->requests[2].body, nullptr);
  // The column is worked out from the text: find gives the zero-based offset of the first 'u',
  // adding the size reaches the closing quote, and 1 more turns that into a one-based column.
  EXPECT_EQ(polled->requests[2].body_error,
            "invalid length 2097153, expected a string of at most 2097152 bytes at line 1 column " +
                std::to_string(text.find(url) + url.size() + 1));
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ(polled->requests[3].body, (json{{"start_url", "https://a.test/"}}));
  EXPECT_EQ(polled->requests[3].body_error, std::nullopt);
  // The identifiers stay strict: an outsized one still fails the poll.
  EXPECT_NE(error_of(read_explore_poll(R"({"requests":[{"id":")" + url + R"(","session":")" + id +
                                       R"(","op":"open"}]})")),
            "ok");
}

// Shared by the three tests below, which depend on its details: abi is the largest u32, the
// revision is negative, unknown fields appear at two levels, one secret is given twice, and two
// references name different versions of it. The literal is raw, so \t and \n are JSON escapes for
// the parser to decode, while é is plain UTF-8.
const char* kConfig = R"({
  "abi": 4294967295,
  "revision": -7,
  "unknown": {"deep": [1, 2]},
  "journeys": [
    {"name": "web", "interval": "1m", "timeout": "30s",
     "browser": {"viewport": {"width": 800, "height": 600}, "startUrl": "https://a.test/", "allowHosts": ["b.test"]},
     "desktop": null,
     "secrets": {"pw": "login@v3", "alias": "login@v1"},
     "script": "step(\"a\tb\")\n// é", "script_hash": "h1", "later": 1},
    {"name": "app", "interval": "0", "timeout": "0", "desktop": {"app": "notepad"},
     "evidence": false, "script": "", "script_hash": "h2"}
  ],
  "secrets": {"login": "first", "login": "s3cret"}
})";

TEST(ClientRecords, ServedConfiguration) {
  auto config = parse_agent_config(kConfig);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->abi, 4294967295u);
  EXPECT_EQ(config->revision, -7);
  ASSERT_EQ(config->journeys.size(), 2u);
  const auto& web = config->journeys[0];
  // The journey does not mention evidence, so true is the default; the second journey turns it
  // off. A null desktop reads as absent.
  EXPECT_TRUE(web.evidence);
  EXPECT_FALSE(web.desktop);
  EXPECT_EQ(web.secrets.at("pw"), "login@v3");
  EXPECT_EQ(config->secrets.at("login"), "s3cret");  // a repeated name keeps its last value
  EXPECT_FALSE(config->journeys[1].evidence);

  // text, error
  const std::pair<std::string, std::string> bad[] = {
      {R"({"abi":1,"revision":0})", "missing field `journeys` at line 1 column 22"},
      {R"({"abi":-1,"revision":0,"journeys":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"abi":4294967296,"revision":0,"journeys":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"abi":1,"revision":9223372036854775808,"journeys":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"abi":1,"revision":0,"journeys":[],"secrets":null})",
       "invalid type: null, expected a map at line 1 column 50"},
      {R"({"abi":1,"revision":0,"journeys":[],"secrets":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 52"},
      {R"({"abi":1,"revision":0,"journeys":[{"interval":"1s","timeout":"1s","script":"","script_hash":""}]})",
       "missing field `name` at line 1 column 95"},
      {R"({"abi":1,"revision":0,"journeys":[{"name":"a","interval":"1s","timeout":"1s","evidence":null,"script":"","script_hash":""}]})",
       "invalid type: null, expected a boolean at line 1 column 92"},
      {R"({"abi":1,"revision":0,"journeys":[],"abi":2})", "duplicate field `abi` at line 1 column 41"},
      {R"({"abi":1,"revision":0,"journeys":[]} x)", "trailing characters at line 1 column 38"},
      {R"([1,0])", "invalid length 2, expected struct QuenloreAgentConfig with 4 elements at line 1 column 5"},
  };
  // A default applies to a missing field, not to a null one: secrets and evidence may be left out,
  // but null is refused for both. Range errors point at the number's last character, so the -1 in
  // {"abi":-1 is reported at column 9.
  for (const auto& [text, error] : bad) EXPECT_EQ(error_of(parse_agent_config(text)), error) << text;
  // The outer array has three of the four elements and is still accepted, since secrets, the last
  // one, may be missing; [1,0] in the table fails because journeys may not. A journey's order is
  // name, interval, timeout, browser, desktop, secrets, evidence, script, script_hash.
  auto array_form = parse_agent_config(R"([1, 2, [["n", "1s", "2s", null, {"app": "x"}, {}, true, "s", "h"]]])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->journeys[0].desktop->dump(), R"({"app":"x"})");

  // From a value: the same rules, no position.
  EXPECT_EQ(error_of(journey_from_value(json::parse(R"({"name":"a","interval":"1s","timeout":"1s","script":""})"))),
            "missing field `script_hash`");
  EXPECT_EQ(error_of(journey_from_value(json(5))), "invalid type: integer `5`, expected struct QuenloreAgentJourney");
}

TEST(ClientRecords, AppliedConfigurationHoldsNoSecretAndReadsBack) {
  auto config = parse_agent_config(kConfig);
  ASSERT_TRUE(config);
  nlohmann::ordered_json applied;
  applied["artifact"] = "art-9";
  // Writes the configuration under the key "config", next to the artifact already set. Both values
  // given for login are searched for afterwards, so neither the winning one nor the overwritten
  // one may reach the text.
  serialize_agent_config(applied, "config", *config);
  const std::string text = ql_core::json_pretty(applied);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("first"), std::string::npos);
  // The keys come out in alphabetical order although viewport was served first. The indentation
  // inside this literal is part of the expected text and must not be reformatted.
  EXPECT_NE(text.find(R"("browser": {
          "allowHosts": [
            "b.test"
          ],
          "startUrl": "https://a.test/",
          "viewport": {)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("script": "step(\"a\tb\")\n// é")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("revision": -7,)"), std::string::npos);

  auto doc = ql_core::json_reader::parse_json(text);
  ASSERT_TRUE(doc);
  auto back = parse_agent_config(ql_core::json_text((*doc)["config"]));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->abi, config->abi);
  EXPECT_EQ(back->revision, config->revision);
  // Journeys must survive the round trip in full, including their secret references such as
  // login@v3, which are names and not values. The secret values do not come back.
  EXPECT_EQ(back->journeys, config->journeys);
  EXPECT_TRUE(back->secrets.empty());

  QuenloreAgentConfig empty;
  // The writer leaves the secrets key out altogether, even as an empty object, and an empty
  // journey list stays on one line.
  EXPECT_EQ(ql_core::json_pretty(agent_config_json(empty)), "{\n  \"abi\": 0,\n  \"revision\": 0,\n  \"journeys\": []\n}");
}

TEST(ClientRecords, JourneyEntries) {
  auto config = parse_agent_config(kConfig);
  ASSERT_TRUE(config);
  // The third argument decides how secrets are treated: a map with the value fills it in, a map
  // without it is an error, and a null pointer lists the names as withheld. The three cases follow
  // in that order.
  auto web = journey_from_config(config->journeys[0], 12, &config->secrets);
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(web->interval, (ql_core::Duration{60, 0}));
  EXPECT_EQ(web->entry.revision, 12);
  ASSERT_TRUE(web->entry.target.browser());
  EXPECT_EQ(web->entry.target.browser()->viewport, (ql_journey::Viewport{800, 600}));
  // Two references that differ after their last "@v" name the same secret.
  EXPECT_EQ(web->entry.secrets.values, (std::map<std::string, std::string>{{"alias", "s3cret"}, {"pw", "s3cret"}}));
  EXPECT_TRUE(web->entry.secrets.withheld.empty());

  auto trial = journey_from_config(config->journeys[0], 0, nullptr);
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial->entry.secrets.values.empty());
  // What is withheld are the journey's own names, alias and pw, not the secret login they both
  // refer to.
  EXPECT_EQ(trial->entry.secrets.withheld, (std::set<std::string>{"alias", "pw"}));

  std::map<std::string, std::string> none;
  EXPECT_EQ(error_of(journey_from_config(config->journeys[0], 1, &none)),
            "secret login was not delivered to this runner (its grant must select this host)");
  // An empty map is fine here because this journey lists no secrets. Its interval of "0" is raised
  // to one second, while its timeout of "0" stays zero.
  auto app = journey_from_config(config->journeys[1], 1, &none);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->interval, (ql_core::Duration{1, 0}));
  EXPECT_TRUE(app->entry.timeout.is_zero());
  EXPECT_EQ(app->entry.target.desktop()->app, "notepad");

  // Builds variants of the desktop journey, which lists no secrets, so the errors below can come
  // only from the interval or the target.
  auto with = [&](std::string interval, std::optional<json> browser, std::optional<json> desktop) {
    QuenloreAgentJourney j = config->journeys[1];
    j.interval = std::move(interval);
    j.browser = std::move(browser);
    j.desktop = std::move(desktop);
    return journey_from_config(j, 0, nullptr);
  };
  // The minimum of one second applies to anything shorter, so 500ms becomes 1 s. Longer fractions
  // are not rounded: 1.5s stays 1 s and 500,000,000 ns.
  EXPECT_EQ(with("500ms", std::nullopt, json{{"app", "x"}})->interval, (ql_core::Duration{1, 0}));
  EXPECT_EQ(with("1.5s", std::nullopt, json{{"app", "x"}})->interval, (ql_core::Duration{1, 500'000'000}));
  // This variant also lacks a target, so the text shows that the interval is checked first.
  EXPECT_EQ(error_of(with("", std::nullopt, std::nullopt)), "empty duration");
  EXPECT_EQ(error_of(with("1s", json{{"startUrl", "u"}}, json{{"app", "x"}})), "a journey has either browser or desktop");
  EXPECT_EQ(error_of(with("1s", std::nullopt, std::nullopt)), "a journey has either browser or desktop");
  EXPECT_EQ(error_of(with("1s", json{{"allowHosts", json::array()}}, std::nullopt)), "browser: missing field `startUrl`");
  // Inside browser an unknown field is an error, although the configuration around it ignores
  // unknown fields. The prefix names the part at fault, since a value carries no line or column.
  EXPECT_EQ(error_of(with("1s", json{{"startUrl", "u"}, {"x", 1}}, std::nullopt)),
            "browser: unknown field `x`, expected one of `startUrl`, `allowHosts`, `viewport`");
  // The JSON null for browser counts as absent, so the desktop part is read and its own error is
  // reported, not the one about having both.
  EXPECT_EQ(error_of(with("1s", json(nullptr), json{{"app", 3}})), "desktop: invalid type: integer `3`, expected a string");
  // A port in an entry would allow the host on every port: the journey is refused, as the
  // spec check refuses it in a file.
  EXPECT_EQ(error_of(with("1s", json{{"startUrl", "https://a.test/"}, {"allowHosts", {"b.test", "evil.test:18602"}}},
                          std::nullopt)),
            "browser: allowHosts entry \"evil.test:18602\" has a port: an entry is a host or \"*.\" and a domain, "
            "and allows every port");

  EXPECT_EQ(secret_ref_name("db"), "db");
  EXPECT_EQ(secret_ref_name("db@v2"), "db");
  // The cut is at the last "@v", so a secret whose own name contains "@v" can still be referred
  // to, provided the reference carries a version.
  EXPECT_EQ(secret_ref_name("a@vb@v3"), "a@vb");
}

}  // namespace
}  // namespace quenlore_agent
