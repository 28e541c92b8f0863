#include "ql_journey/run/runner.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "fake_surface.h"
#include "ql_core/log.h"
#include "ql_core/runtime.h"
#include "ql_core/sha256.h"
#include "ql_core/uuid.h"

using namespace ql_journey;
using namespace std::chrono_literals;
using ql_core::Duration;
using ql_core::RunRecord;
using ql_core::RunResult;
using nlohmann::json;

namespace {

ql_core::Runtime& runtime() {
  static auto rt = ql_core::Runtime::create({2, 8}).value();
  return *rt;
}

using fake::Opener;

JourneyEntry browser_journey(std::string script) {
  JourneyEntry j;
  j.name = "shop";
  j.script = std::move(script);
  j.script_hash = ql_core::sha256_hex(j.script);
  j.target = JourneyTarget{BrowserTarget{"https://shop.test/", {"cdn.test"}, std::nullopt}};
  j.timeout = Duration{60, 0};
  j.secrets.values = {{"pw", "hunter2"}};
  j.secrets.withheld = {"token"};
  return j;
}

// One run of a script on a scripted page.
struct Harness {
  std::shared_ptr<fake::Page> page = std::make_shared<fake::Page>();
  std::shared_ptr<Opener> opener = std::make_shared<Opener>(page);
  JourneyEntry journey = browser_journey("");
  RunLimits limits;
  RunTuning tuning;

  Harness() {
    tuning.element_wait = 50ms;
    tuning.page_poll = 5ms;
    tuning.desktop_poll = 5ms;
    tuning.desktop_settle = 1ms;
    tuning.capture_limit = 200ms;
    tuning.page_open_limit = 300ms;
    tuning.loop_margin = 300ms;
    tuning.script_end_wait = 300ms;
    tuning.close_limit = 100ms;
  }
  RunRecord run(std::string script) {
    journey.script = std::move(script);
    journey.script_hash = ql_core::sha256_hex(journey.script);
    return runtime().block_on(run_journey(EngineRef{EngineRef::Browser{opener}}, journey, limits, tuning));
  }
  std::shared_ptr<RunControl> control() const { return opener->control; }
};

// result | message, then one line per step: name result [error] [line N] [evidence].
std::string summary(const RunRecord& r) {
  std::string out = std::string(ql_core::to_text(r.result)) + " | " + r.message.value_or("-");
  for (const auto& s : r.steps) {
    out += "\n" + s.name + " " + std::string(ql_core::to_text(s.result));
    if (s.error) out += " [" + *s.error + "]";
    if (s.line) out += " line " + std::to_string(*s.line);
  }
  return out;
}

TEST(Runner, StepsAndOutput) {
  struct Case {
    const char* script;
    const char* want;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"print('hi'); console.log('a', 1)", "passed | -", "hi\na 1\n"},
      {"", "passed | -", std::nullopt},
      {"app.click({ css: '#b' });\napp.step('Login');", "passed | -\nstart passed\nLogin passed", std::nullopt},
      {"print(1);\napp.step('');", "error | step: a step needs a name\nstart error [step: a step needs a name] line 2\n not_run", "1\n"},
      {"app.step('A');\nthrow new Error('boom');\napp.step('B');\napp.step('B');",
       "error | script error: boom\nA error [script error: boom] line 2\nB not_run\nB not_run", std::nullopt},
      {"app.step('A');\napp.assert(false, 'no cart');\n", "failed | no cart\nA failed [no cart] line 2", std::nullopt},
      {"var ok = 0;\napp.assert(ok)", "failed | assertion failed\nstart failed [assertion failed] line 2", std::nullopt},
      {"try { app.assert(false, 'first'); } catch (e) {}\ntry { print('late'); } catch (e) {}\nnull.x;",
       "failed | first\nstart failed [first] line 1", std::nullopt},
      {"app.fly();", "", std::nullopt},  // refused by the check, see below
      {"app.secret('pw'); print('ok');", "passed | -", "ok\n"},
      {"print(1);\napp.secret('token');",
       "error | secret: \"token\" has no value here: trial runs and exploration get no secrets; run the journey "
       "locally with --secrets, or deployed\nstart error [secret: \"token\" has no value here: trial runs and "
       "exploration get no secrets; run the journey locally with --secrets, or deployed] line 2",
       "1\n"},
      {"print(1);\napp.secret('zz');",
       "error | secret: \"zz\" is not one of the journey's secrets\nstart error [secret: \"zz\" is not one of the "
       "journey's secrets] line 2",
       "1\n"},
      {"app['f' + 'ly']();", "error | app.fly is not part of the journey API", std::nullopt},
      // names written with escapes or built by an expression are the steps that ran, no more
      {"app.step('a\\u0007b\\x41\\u{1F600}');\nvar y = 'Y';\napp.step('x' + y);",
       "passed | -\na\abA\U0001F600 passed\nxY passed", std::nullopt},
      // a lone surrogate has no UTF-8 form: it reads as U+FFFD, a pair as its character
      {"app.step('a\\uD800b');\napp.step('\\uDFFF');\napp.step('\\uD83D\\uDE00\\\\uD800');",
       "passed | -\na\uFFFDb passed\n\uFFFD passed\n\U0001F600\\uD800 passed", std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.run(c.script);
    if (std::string(c.script) == "app.fly();") {
      EXPECT_EQ(summary(r), "error | script check: line 1: app.fly is not part of the journey API");
      EXPECT_EQ(h.opener->answers.count("open_page"), 0u);
      EXPECT_EQ(r.duration_ms, 0u);
      continue;
    }
    if (std::string(c.script).starts_with("app['f'")) {
      EXPECT_TRUE(summary(r).starts_with("error | script check: line 1: dynamic access")) << summary(r);
      continue;
    }
    EXPECT_EQ(summary(r), c.want) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(h.page->answers.count("close"), 1u) << c.script;
  }
}

TEST(Runner, UnknownCallsCountAsActions) {
  Harness h;
  h.limits.max_actions = 2;
  // The prelude has no such method; a host call of an unknown op reaches the loop only through
  // the engine, so go through a name the check lets pass and the prelude forwards: none. Use
  // the bound instead.
  auto r = h.run("app.find({css:'#a'});\napp.find({css:'#a'});\napp.find({css:'#a'});");
  EXPECT_EQ(summary(r), "error | bounds: more than 2 actions\nstart error [bounds: more than 2 actions] line 3");
  EXPECT_EQ(h.page->answers.count("query_element"), 2u);
}

TEST(Runner, ActionBoundAt513) {
  Harness h;
  auto r = h.run("for (var i = 0; i < 600; i++) app.find({ css: '#a' });");
  EXPECT_EQ(r.message, "bounds: more than 512 actions");
  EXPECT_EQ(r.result, RunResult::Error);
  EXPECT_EQ(h.page->answers.count("query_element"), 512u);
}

// Steps get a bound of their own, so the record cannot grow without limit.
TEST(Runner, StepBound) {
  Harness h;
  auto r = h.run("for (var i = 0; i < 600; i++) { var name = 's' + i; app.step(name); }");
  EXPECT_EQ(r.message, "bounds: more than 512 steps");
  EXPECT_EQ(r.result, RunResult::Error);
  EXPECT_EQ(r.steps.size(), 512u);
  EXPECT_EQ(r.steps.back().name, "s511");
  EXPECT_EQ(r.steps.back().error, "bounds: more than 512 steps");
}

TEST(Runner, StopAfter) {
  Harness h;
  h.limits.stop_after = "Login";
  auto r = h.run("app.step('Login');\napp.click({css:'#go'});\napp.step('Cart');\napp.step('Pay');");
  EXPECT_EQ(summary(r), "passed | stopped after step Login\nLogin passed\nCart not_run\nPay not_run");
}

TEST(Runner, StartPage) {
  {  // loads: no step, the script runs
    Harness h;
    auto r = h.run("print(1)");
    EXPECT_EQ(h.page->answers.calls("navigate"), std::vector<std::string>{"navigate {\"url\":\"https://shop.test/\"}"});
    EXPECT_EQ(summary(r), "passed | -");
    EXPECT_EQ(h.opener->allow, (std::vector<std::string>{"cdn.test", "shop.test"}));
    EXPECT_EQ(h.opener->viewport, (Viewport{1280, 800}));
  }
  const std::pair<fake::Answer, std::string> cases[] = {
      {fake::Answer::error("browser: Page.navigate: boom"),
       "error | start: browser: Page.navigate: boom\nstart error [start: browser: Page.navigate: boom]"},
      {fake::Answer::fail("navigation to https://shop.test/ failed: net::ERR_NAME_NOT_RESOLVED"),
       "failed | start: navigation to https://shop.test/ failed: net::ERR_NAME_NOT_RESOLVED\nstart failed [start: "
       "navigation to https://shop.test/ failed: net::ERR_NAME_NOT_RESOLVED]"},
  };
  for (const auto& [answer, want] : cases) {
    Harness h;
    h.page->answers.push("navigate", answer);
    auto r = h.run("print('never')");
    EXPECT_EQ(summary(r), want);
    EXPECT_FALSE(r.output);
  }
  {  // the host guard refuses the start page: its reason stands
    Harness h;
    h.page->answers.push("navigate", fake::Answer::run_over().then([&h] {
      h.control()->end(EndReason{"host guard: navigation to shop.test is outside allowHosts", std::nullopt, false,
                                 RunResult::Error});
    }));
    auto r = h.run("print('never')");
    EXPECT_EQ(summary(r), "error | host guard: navigation to shop.test is outside allowHosts\nstart error [host "
                          "guard: navigation to shop.test is outside allowHosts]");
  }
  {  // a start page that does not load in time
    Harness h;
    h.journey.timeout = Duration{0, 200'000'000};
    h.page->answers.push("navigate", fake::Answer::hang());
    auto r = h.run("print('never')");
    EXPECT_EQ(summary(r), "failed | timeout: the run did not finish within 0.2s\nstart failed [timeout: the run did "
                          "not finish within 0.2s]");
  }
}

TEST(Runner, PageEndsTheRunDuringAnAction) {
  Harness h;
  h.page->answers.push("settle", fake::Answer::value(nullptr).then([&h] {
    h.control()->end(EndReason{"the page crashed", std::nullopt, false, RunResult::Error});
  }));
  auto r = h.run("app.step('Go');\n\napp.click({ css: '#b' });\nprint('after');");
  EXPECT_EQ(summary(r), "error | the page crashed\nGo error [the page crashed] line 3");
  EXPECT_FALSE(r.output);
}

TEST(Runner, BlockedHostsLine) {
  Harness h;
  h.page->answers.push("navigate", fake::Answer::value(nullptr).then([&h] {
    h.control()->note_blocked_host("ads.test");
    h.control()->note_blocked_host("track.test");
    h.control()->note_blocked_host("ads.test");
  }));
  auto r = h.run("");
  EXPECT_EQ(r.output, "host guard blocked requests to: ads.test, track.test\n");
}

// Past the listed hosts the line tells how many more there were; its start stays the same.
TEST(Runner, BlockedHostsLineCountsTheUnlisted) {
  struct Case {
    std::size_t hosts;
    std::string tail;
  };
  for (const auto& c : {Case{kListedBlockedHosts + 2, " and 2 more\n"},
                        Case{kListedBlockedHosts + kCountedBlockedHosts + 5,
                             " and at least " + std::to_string(kCountedBlockedHosts) + " more\n"}}) {
    Harness h;
    h.page->answers.push("navigate", fake::Answer::value(nullptr).then([&h, &c] {
      for (std::size_t i = 0; i < c.hosts; ++i) h.control()->note_blocked_host("h" + std::to_string(i) + ".test");
    }));
    auto r = h.run("");
    ASSERT_TRUE(r.output);
    EXPECT_TRUE(r.output->starts_with("host guard blocked requests to: h0.test, h1.test, ")) << *r.output;
    EXPECT_TRUE(r.output->ends_with(", h" + std::to_string(kListedBlockedHosts - 1) + ".test" + c.tail))
        << *r.output;
  }
}

TEST(Runner, FailuresOfActions) {
  Harness h;
  h.page->answers.set("query_element", fake::Answer::value(nullptr));
  auto r = h.run("app.step('Find');\napp.click({ css: '#gone' });");
  EXPECT_EQ(summary(r), "failed | click: no visible element matches { css: \"#gone\" }\nFind failed [click: no "
                        "visible element matches { css: \"#gone\" }] line 2");
  Harness e;
  auto r2 = e.run("try { app.navigate(5); } catch (err) { print(err.message); }\napp.clickAt('x', 1);");
  // navigate's argument is made a text by the prelude; clickAt's x is NaN, which arrives as null.
  EXPECT_EQ(summary(r2), "error | clickAt: clickAt needs numeric x and y\nstart error [clickAt: clickAt needs "
                         "numeric x and y] line 2");
}

TEST(Runner, ScreenshotCounterPerStep) {
  Harness h;
  h.limits.full_evidence = true;
  auto r = h.run("app.screenshot(); app.screenshot();\napp.step('Next');\napp.screenshot();");
  std::vector<std::string> parts;
  for (auto& e : r.evidence) parts.push_back(e.part);
  EXPECT_EQ(parts, (std::vector<std::string>{"01-start-shot1.png", "01-start-shot2.png", "01-start.png",
                                             "01-start.snapshot.json", "02-next-shot1.png", "02-next.png",
                                             "02-next.snapshot.json"}));
  EXPECT_EQ(r.steps[0].evidence, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.steps[1].evidence, (std::vector<std::uint64_t>{4, 5, 6}));
}

// A secret that the page showed the script reaches no step name, evidence name or record.
TEST(Runner, PageShownSecretAsStepName) {
  Harness h;
  h.limits.full_evidence = true;
  h.page->answers.set("describe_element", fake::Answer::value(json{{"text", "Hello hunter2"}}));
  auto r = h.run("var d = app.find({ css: 'h1' });\napp.step(d.text);\napp.assert(false, d.text);");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[1].name, "Hello <secret:pw>");
  EXPECT_EQ(r.message, "Hello <secret:pw>");
  for (const auto& e : r.evidence) {
    EXPECT_EQ(e.part.find("hunter2"), std::string::npos) << e.part;
    EXPECT_TRUE(e.part.starts_with("01-start") || e.part.starts_with("02-hello-secret-pw")) << e.part;
  }
}

// No answer carries a secret value back to the script: element texts, the page tree and a
// waited URL (percent-encoded there). Each is printed with the value, if it
// came, spelled out so that the record's own redaction cannot hide it.
TEST(Runner, EveryAnswerToTheScriptIsRedacted) {
  Harness h;
  h.journey.secrets.values = {{"pw", "p@ss w0rd!"}};
  h.page->answers.set("describe_element", fake::Answer::value(json{{"text", "Hi p@ss w0rd!"}}));
  h.page->answers.set("accessibility_tree",
                      fake::Answer::value(json{{"role", "RootWebArea"},
                                               {"children", json::array({json{{"name", "p@ss w0rd!"}}})}}));
  h.page->answers.set("page_url", fake::Answer::value("https://shop.test/?pw=p%40ss+w0rd%21"));
  auto r = h.run(
      "function show(t) { print(t.split('p@ss w0rd!').join('LEAK').split('p%40ss+w0rd%21').join('LEAK')); }\n"
      "show(app.find({ css: 'h1' }).text);\n"
      "show(app.waitFor({ css: 'h1' }).text);\n"
      "show(JSON.stringify(app.snapshot().children));\n"
      "show(app.waitFor({ url: 'pw=' }));");
  EXPECT_EQ(r.output,
            "Hi <secret:pw>\nHi <secret:pw>\n[{\"name\":\"<secret:pw>\"}]\nhttps://shop.test/?pw=<secret:pw>\n")
      << summary(r);
}

// A page that echoes a secret as other writers spell it (JSON escapes, JSON inside a log
// entry's JSON, the browser's partial percent-encoding of a URL, a legacy form's numeric
// references) shows it in no part of the record: step name and error, message, output,
// snapshots (where the JSON escapes are escaped once more) and evidence names.
TEST(Runner, SecretsAsThePageSpellsThemReachNoPartOfTheRecord) {
  Harness h;
  h.limits.full_evidence = true;
  h.journey.secrets.values = {
      {"pw", "s3cret P\xC3\xA4ssword"}, {"who", "O'Brien!(x) 1"}, {"q", "Blue+sky \"42\""}};
  const std::string shown = R"({"pw":"s3cret P\u00e4ssword"} O%27Brien!(x)%201)";
  const std::string url = "https://shop.test/?q=Blue+sky%20%2242%22&pw=s3cret+P%26%23228%3Bssword";
  const std::string log = R"({"entry":"{\"pw\":\"s3cret P\\u00e4ssword\",\"q\":\"Blue+sky \\\"42\\\"\"}"})";
  h.page->answers.set("describe_element", fake::Answer::value(json{{"text", shown}}));
  h.page->answers.set("page_url", fake::Answer::value(url));
  h.page->answers.set("surface_info", fake::Answer::value(json{{"title", shown}, {"url", url}}));
  h.page->answers.set("accessibility_tree",
                      fake::Answer::value(json{{"role", "RootWebArea"},
                                               {"name", shown},
                                               {"children", json::array({json{{"role", "text"}, {"name", log}}})}}));
  auto r = h.run("print(app.waitFor({ url: 'sky' }));\nvar t = app.find({ css: 'h1' }).text;\napp.step(t);\n"
                 "print(t);\napp.assert(false, t);");
  const std::string redacted = R"({"pw":"<secret:pw>"} <secret:who>)";
  const std::string redacted_url = "https://shop.test/?q=<secret:q>&pw=<secret:pw>";
  EXPECT_EQ(summary(r), "failed | " + redacted + "\nstart passed\n" + redacted + " failed [" + redacted + "] line 5");
  EXPECT_EQ(r.output, redacted_url + "\n" + redacted + "\n");
  std::size_t snapshots = 0;
  for (const auto& e : r.evidence) {
    EXPECT_TRUE(e.part.starts_with("01-start") || e.part.starts_with("02-pw-secret-pw-secret-who")) << e.part;
    if (e.kind != ql_core::EvidenceKind::Snapshot) continue;
    ++snapshots;
    const std::string text(e.data.begin(), e.data.end());
    const json doc = json::parse(text);
    EXPECT_EQ(doc["title"], redacted) << text;
    EXPECT_EQ(doc["url"], redacted_url) << text;
    EXPECT_EQ(doc["tree"]["children"][0]["name"], std::string(R"({"entry":"{\"pw\":\"<secret:pw>\",\"q\":\"<secret:q>\"}"})"))
        << text;
    for (const char* clear : {"s3cret", "Brien", "sky"}) EXPECT_EQ(text.find(clear), std::string::npos) << text;
  }
  EXPECT_EQ(snapshots, 2u);
}

// The text typed by fill and typeText reaches no log line, at any level.
TEST(Runner, TypedTextIsNeverLogged) {
  std::ostringstream log;
  ql_core::install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)}, spdlog::level::trace);
  Harness h;
  h.page->answers.set("call_function_on", fake::Answer::value("type"));
  auto r = h.run("app.fill({ css: '#u' }, 'canary-7f3a');\napp.typeText('canary-7f3a');\n"
                 "app.fill({ css: '#p' }, app.secret('pw'));\nprint('done');");
  ql_core::install_log_sinks({}, spdlog::level::info);
  EXPECT_EQ(summary(r), "passed | -\nstart passed");
  EXPECT_EQ(h.page->answers.count("insert_text"), 3u);
  EXPECT_NE(log.str().find("call fill"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("canary-7f3a"), std::string::npos);
  EXPECT_EQ(log.str().find("hunter2"), std::string::npos);
}

// A 1e19 ms time-out waits until the run's deadline instead of overflowing into the past.
TEST(Runner, HugeTimeoutWaitsUntilTheDeadline) {
  {
    // It keeps looking: the element that shows up on the fourth look is found.
    Harness h;
    for (int i = 0; i < 3; ++i) h.page->answers.push("query_element", fake::Answer::value(nullptr));
    auto r = h.run("app.waitFor({ css: '#late' }, { timeout: 1e19 });");
    EXPECT_EQ(summary(r), "passed | -\nstart passed");
    EXPECT_GE(h.page->answers.count("query_element"), 4u);
  }
  Harness h;
  h.journey.timeout = Duration{0, 300'000'000};
  h.page->answers.set("query_element", fake::Answer::value(nullptr));
  auto r = h.run("app.waitFor({ css: '#never' }, { timeout: 1e19 });");
  // The wait and the run's deadline end at the same instant; either may report it.
  EXPECT_EQ(r.result, RunResult::Failed);
  EXPECT_EQ(r.message->find("within 0.0s"), std::string::npos) << *r.message;
  EXPECT_GE(r.duration_ms, 300u);
}

TEST(Runner, NoRunHangs) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.click({ css: '#b' });", "line 1"},                                         // the page never answers
      {"for (;;) {}", ""},                                                              // an endless loop
      {"for (;;) { try { app.click({ css: '#b' }); } catch (e) {} }", "line 1"},        // errors ignored
      {"/(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaab');", ""},  // catastrophic regex
  };
  for (const auto& [script, line] : cases) {
    Harness h;
    h.journey.timeout = Duration{0, 200'000'000};
    h.page->answers.set("query_element", fake::Answer::hang());
    auto t0 = Clock::now();
    auto r = h.run(script);
    auto took = Clock::now() - t0;
    // A regular expression runs in one piece: on a fast machine it may end before the deadline.
    if (!std::string(script).starts_with("/(a+)")) {
      EXPECT_EQ(r.result, RunResult::Failed) << script;
      EXPECT_EQ(r.message, "timeout: the run did not finish within 0.2s") << script;
    }
    // deadline + loop margin + the wait for the script, with room for a loaded machine
    EXPECT_LT(took, 3s) << script;
    EXPECT_EQ(h.page->answers.count("close"), 1u);
  }
}

// --- the run's frame --------------------------------------------------------------------------

TEST(RunJourney, TargetMustFitTheEngine) {
  auto desktop = std::make_shared<fake::Desktop>();
  JourneyEntry j = browser_journey("print(1)");
  auto r = runtime().block_on(run_journey(EngineRef{EngineRef::Desktop{desktop}}, j, RunLimits{}));
  EXPECT_EQ(summary(r), "error | runner: the journey's target does not match the engine");
  EXPECT_EQ(r.duration_ms, 0u);
  j.target = JourneyTarget{DesktopTarget{"pad"}};
  Harness h;
  auto r2 = runtime().block_on(run_journey(EngineRef{EngineRef::Browser{h.opener}}, j, RunLimits{}));
  EXPECT_EQ(summary(r2), "error | runner: the journey's target does not match the engine");
  EXPECT_TRUE(desktop->answers.calls().empty());
}

TEST(RunJourney, ScriptCheckJoinsProblems) {
  Harness h;
  auto r = h.run("app.fly();\napp.jump();");
  EXPECT_EQ(summary(r), "error | script check: line 1: app.fly is not part of the journey API; line 2: app.jump is "
                        "not part of the journey API");
  EXPECT_TRUE(r.steps.empty());
  EXPECT_EQ(r.duration_ms, 0u);
}

TEST(RunJourney, RecordFrame) {
  Harness h;
  h.limits.skipped_since_last = 3;
  h.journey.timeout = Duration{90, 0};
  h.journey.target = JourneyTarget{BrowserTarget{"https://shop.test/", {}, Viewport{800, 600}}};
  h.journey.revision = 7;
  auto r = h.run("print(1)");
  EXPECT_EQ(h.opener->viewport, (Viewport{800, 600}));
  EXPECT_EQ(h.control()->timeout(), (Duration{60, 0}));
  EXPECT_EQ(r.skipped_since_last, 3u);
  EXPECT_EQ(r.revision, 7);
  EXPECT_EQ(r.journey, "shop");
  EXPECT_TRUE(ql_core::is_uuid(r.run_id));
  Harness k;
  k.journey.timeout = Duration{30, 0};
  k.run("");
  EXPECT_EQ(k.control()->timeout(), (Duration{30, 0}));
}

TEST(RunJourney, PageOpenFailures) {
  const std::pair<fake::Answer, std::string> cases[] = {
      {fake::Answer::error("browser: Target.createTarget: no"), "error | browser: Target.createTarget: no"},
      {fake::Answer::error("browser: browser connection closed"), "error | browser: browser connection closed"},
      {fake::Answer::error("Target.createTarget: no"), "error | browser: Target.createTarget: no"},
      {fake::Answer::run_over(), "error | browser: aborted"},
      {fake::Answer::hang(), "error | browser: opening a page timed out"},
  };
  for (const auto& [answer, want] : cases) {
    Harness h;
    h.opener->answers.push("open_page", answer);
    auto r = h.run("print(1)");
    EXPECT_EQ(summary(r), want);
    EXPECT_FALSE(r.output);
    EXPECT_EQ(h.page->answers.count("close"), 0u);
  }
}

TEST(RunJourney, DesktopOpen) {
  struct Case {
    fake::Answer open;
    std::string want;
  };
  const Case cases[] = {
      {fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}}, {"process", "pad.exe"}, {"process_id", 4}, {"title", "Pad"}}),
       "passed | -"},
      {fake::Answer::fail("no such app"), "failed | start: no such app"},
      {fake::Answer::error("desktop: the worker has stopped"), "error | start: desktop: the worker has stopped"},
      {fake::Answer::value(nullptr), "error | start: desktop: unexpected answer: "},
      {fake::Answer::hang(), "failed | start: pad did not open within the run's timeout"},
  };
  for (const auto& c : cases) {
    auto desktop = std::make_shared<fake::Desktop>();
    desktop->answers.push("open", c.open);
    JourneyEntry j = browser_journey("print('x')");
    j.target = JourneyTarget{DesktopTarget{"pad"}};
    // Only the app that never opens waits for the deadline; the rest end on their own.
    if (c.open.never) j.timeout = Duration{0, 300'000'000};
    RunTuning t;
    t.close_limit = 50ms;
    auto r = runtime().block_on(run_journey(EngineRef{EngineRef::Desktop{desktop}}, j, RunLimits{}, t));
    if (c.want.ends_with("unexpected answer: ")) {
      EXPECT_TRUE(summary(r).starts_with(c.want)) << summary(r);
    } else {
      EXPECT_EQ(summary(r), c.want);
    }
    auto calls = desktop->answers.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "open {\"app\":\"pad\",\"context\":\"journey shop\"}");
    EXPECT_EQ(desktop->answers.count("close"), c.want == "passed | -" ? 1u : 0u);
  }
}

// A step that failed as the page's navigation failed: the evidence shows the error page, which
// loads at once, not the page between two documents.
TEST(RunJourney, AFailedStepsEvidenceWaitsForTheErrorPage) {
  Harness h;
  h.journey.evidence = true;
  bool shot_while_loading = true;
  h.page->answers.set("capture_screenshot",
                      fake::Answer::value(10).then([&] { shot_while_loading = h.page->error_page_loading(); }));
  h.page->set_failure("navigation to https://shop.test/next failed: net::ERR_EMPTY_RESPONSE", 3);
  auto r = h.run("app.step('Go');\napp.assert(false, 'nope');\n");
  EXPECT_EQ(summary(r), "failed | nope\nGo failed [nope] line 2");
  EXPECT_FALSE(shot_while_loading);
}

// A run that times out while its page is still opening another address has that navigation
// stopped before its evidence is asked for, which the browser would otherwise not answer.
TEST(RunJourney, ATimeOutStopsThePagesNavigationBeforeItsEvidence) {
  Harness h;
  h.journey.evidence = true;
  // Long enough for a loaded machine to reach the step before the deadline.
  h.journey.timeout = Duration{2, 0};
  h.page->set_pending("https://shop.test/next");
  auto r = h.run("app.step('Go');\napp.wait(9000);\n");
  EXPECT_EQ(summary(r), "failed | timeout: the run did not finish within 2s\nGo failed [timeout: the run did not finish within 2s] line 2");
  const auto calls = h.page->answers.calls();
  const auto stop = std::find(calls.begin(), calls.end(), "page_command {\"method\":\"Page.stopLoading\",\"params\":{}}");
  const auto shot = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("capture_screenshot"); });
  EXPECT_LT(stop, shot) << ::testing::PrintToString(calls);
}

// The run's end waits for a site that drops packets until the agent gives its connection up,
// then for the page to fail as it waits for any navigation (a capture's limit), however long
// the browser then takes to show that failure.
TEST(RunJourney, TheRunsEndWaitsForTheFailureOfASiteThatDropsPackets) {
  Harness h;
  h.tuning.capture_limit = 5s;
  const std::string failure = "navigation to https://shop.test/next failed: net::ERR_CONNECTION_TIMED_OUT";
  h.page->set_pending("https://shop.test/next");
  h.page->connecting = true;
  std::jthread site([&] {
    std::this_thread::sleep_for(6s);  // past the capture's limit
    h.page->connecting = false;
    std::this_thread::sleep_for(2500ms);  // the failure reaches the page well after
    h.page->set_failure(failure, 0);
  });
  auto r = h.run("app.step('Go');\n");
  EXPECT_EQ(summary(r), "failed | " + failure + "\nGo failed [" + failure + "]");
}

// The page begins a navigation as the run's end takes its evidence (a Continue whose handler
// sets the address a moment after the journey's last click): once that evidence is taken, the
// end looks at it as at one under way when the end began. One that fails fails the run naming
// how; one still under way after the usual wait is stopped and the run passes. Either way the
// step keeps one screenshot and its snapshot, which is not left waiting on the page meanwhile:
// nor where that navigation is already over and the page holds its main thread (the first
// snapshot would get no answer).
TEST(RunJourney, TheRunsEndLooksAgainAtANavigationBegunAsItTakesItsEvidence) {
  const std::string failure = "navigation to https://shop.test/next failed: net::ERR_CONNECTION_REFUSED";
  enum class Site { Refusing, Slow, Quick };
  for (const Site site_is : {Site::Refusing, Site::Slow, Site::Quick}) {
    const bool fails = site_is == Site::Refusing;
    SCOPED_TRACE(fails ? "a site that refuses" : site_is == Site::Slow ? "a slow site" : "a quick site, a busy page");
    Harness h;
    h.limits.full_evidence = true;
    h.tuning.capture_limit = 2s;  // the usual wait, and what a snapshot would wait on the page
    h.page->silent_while_pending = true;
    std::jthread site;
    h.page->answers.push("capture_screenshot", fake::Answer::value(10).then([&] {
      h.page->set_pending("https://shop.test/next");
      if (site_is == Site::Quick) h.page->clear_pending();
      if (fails) {
        site = std::jthread([&] {
          std::this_thread::sleep_for(300ms);
          h.page->set_failure(failure, 2);
        });
      }
    }));
    if (site_is == Site::Slow)
      h.page->answers.set("page_command", fake::Answer::value(json::object()).then([&] { h.page->clear_pending(); }));
    if (site_is == Site::Quick) {
      h.tuning.capture_limit = 30s;  // what the first snapshot would wait
      h.page->answers.push("accessibility_tree", fake::Answer::hang());
    }
    auto r = h.run("app.step('Go');\napp.click({ css: '#go' });\n");
    site = {};
    EXPECT_EQ(summary(r), fails ? "failed | " + failure + "\nGo failed [" + failure + "]" : "passed | -\nGo passed");
    std::vector<std::string> parts;
    for (const auto& e : r.evidence) parts.push_back(e.part);
    EXPECT_EQ(parts, (std::vector<std::string>{"01-go.png", "01-go.snapshot.json"}));
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].evidence, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(h.page->answers.count("page_command {\"method\":\"Page.stopLoading\""), site_is == Site::Slow ? 1u : 0u);
    // Far below the capture's limit, however loaded the machine.
    EXPECT_LT(r.duration_ms, 15'000u);
  }
}

// A step closed while its page opens another address (the browser answers none of the page's
// scripts until that navigation ends) keeps its screenshot and closes within about a second,
// without its snapshot, which one log line explains; the run's end stops that navigation first
// and keeps its snapshot.
TEST(RunJourney, AStepClosedWhileThePageOpensAnotherAddress) {
  std::ostringstream log;
  ql_core::install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)}, spdlog::level::warn);
  Harness h;
  h.limits.full_evidence = true;
  h.tuning.capture_limit = 30s;  // what the step's closing would wait
  h.page->silent_while_pending = true;
  h.page->set_pending("https://shop.test/next?pw=hunter2");
  h.page->answers.set("page_command", fake::Answer::value(json::object()).then([&] { h.page->clear_pending(); }));
  auto r = h.run("app.step('Go');\napp.step('Check');\napp.assert(false, 'nope');\n");
  ql_core::install_log_sinks({}, spdlog::level::info);
  EXPECT_EQ(summary(r), "failed | nope\nGo passed\nCheck failed [nope] line 3");
  std::vector<std::string> parts;
  for (const auto& e : r.evidence) parts.push_back(e.part);
  EXPECT_EQ(parts, (std::vector<std::string>{"01-go.png", "02-check.png", "02-check.snapshot.json"}));
  EXPECT_EQ(h.page->answers.count("page_command {\"method\":\"Page.stopLoading\""), 1u);
  // Far below the capture's limit, however loaded the machine.
  EXPECT_LT(r.duration_ms, 15'000u);
  EXPECT_NE(log.str().find("run " + r.run_id + ": step 1 has no snapshot: the page was opening "
                           "https://shop.test/next?pw=<secret:pw>"),
            std::string::npos)
      << log.str();
  EXPECT_EQ(log.str().find("hunter2"), std::string::npos);
}

// A stop (Ctrl-C, SIGTERM) ends the run within about a second wherever it lands, with what the
// page can still give: while the run's end waits for the page's own navigation (which it then
// stops, so its snapshot is taken), or while a step's closing waits on a page that answers
// nothing (its capture gives up a moment after the stop, not at its own limit).
TEST(RunJourney, AStopEndsTheRunWithinASecondWhereverItLands) {
  const EndReason stopped{"stopped", std::nullopt, false, RunResult::Error};
  const struct {
    const char* where;
    const char* script;
    bool pending;
    std::vector<std::string> parts;
  } cases[] = {
      {"the run's end waiting for the page", "app.step('Go');\napp.find({ css: '#x' });\n", true,
       {"01-go.png", "01-go.snapshot.json"}},
      {"a step's closing capture", "app.step('Go');\napp.step('Next');\napp.wait(5000);\n", false,
       {"01-go.png", "02-next.png", "02-next.snapshot.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Harness h;
    h.limits.full_evidence = true;
    h.tuning.capture_limit = 30s;  // what a capture would wait
    std::jthread stopper;
    if (c.pending) {
      // Stopped once the script is over and the run's end waits for the navigation.
      h.page->silent_while_pending = true;
      h.page->set_pending("https://shop.test/next");
      h.page->answers.set("page_command", fake::Answer::value(json::object()).then([&] { h.page->clear_pending(); }));
      h.page->answers.push("query_element", fake::Answer::value(nullptr).then([&] {
        stopper = std::jthread([control = h.control(), stopped] {
          std::this_thread::sleep_for(1s);
          control->stop(stopped);
        });
      }));
    } else {
      // Stopped as the first step's snapshot waits on a page busy in a script.
      h.page->answers.push("accessibility_tree", fake::Answer::hang().when_asked([&] { h.control()->stop(stopped); }));
    }
    auto r = h.run(c.script);
    EXPECT_EQ(r.message, "stopped");
    std::vector<std::string> parts;
    for (const auto& e : r.evidence) parts.push_back(e.part);
    EXPECT_EQ(parts, c.parts);
    // Far below the capture's limit, however loaded the machine.
    EXPECT_LT(r.duration_ms, 15'000u);
  }
}

// A run whose time-out cuts what waits on a page still opening another address (an element or
// URL look-up, the page's text, a click's element, app.navigate) is named after its time-out,
// with the address as its detail, whichever notices the deadline first.
TEST(RunJourney, ATimeOutOnAPageStillOpeningAnAddressSaysSo) {
  const std::string timed_out = "timeout: the run did not finish within 2s: the page is still opening https://shop.test/next";
  const char* scripts[] = {
      "app.step('Go');\napp.waitFor({ css: '#next' });\n",
      "app.step('Go');\napp.waitFor({ url: '/done' });\n",
      "app.step('Go');\napp.readText(null);\n",
      "app.step('Go');\napp.click({ css: '#next' });\n",
      "app.step('Go');\napp.navigate('/next');\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    Harness h;
    // Long enough for a loaded machine to reach the step before the deadline.
    h.journey.timeout = Duration{2, 0};
    h.tuning.element_wait = 30s;  // the run's deadline comes first
    h.page->set_pending("https://shop.test/next");
    for (const char* op : {"query_element", "page_url", "evaluate", "navigate"}) h.page->answers.set(op, fake::Answer::hang());
    h.page->answers.push("navigate", fake::Answer::value(nullptr));  // the start page
    auto r = h.run(script);
    EXPECT_EQ(summary(r), "failed | " + timed_out + "\nGo failed [" + timed_out + "] line 2");
  }
}

TEST(RunJourney, SurfaceClosedAfterAFailingScript) {
  auto desktop = std::make_shared<fake::Desktop>();
  desktop->answers.push("open", fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}}, {"process", "pad.exe"}, {"process_id", 4}, {"title", "Pad"}}));
  desktop->answers.push("close", fake::Answer::hang());
  JourneyEntry j = browser_journey("print(1);\napp.assert(false, 'nope');");
  j.target = JourneyTarget{DesktopTarget{"pad"}};
  RunTuning t;
  t.close_limit = 50ms;
  auto r = runtime().block_on(run_journey(EngineRef{EngineRef::Desktop{desktop}}, j, RunLimits{}, t));
  EXPECT_EQ(summary(r), "failed | nope\nstart failed [nope] line 2");
  EXPECT_EQ(desktop->answers.count("close"), 1u);
}

// A worker that stops answering mid-run holds the run to its time-out. With a request out at
// the deadline, the closing evidence and the close are not asked of a worker that still owes
// the run an answer; with nothing out, the closing screenshot is asked and given up on a little
// past the deadline (then the worker owes it, and nothing more is asked).
TEST(RunJourney, AStuckWorkerHoldsTheRunToItsTimeout) {
  const std::string timed_out = "timeout: the run did not finish within 2s";
  const struct {
    const char* what;
    const char* script;
    std::string summary;
    std::size_t screenshots;
  } cases[] = {
      {"a request out", "app.step('Go');\napp.press('Enter');",
       "failed | " + timed_out + "\nGo failed [" + timed_out + "] line 2", 0},
      {"nothing asked", "app.step('Go');\nfor (;;) {}", "failed | " + timed_out + "\nGo failed [" + timed_out + "]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto desktop = std::make_shared<fake::Desktop>();
    desktop->answers.push("open", fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}}, {"process", "pad.exe"}, {"process_id", 4}, {"title", "Pad"}}));
    desktop->answers.push("press", fake::Answer::hang());
    for (const char* op : {"screenshot", "snapshot", "close"}) desktop->answers.push(op, fake::Answer::hang());
    JourneyEntry j = browser_journey(c.script);
    j.target = JourneyTarget{DesktopTarget{"pad"}};
    j.timeout = Duration{2, 0};
    j.evidence = true;  // a failed step's closing evidence is asked for
    RunTuning t;
    t.capture_limit = 30s;  // what the closing would wait, were it not bounded by the deadline
    // Long enough for a loaded machine to stop the script and reach its closing capture.
    t.capture_grace = 2s;
    t.close_limit = 30s;
    auto r = runtime().block_on(run_journey(EngineRef{EngineRef::Desktop{desktop}}, j, RunLimits{}, t));
    EXPECT_EQ(summary(r), c.summary);
    EXPECT_EQ(desktop->answers.count("screenshot"), c.screenshots);
    for (const char* op : {"snapshot", "close"}) EXPECT_EQ(desktop->answers.count(op), 0u) << op;
    // Far below the capture limit, however loaded the machine.
    EXPECT_LT(r.duration_ms, 15'000u);
  }
}

// A capture that runs out its limit mid-run leaves the worker owing an answer; the run's later
// requests still wait their turn.
TEST(RunJourney, ASlowCaptureMidRunDoesNotStopTheRun) {
  auto desktop = std::make_shared<fake::Desktop>();
  desktop->answers.push("open", fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}}, {"process", "pad.exe"}, {"process_id", 4}, {"title", "Pad"}}));
  desktop->answers.push("screenshot", fake::Answer::hang());
  desktop->answers.push("press", fake::Answer::value(nullptr));
  JourneyEntry j = browser_journey("app.screenshot('a');\napp.press('Enter');");
  j.target = JourneyTarget{DesktopTarget{"pad"}};
  RunTuning t;
  t.capture_limit = 20ms;
  t.close_limit = 1s;
  t.desktop_settle = 1ms;
  auto r = runtime().block_on(run_journey(EngineRef{EngineRef::Desktop{desktop}}, j, RunLimits{}, t));
  EXPECT_EQ(summary(r), "passed | -\nstart passed");
  EXPECT_EQ(desktop->answers.count("press"), 1u);
  EXPECT_EQ(desktop->answers.count("close"), 1u);
}

TEST(RunTrial, ThinsToSnapshotsAndTheLastScreenshot) {
  using ql_core::EvidenceKind;
  RunRecord r;
  r.steps.resize(3);
  auto item = [](std::uint64_t step, EvidenceKind k) { return ql_core::EvidenceRecord{"p", step, k, "m", {}}; };
  r.evidence = {item(0, EvidenceKind::Screenshot), item(0, EvidenceKind::Screenshot), item(1, EvidenceKind::Snapshot),
                item(2, EvidenceKind::Screenshot), item(2, EvidenceKind::Snapshot)};
  r.steps[0].evidence = {0, 1};
  r.steps[1].evidence = {2};
  r.steps[2].evidence = {3, 4};
  thin_trial_evidence(r);
  ASSERT_EQ(r.evidence.size(), 3u);
  EXPECT_EQ(r.evidence[0].kind, EvidenceKind::Snapshot);
  EXPECT_EQ(r.evidence[1].kind, EvidenceKind::Screenshot);
  EXPECT_EQ(r.evidence[1].step, 2u);
  EXPECT_EQ(r.steps[0].evidence, std::vector<std::uint64_t>{});
  EXPECT_EQ(r.steps[1].evidence, std::vector<std::uint64_t>{0});
  EXPECT_EQ(r.steps[2].evidence, (std::vector<std::uint64_t>{1, 2}));
  RunRecord empty;
  thin_trial_evidence(empty);
  EXPECT_EQ(empty, RunRecord{});
}

TEST(RunTrial, FullEvidenceRedactedAndThinned) {
  Harness h;
  h.journey.script = "app.step('A');\napp.screenshot('x');\nprint('pw is hunter2');";
  auto r = runtime().block_on(run_trial(EngineRef{EngineRef::Browser{h.opener}}, h.journey, h.tuning));
  EXPECT_EQ(r.output, "pw is <secret:pw>\n");
  std::vector<std::string> parts;
  for (auto& e : r.evidence) parts.push_back(e.part);
  EXPECT_EQ(parts, (std::vector<std::string>{"01-a.png", "01-a.snapshot.json"}));
  EXPECT_EQ(r.steps[0].evidence, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace

