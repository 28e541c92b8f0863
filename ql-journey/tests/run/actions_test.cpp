#include "ql_journey/run/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_surface.h"

using namespace ql_journey;
using namespace std::chrono_literals;
using ql_core::Duration;
using ql_core::StepRecord;
using nlohmann::json;
using ::testing::MatchesRegex;

namespace {

// One run state on a scripted page or desktop, with short fixed times.
struct Fixture {
  std::shared_ptr<fake::Page> page = std::make_shared<fake::Page>();
  std::shared_ptr<fake::Desktop> desktop = std::make_shared<fake::Desktop>();
  std::shared_ptr<RunControl> control = RunControl::create(Duration{60, 0});
  Surface surface;
  JourneyEntry journey;
  RunLimits limits;
  std::unique_ptr<RunState> state;

  explicit Fixture(bool on_desktop = false)
      : surface(on_desktop ? Surface{DesktopSurface{"pad", desktop, control}} : Surface{PageSurface{page}}) {
    journey.secrets.values = {{"pw", "hunter2"}};
    state = std::make_unique<RunState>(Clock::now(), surface, control, journey, limits, "run-1");
    state->steps.push_back(StepRecord{"start"});
    state->step_open = true;
    state->tuning.element_wait = 60ms;
    state->tuning.page_poll = 10ms;
    state->tuning.desktop_poll = 10ms;
    state->tuning.desktop_settle = 1ms;
    state->tuning.wait_slice = 5ms;
    state->tuning.capture_limit = 100ms;
  }
  fake::Answers& answers() { return surface.is_page() ? page->answers : desktop->answers; }
  OpResult<json> act(const std::string& op, std::vector<json> args) {
    return fake::run(perform_action(*state, op, args));
  }
};

// A worker's element record with every field.
json element(int id, const char* role = "button", const char* class_name = "Button") {
  return json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}}, {"className", class_name},
              {"enabled", true}, {"id", id}, {"name", "n"}, {"role", role}, {"visible", true}, {"window", "W"}};
}

json window(const char* title) {
  return json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}}, {"process", "p.exe"},
              {"process_id", 1}, {"title", title}};
}

std::string err(const OpResult<json>& r) { return r ? "ok " + ql_core::json_text(*r) : r.error().message; }

TEST(Actions, ClickCounts) {
  const std::pair<json, std::uint32_t> cases[] = {
      {json(), 1}, {json{{"count", 0}}, 1}, {json{{"count", 2}}, 2}, {json{{"count", 7}}, 3},
      {json{{"count", 2.5}}, 1}, {json{{"count", -1}}, 1}, {json{{"count", "2"}}, 1},
  };
  for (const auto& [opts, want] : cases) {
    Fixture f;
    ASSERT_TRUE(f.act("click", {json{{"css", "#b"}}, opts})) << opts;
    EXPECT_EQ(f.page->answers.calls("click_at"),
              std::vector<std::string>{"click_at {\"count\":" + std::to_string(want) + ",\"x\":10.0,\"y\":20.0}"})
        << opts;
    EXPECT_EQ(f.page->answers.count("settle"), 1u);
  }
  Fixture f;
  EXPECT_EQ(err(f.act("click", {json{{"css", "#b"}}, json{{"clicks", 2}}})),
            "unknown option \"clicks\" (known: count)");
  Fixture d(true);
  d.desktop->answers.set("find", fake::Answer::value(element(4)));
  ASSERT_TRUE(d.act("click", {json{{"automationId", "ok"}}, json{{"count", 2}}})) << err(d.act("click", {json{{"automationId", "ok"}}, json{{"count", 2}}}));
  EXPECT_EQ(d.desktop->answers.calls("click "), std::vector<std::string>{"click {\"count\":2,\"element\":4}"});
}

TEST(Actions, ElementWaits) {
  Fixture f;
  f.page->answers.set("query_element", fake::Answer::value(nullptr));
  EXPECT_EQ(err(f.act("find", {json{{"css", "#none"}}})), "ok null");
  EXPECT_EQ(f.page->answers.count("query_element"), 1u);
  EXPECT_EQ(err(f.act("click", {json{{"css", "#none"}}})), "no visible element matches { css: \"#none\" }");
  EXPECT_EQ(f.act("click", {json{{"css", "#none"}}}).error().kind, OpErrorKind::Fail);
  // An element that shows late is looked for again until it does.
  Fixture late;
  late.state->tuning.element_wait = 60s;
  late.page->answers.push("query_element", fake::Answer::value(nullptr));
  late.page->answers.push("query_element", fake::Answer::value(nullptr));
  late.page->answers.set("query_element", fake::Answer::value(json{{"object_id", "o"}, {"visible", true}}));
  EXPECT_EQ(err(late.act("click", {json{{"css", "#late"}}})), "ok null");
  EXPECT_EQ(late.page->answers.count("query_element"), 3u);
  // The element wait never runs past the run's deadline.
  f.control->restart(Duration{0, 20'000'000});
  f.state->tuning.element_wait = 60s;
  auto t0 = Clock::now();
  // At the run's deadline the wait either notices the run is over or reports its own failure.
  EXPECT_NE(f.act("clear", {json{{"css", "#none"}}}).error().kind, OpErrorKind::Error);
  EXPECT_LT(Clock::now() - t0, 5s);
  // An invisible match is waited for too.
  Fixture g;
  g.page->answers.set("query_element", fake::Answer::value(json{{"object_id", "o"}, {"visible", false}}));
  EXPECT_EQ(err(g.act("readText", {json{{"text", "Hi"}}})), "no visible element matches { text: \"Hi\" }");
  EXPECT_EQ(err(g.act("find", {json{{"text", "Hi"}}})),
            "ok {\"name\":null,\"role\":\"textbox\",\"selector\":{\"text\":\"Hi\"},\"tag\":\"input\",\"text\":\"\","
            "\"visible\":false}");
  // A look-up that never ends saw nothing: the failure says so rather than that nothing matched.
  Fixture slow;
  slow.page->answers.set("query_element", fake::Answer::hang());
  const std::string unfinished = err(slow.act("click", {json{{"role", "button"}, {"name", "Go"}}}));
  EXPECT_THAT(unfinished,
              MatchesRegex("the look-up of \\{ role: \"button\", name: \"Go\" \\} did not finish within [0-9.]+s"));
  EXPECT_EQ(err(g.act("find", {json{{"automationId", "x"}}})),
            "{ automationId: \"x\" } is a desktop selector; browser journeys select by { role, name }, { text } or CSS");
}

// A look-up the page cannot answer while its main frame opens another address says so when
// its time runs out; a navigation that failed as it ran out is named by its cause, once its
// error page shows, whether the look-up was unanswered or found the element not shown.
TEST(Actions, ALookUpOnAPageBetweenTwoDocuments) {
  const std::string failure = "navigation to http://shop.test/next failed: net::ERR_EMPTY_RESPONSE";
  Fixture opening;
  opening.page->answers.set("query_element", fake::Answer::hang());
  opening.page->set_pending("http://shop.test/next");
  // The wait's own time is named, not the moment its last look-up was given past it.
  EXPECT_EQ(err(opening.act("waitFor", {json{{"css", "#next"}}, json{{"timeout", 100}}})),
            "the page is still opening http://shop.test/next: { css: \"#next\" } could not be looked up within 0.1s");
  // The page's address and its text are read by its scripts too.
  Fixture url;
  url.page->answers.set("page_url", fake::Answer::hang());
  url.page->set_pending("http://shop.test/next");
  EXPECT_EQ(err(url.act("waitFor", {json{{"url", "/next"}}, json{{"timeout", 100}}})),
            "the page is still opening http://shop.test/next: the URL could not be looked up within 0.1s");
  Fixture text;
  text.page->answers.set("evaluate", fake::Answer::hang());
  text.page->set_failure(failure, 3);
  EXPECT_EQ(err(text.act("readText", {})), failure);
  for (const json& seen : {json(), json{{"object_id", "o"}, {"visible", false}}}) {
    Fixture failing;
    failing.page->answers.set("query_element", seen.is_null() ? fake::Answer::hang() : fake::Answer::value(seen));
    failing.page->set_failure(failure, 3);
    EXPECT_EQ(err(failing.act("waitFor", {json{{"css", "#next"}}, json{{"timeout", 100}}})), failure) << seen;
    EXPECT_FALSE(failing.page->error_page_loading());
  }
}

TEST(Actions, Fill) {
  {  // a select takes the value itself
    Fixture f;
    f.page->answers.push("call_function_on", fake::Answer::value("done"));
    ASSERT_TRUE(f.act("fill", {json{{"css", "select"}}, "b"}));
    EXPECT_EQ(f.page->answers.count("insert_text"), 0u);
    EXPECT_EQ(f.page->answers.calls("call_function_on"),
              std::vector<std::string>{"call_function_on {\"args\":[\"b\"],\"fn\":\"function fill(v) {\",\"object\":\"obj\"}"});
  }
  {  // a text field is typed into, then told of the change; a secret handle types its value
    Fixture f;
    f.page->answers.push("call_function_on", fake::Answer::value("type"));
    ASSERT_TRUE(f.act("fill", {json{{"css", "#pw"}}, json{{"secret", "pw"}}}));
    EXPECT_EQ(f.page->answers.calls("insert_text"), std::vector<std::string>{"insert_text {\"text\":\"hunter2\"}"});
    auto fns = f.page->answers.calls("call_function_on");
    ASSERT_EQ(fns.size(), 2u);
    EXPECT_NE(fns[1].find("function typed(v, landed)"), std::string::npos);
    EXPECT_EQ(f.page->answers.count("settle"), 1u);
  }
  {  // a read-back that heard no text arrive is made again once the text is in
    Fixture f;
    f.page->answers.push("call_function_on", fake::Answer::value("type"));
    f.page->answers.push("call_function_on", fake::Answer::value("unheard"));
    f.page->answers.push("call_function_on", fake::Answer::value(json{{"refused", "text"}}));
    EXPECT_EQ(err(f.act("fill", {json{{"css", "#q"}}, "abc"})), "the text field did not take \"abc\"");
    auto fns = f.page->answers.calls("call_function_on");
    ASSERT_EQ(fns.size(), 3u);
    EXPECT_NE(fns[2].find("\"args\":[\"abc\",true]"), std::string::npos) << fns[2];
  }
  {  // the empty value clears
    Fixture f;
    f.page->answers.push("call_function_on", fake::Answer::value("type"));
    ASSERT_TRUE(f.act("fill", {json{{"css", "#q"}}, ""}));
    EXPECT_EQ(f.page->answers.count("insert_text"), 0u);
    EXPECT_NE(f.page->answers.calls("call_function_on")[1].find("function clear()"), std::string::npos);
  }
  {  // not editable: the hint says what was matched
    Fixture f;
    f.page->answers.push("call_function_on", fake::Answer::value("not-editable"));
    f.page->answers.push("describe_element", fake::Answer::value(json{{"role", "generic"}, {"tag", "div"}}));
    auto r = f.act("fill", {json{{"css", "#ro"}}, "x"});
    EXPECT_EQ(err(r), "the element is not editable: { css: \"#ro\" } matched a <div> (role generic); select the field "
                      "itself, e.g. { role: \"textbox\", name: \xE2\x80\xA6 }");
    EXPECT_EQ(r.error().kind, OpErrorKind::Error);
    EXPECT_EQ(f.page->answers.count("settle"), 0u);
  }
  {  // a failure keeps its words; a describe that fails counts as empty
    Fixture f;
    f.page->answers.push("call_function_on", fake::Answer::fail("odd"));
    EXPECT_EQ(err(f.act("fill", {json{{"css", "#a"}}, "x"})), "odd");
    f.page->answers.push("call_function_on", fake::Answer::error("page script: boom"));
    f.page->answers.push("describe_element", fake::Answer::error("page script: gone"));
    EXPECT_EQ(err(f.act("clear", {json{{"css", "#a"}}})),
              "page script: boom: { css: \"#a\" } matched a <?> (role none); select the field itself, e.g. { role: "
              "\"textbox\", name: \xE2\x80\xA6 }");
    EXPECT_EQ(err(f.act("fill", {json{{"css", "#a"}}, json{{"secret", "nope"}}})),
              "\"nope\" is not one of the journey's secrets");
  }
  {  // what the page lists goes into the message bounded and without the journey's secrets
    Fixture f;
    json options = json::array();
    for (int i = 0; i < 40; ++i) options.push_back("option " + std::to_string(i));
    options[1] = "hunter2";
    f.page->answers.set("call_function_on", fake::Answer::value(json{{"missing", options}, {"count", 300}}));
    EXPECT_EQ(err(f.act("fill", {json{{"css", "select"}}, json{{"secret", "pw"}}})),
              "the select has no option \"<secret:pw>\" (its options: \"option 0\", \"<secret:pw>\", \"option 2\", "
              "\"option 3\", \"option 4\", \"option 5\", \"option 6\", \"option 7\", \"option 8\", \"option 9\" "
              "and 290 more)");
    f.page->answers.set("call_function_on", fake::Answer::value(json{{"missing", "odd"}, {"count", "odd"}}));
    EXPECT_EQ(err(f.act("fill", {json{{"css", "select"}}, "x"})), "the select has no option \"x\" (it has none)");
    f.page->answers.set("call_function_on", fake::Answer::value(json{{"disabled", "L hunter2 " + std::string(300, 'x')}}));
    auto r = f.act("fill", {json{{"css", "select"}}, "l"});
    EXPECT_EQ(err(r), "the select's option \"L <secret:pw> " + std::string(186, 'x') + "\xE2\x80\xA6\" is disabled");
    EXPECT_EQ(r.error().kind, OpErrorKind::Fail);
  }
  {  // a disabled option is waited for, as a missing one is
    Fixture f;
    f.state->tuning.element_wait = 60s;  // a loaded machine may take the fixture's 60 ms for the first look
    f.page->answers.push("call_function_on", fake::Answer::value(json{{"disabled", "L"}}));
    f.page->answers.push("call_function_on", fake::Answer::value("done"));
    ASSERT_TRUE(f.act("fill", {json{{"css", "select"}}, "l"}));
    EXPECT_EQ(f.page->answers.count("call_function_on"), 2u);
  }
  {  // a run that ends while the fill waits for its field ends the fill
    Fixture f;
    f.page->answers.set("call_function_on", fake::Answer::value("disabled"));
    f.page->answers.push("call_function_on", fake::Answer::value("disabled").then([&] { f.control->end(EndReason{"stopped"}); }));
    f.state->tuning.element_wait = 60s;
    auto r = f.act("fill", {json{{"css", "#city"}}, "Lyon"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OpErrorKind::RunOver);
  }
  {  // desktop: one worker request, and the desktop form of the hint
    Fixture d(true);
    d.desktop->answers.set("find", fake::Answer::value(element(9, "text", "Static")));
    ASSERT_TRUE(d.act("fill", {json{{"name", "User"}}, "bob"}));
    EXPECT_EQ(d.desktop->answers.calls("fill"), std::vector<std::string>{"fill {\"element\":9,\"value\":\"bob\"}"});
    d.desktop->answers.push("clear", fake::Answer::error("not a field"));
    EXPECT_EQ(err(d.act("clear", {json{{"name", "User"}}})),
              "not a field: { name: \"User\" } matched a text (Static); select the field itself, e.g. { role: "
              "\"edit\", name: \xE2\x80\xA6 }");
  }
}

TEST(Actions, KeysAndText) {
  Fixture f;
  ASSERT_TRUE(f.act("press", {"Control+a"}));
  EXPECT_EQ(f.page->answers.calls("key"),
            std::vector<std::string>{"key {\"code\":\"KeyA\",\"key\":\"a\",\"modifiers\":2,\"text\":\"a\",\"vk\":65}"});
  EXPECT_EQ(err(f.act("press", {"Enterr"})), "unknown key \"Enterr\"");
  EXPECT_EQ(err(f.act("press", {5})), "unknown key \"\"");
  ASSERT_TRUE(f.act("typeText", {json{{"secret", "pw"}}}));
  EXPECT_EQ(f.page->answers.calls("insert_text"), std::vector<std::string>{"insert_text {\"text\":\"hunter2\"}"});
  EXPECT_EQ(f.page->answers.count("settle"), 2u);
  Fixture d(true);
  ASSERT_TRUE(d.act("press", {"Control+Shift+s"}));
  ASSERT_TRUE(d.act("typeText", {"hello"}));
  EXPECT_EQ(d.desktop->answers.calls(), (std::vector<std::string>{"press {\"key\":\"Control+Shift+s\"}",
                                                                   "type {\"text\":\"hello\"}"}));
}

// A message shows at most the first 200 characters of an argument, whatever its size.
TEST(Actions, LongArgumentsAreCutInMessages) {
  const std::string huge(1 << 20, 'k');
  const std::string shown = std::string(200, 'k') + "\xE2\x80\xA6";
  Fixture f;
  f.page->answers.set("query_element", fake::Answer::value(nullptr));
  struct Case {
    const char* op;
    std::vector<json> args;
    std::string want;  // the message's start
  };
  const Case cases[] = {
      {"press", {huge}, "unknown key \"" + shown + "\""},
      {"click", {json{{"css", huge}}}, "no visible element matches { css: \"" + std::string(192, 'k') + "\xE2\x80\xA6"},
      {"click", {json{{"css", "#a"}}, json{{huge, 1}}}, "unknown option \"" + shown + "\" (known: count)"},
      {"fill", {json{{"css", "#a"}}, json{{"secret", huge}}}, "\"" + shown + "\" is not one of the journey's secrets"},
  };
  for (const auto& c : cases) {
    const auto message = err(f.act(c.op, c.args));
    EXPECT_EQ(message.substr(0, c.want.size()), c.want) << c.op;
    EXPECT_LT(message.size(), 400u) << c.op;
  }
}

TEST(Actions, ReadText) {
  Fixture f;
  f.page->answers.push("evaluate", fake::Answer::value("Welcome hunter2!"));
  EXPECT_EQ(err(f.act("readText", {nullptr})), "ok \"Welcome <secret:pw>!\"");
  EXPECT_EQ(f.page->answers.calls("evaluate"),
            std::vector<std::string>{"evaluate {\"expression\":\"document.body ? document.body.innerText : ''\"}"});
  f.page->answers.push("call_function_on", fake::Answer::value(7));
  EXPECT_EQ(err(f.act("readText", {json{{"css", "p"}}})), "ok \"\"");
  Fixture d(true);
  d.desktop->answers.push("read_text", fake::Answer::value("all"));
  d.desktop->answers.push("read_text", fake::Answer::value(3));
  EXPECT_EQ(err(d.act("readText", {nullptr})), "ok \"all\"");
  EXPECT_EQ(d.desktop->answers.calls("read_text")[0], "read_text {\"element\":null}");
  EXPECT_EQ(err(d.act("readText", {nullptr})), "desktop: unexpected answer: the text must be a string");
}

TEST(Actions, UrlAndWindowWaits) {
  Fixture f;
  f.page->answers.set("page_url", fake::Answer::value("https://a.test/done?x=1"));
  EXPECT_EQ(err(f.act("waitFor", {json{{"url", "/done"}}})), "ok \"https://a.test/done?x=1\"");
  auto miss = f.act("waitFor", {json{{"url", "/Done"}}, json{{"timeout", 30}}});
  EXPECT_EQ(err(miss), "the URL did not match \"/Done\" (at https://a.test/done?x=1)");
  EXPECT_EQ(miss.error().kind, OpErrorKind::Fail);
  EXPECT_EQ(err(f.act("waitFor", {json{{"url", 5}}})), "url must be a string");
  // A long URL is cut in the message only after its secrets are out: no cut leaves a piece of
  // a secret that the record's redaction would no longer recognise.
  const std::string url = "https://a.test/?q=" + std::string(174, 'x') + "&pw=hunter2";  // "hunt" ends at 200
  f.page->answers.set("page_url", fake::Answer::value(url));
  EXPECT_EQ(err(f.act("waitFor", {json{{"url", "/Done"}}, json{{"timeout", 0}}})).find("hunt"), std::string::npos);
  EXPECT_EQ(err(f.act("waitFor", {json{{"window", "x"}}})), "waitFor({ window }) is for desktop journeys");

  Fixture d(true);
  d.desktop->answers.set("windows", fake::Answer::value(json::array({window("Untitled"), window("Save As")})));
  EXPECT_EQ(err(d.act("waitFor", {json{{"window", "save"}}})), "ok \"Save As\"");
  EXPECT_EQ(err(d.act("waitFor", {json{{"window", "Open"}}, json{{"timeout", 20}}})),
            "no window titled \"Open\" appeared (open: \"Untitled\", \"Save As\")");
  d.desktop->answers.set("windows", fake::Answer::value(json::array({window("\xC3\x89T\xC3\x89")})));
  EXPECT_EQ(err(d.act("waitFor", {json{{"window", "\xC3\xA9t\xC3\xA9"}}})), "ok \"\xC3\x89T\xC3\x89\"");
  d.desktop->answers.set("windows", fake::Answer::value(json::array()));
  EXPECT_EQ(err(d.act("waitFor", {json{{"window", "x"}}, json{{"timeout", 0}}})), "no window titled \"x\" appeared (open: none)");
  EXPECT_EQ(err(d.act("waitFor", {json{{"url", "/a"}}})),
            "waitFor({ url }) is for browser journeys; desktop journeys wait for a window with waitFor({ window })");
  auto before = d.desktop->answers.count("windows");
  d.act("waitFor", {json{{"timeout", 5}, {"window", "x"}}});  // two members: a selector, not a window wait
  EXPECT_EQ(d.desktop->answers.count("windows"), before);
}

TEST(Actions, SelectorWaitStates) {
  Fixture f;
  f.page->answers.set("query_element", fake::Answer::value(nullptr));
  EXPECT_EQ(err(f.act("waitFor", {json{{"css", "#x"}}, json{{"state", "hidden"}}})), "ok null");
  EXPECT_EQ(err(f.act("waitFor", {json{{"css", "#x"}}, json{{"state", "gone"}}})), "unknown state \"gone\"");
  // The message gives the time waited, which a loaded machine stretches past 0.0s.
  EXPECT_THAT(err(f.act("waitFor", {json{{"css", "#x"}}, json{{"state", "attached"}, {"timeout", 0}}})),
              MatchesRegex(R"(\{ css: "#x" \} did not become attached within [0-9]+\.[0-9]s)"));
  f.page->answers.set("query_element", fake::Answer::value(json{{"object_id", "h"}, {"visible", false}}));
  auto hidden = f.act("waitFor", {json{{"css", "#x"}}, json{{"state", "hidden"}}});
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["visible"], false);
  Fixture d(true);
  EXPECT_THAT(err(d.act("waitFor", {json{{"role", "button"}}, json{{"state", "attached"}, {"timeout", 0}}})),
              MatchesRegex(R"(\{ role: "button" \} did not become present within [0-9]+\.[0-9]s)"));
  EXPECT_EQ(err(d.act("find", {json{{"css", "#a"}}})),
            "{ css: \"#a\" } is a browser selector; desktop journeys select by { role, name }, { text }, { "
            "automationId } or { ocr }");
}

TEST(Actions, WaitBudget) {
  Fixture f;
  f.limits.max_waits = Duration{0, 100'000'000};
  EXPECT_TRUE(f.act("wait", {40}));
  EXPECT_TRUE(f.act("wait", {60}));
  EXPECT_EQ(err(f.act("wait", {1})), "bounds: explicit waits exceed 0.1s");
  EXPECT_EQ(f.state->waited, (Duration{0, 100'000'000}));
  for (json v : {json(-5), json(), json("abc"), json(0)}) EXPECT_TRUE(f.act("wait", {v})) << v;
  EXPECT_EQ(err(f.act("wait", {1e19})), "bounds: explicit waits exceed 0.1s");
  EXPECT_EQ(err(f.act("wait", {1e300})), "bounds: explicit waits exceed 0.1s");
  EXPECT_EQ(f.state->waited, (Duration{0, 100'000'000}));
  Fixture g;
  EXPECT_EQ(err(g.act("wait", {10'001})), "bounds: explicit waits exceed 10s");
  // The run ending cuts a wait short.
  Fixture h;
  h.control->restart(Duration{0, 30'000'000});
  EXPECT_EQ(h.act("wait", {5000}).error().kind, OpErrorKind::RunOver);
}

// Time arithmetic saturates: a time-out of 1e19 ms is the run's deadline, not an overflow.
TEST(Actions, HugeTimeoutsSaturate) {
  Fixture f;
  const auto deadline = f.control->deadline();
  for (json t : {json(1e19), json(1.8446744073709552e19), json(1e300)}) EXPECT_EQ(action_deadline(*f.state, t), deadline) << t;
  for (json t : {json(-1), json(), json("5")}) EXPECT_EQ(action_deadline(*f.state, t), deadline) << t;
  auto soon = action_deadline(*f.state, json(0));
  EXPECT_LE(soon, Clock::now());
  EXPECT_EQ(add_millis_saturating(Clock::now(), 1e19), Instant::max());
}

TEST(Actions, Screenshots) {
  Fixture off;
  EXPECT_EQ(err(off.act("screenshot", {nullptr})), "ok null");
  EXPECT_EQ(off.state->screenshots, 0u);
  EXPECT_EQ(off.page->answers.count("capture_screenshot"), 0u);
  Fixture f;
  f.limits.full_evidence = true;
  f.page->answers.push("capture_screenshot", fake::Answer::error("screenshot: gone"));
  for (json label : {json(), json(), json("after pay")}) EXPECT_EQ(err(f.act("screenshot", {label})), "ok null");
  std::vector<std::string> parts;
  for (auto& e : f.state->evidence) parts.push_back(e.part);
  EXPECT_EQ(parts, (std::vector<std::string>{"01-start-shot2.png", "01-start-after-pay.png"}));
  EXPECT_EQ(f.state->screenshots, 3u);
}

TEST(Actions, PointsDragsAndNavigation) {
  Fixture f;
  EXPECT_EQ(err(f.act("clickAt", {nullptr, 4})), "clickAt needs numeric x and y");
  ASSERT_TRUE(f.act("clickAt", {1.5, 4}));
  EXPECT_EQ(f.page->answers.calls("click_at"), std::vector<std::string>{"click_at {\"count\":1,\"x\":1.5,\"y\":4.0}"});
  f.page->answers.push("element_center", fake::Answer::value(json{{"x", 0}, {"y", 0}}));
  f.page->answers.push("element_center", fake::Answer::value(json{{"x", 100}, {"y", 50}}));
  ASSERT_TRUE(f.act("drag", {json{{"css", "#a"}}, json{{"css", "#b"}}}));
  EXPECT_EQ(f.page->answers.calls("drag_mouse"),
            std::vector<std::string>{"drag_mouse {\"from\":[0.0,0.0],\"to\":[100.0,50.0]}"});
  EXPECT_EQ(err(f.act("navigate", {5})), "navigate needs a URL");
  ASSERT_TRUE(f.act("navigate", {"/next"}));
  EXPECT_EQ(f.page->answers.calls("navigate"), std::vector<std::string>{"navigate {\"url\":\"/next\"}"});
  EXPECT_EQ(err(f.act("fly", {})), "app.fly is not part of the journey API");
  f.page->answers.push("settle", fake::Answer::run_over());
  EXPECT_EQ(f.act("clickAt", {1, 1}).error().kind, OpErrorKind::RunOver);

  Fixture d(true);
  d.desktop->answers.set("find", fake::Answer::value(element(3)));
  ASSERT_TRUE(d.act("drag", {json{{"name", "a"}}, json{{"name", "b"}}}));
  ASSERT_TRUE(d.act("clickAt", {1, 2}));
  EXPECT_EQ(d.desktop->answers.calls("drag"), std::vector<std::string>{"drag {\"from\":3,\"to\":3}"});
  EXPECT_EQ(d.desktop->answers.calls("click_at"), std::vector<std::string>{"click_at {\"count\":1,\"x\":1.0,\"y\":2.0}"});
  EXPECT_EQ(err(d.act("navigate", {"/x"})), "app.navigate is for browser journeys");
  EXPECT_EQ(err(d.act("snapshot", {})), "ok {\"role\":\"window\"}");
}

TEST(Actions, ElementsOfTheOtherSurface) {
  Fixture f;
  Fixture d(true);
  ElementHandle desktop_el = DesktopElement{1, json{{"id", 1}, {"visible", true}}};
  ElementHandle page_el = PageElement{"o", true};
  Selector sel{Selector::Css{"#a"}};
  EXPECT_EQ(fake::run(describe_element(f.surface, desktop_el, sel)).error().message,
            "element of another target");
  EXPECT_EQ(fake::run(describe_element(d.surface, page_el, sel)).error().message,
            "element of another target");
  auto desc = describe_desktop_element(
      DesktopElement{2, json{{"automationId", "u"}, {"className", "Edit"}, {"enabled", true}, {"id", 2},
                             {"name", "User"}, {"role", "edit"}, {"value", nullptr}, {"visible", true}, {"window", "W"}}},
      sel);
  EXPECT_EQ(ql_core::json_text(desc),
            "{\"automationId\":\"u\",\"enabled\":true,\"name\":\"User\",\"role\":\"edit\",\"selector\":{\"css\":\"#a\"},"
            "\"tag\":\"Edit\",\"text\":\"User\",\"value\":null,\"visible\":true,\"window\":\"W\"}");
}

}  // namespace
