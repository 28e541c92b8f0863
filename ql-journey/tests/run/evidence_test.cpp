#include "ql_journey/run/evidence.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "fake_surface.h"
#include "ql_core/log.h"

using namespace ql_journey;
using ql_core::Duration;
using ql_core::EvidenceKind;
using ql_core::StepRecord;
using ql_core::StepResult;
using nlohmann::json;

namespace {

// A run state on a scripted page, with the steps named.
struct Fixture {
  std::shared_ptr<fake::Page> page = std::make_shared<fake::Page>();
  Surface surface{PageSurface{page}};
  JourneyEntry journey;
  RunLimits limits;
  std::unique_ptr<RunState> state;

  explicit Fixture(std::vector<std::string> steps = {"start"}, bool full = false) {
    limits.full_evidence = full;
    state = std::make_unique<RunState>(Clock::now(), surface, RunControl::create(Duration{60, 0}),
                                       journey, limits, "11111111-2222-4333-8444-555555555555");
    for (auto& s : steps) state->steps.push_back(StepRecord{s});
    state->tuning.capture_limit = std::chrono::milliseconds(100);
  }
  std::vector<std::string> parts() const {
    std::vector<std::string> out;
    for (auto& e : state->evidence) out.push_back(e.part + " " + e.media_type + " " + std::to_string(e.data.size()));
    return out;
  }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(Evidence, Slugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"Log in / Sign up!", "log-in-sign-up"},
      {"", "step"},
      {"___", "step"},
      {"!!!", "step"},
      {"\xC3\xA9t\xC3\xA9 report", "t-report"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + " b", std::string(47, 'a')},
      {"Step 2: Pay", "step-2-pay"},
      {"a\xFF" "b", "a-b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(evidence_slug(in), want) << in;
}

TEST(Evidence, NamesWithFullEvidence) {
  std::vector<std::string> steps(100, "x");
  steps[2] = "Log in";
  steps[11] = "Twelve";
  Fixture f(steps, true);
  auto& s = *f.state;
  EXPECT_EQ(evidence_name(s, 2, std::string("after submit"), "png"), "03-log-in-after-submit.png");
  EXPECT_EQ(evidence_name(s, 2, std::nullopt, "snapshot.json"), "03-log-in.snapshot.json");
  EXPECT_EQ(evidence_name(s, 11, std::nullopt, "jpg"), "12-twelve.jpg");
  EXPECT_EQ(evidence_name(s, 99, std::nullopt, "png"), "100-x.png");
}

TEST(Evidence, NamesWithoutFullEvidenceCountItems) {
  Fixture f;
  auto& s = *f.state;
  EXPECT_EQ(evidence_name(s, 0, std::string("label"), "png"), s.run_id + "-0");
  ASSERT_TRUE(within_evidence_budget(s, 0, "a", EvidenceKind::Screenshot, "image/png", bytes("x")));
  EXPECT_EQ(evidence_name(s, 0, std::nullopt, "png"), s.run_id + "-1");
}

// A secret the page showed, used by the script as a step name or label, reaches no name.
TEST(Evidence, NamesAreBuiltFromRedactedTexts) {
  Fixture f({"order for Hunter2Secret"}, true);
  f.journey.secrets.values = {{"pw", "Hunter2Secret"}};
  EXPECT_EQ(evidence_name(*f.state, 0, std::string("Hunter2Secret shown"), "png"),
            "01-order-for-secret-pw-secret-pw-shown.png");
}

TEST(Evidence, BudgetAdmitsUpToTheLimitThenTriesOneJpeg) {
  for (auto [png, want] : {std::pair{97'152, std::vector<std::string>{"P 97152"}},
                           std::pair{97'153, std::vector<std::string>{"J 500"}}}) {
    Fixture f;
    f.state->evidence_bytes = 2'000'000;
    f.page->answers.push("capture_screenshot", fake::Answer::value(png));
    f.page->answers.push("capture_screenshot", fake::Answer::value(500));
    fake::run(capture_evidence(*f.state, 0, std::nullopt, false));
    std::vector<std::string> got;
    for (auto& e : f.state->evidence) got.push_back(std::string(1, static_cast<char>(e.data[0])) + " " + std::to_string(e.data.size()));
    EXPECT_EQ(got, want) << png;
    // Both tries of one step carry the same name without full evidence.
    if (!f.state->evidence.empty()) {
      EXPECT_EQ(f.state->evidence[0].part, f.state->run_id + "-0");
    }
    EXPECT_EQ(f.page->answers.count("capture_screenshot"), png == 97'152 ? 1u : 2u);
  }
}

TEST(Evidence, RefusedJpegIsDroppedAndBudgetStays) {
  Fixture f;
  f.limits.max_evidence = 100;
  f.page->answers.set("capture_screenshot", fake::Answer::value(101));
  fake::run(capture_evidence(*f.state, 0, std::nullopt, true));
  ASSERT_EQ(f.state->evidence.size(), 1u);  // only the snapshot fits
  EXPECT_EQ(f.state->evidence[0].kind, EvidenceKind::Snapshot);
  EXPECT_EQ(f.state->steps[0].evidence, std::vector<std::uint64_t>{0});
  EXPECT_EQ(f.state->evidence_bytes, f.state->evidence[0].data.size());
}

TEST(Evidence, FullEvidenceAdmitsAnySizeUpToTheMemoryCeiling) {
  std::ostringstream log;
  ql_core::install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)},
                             spdlog::level::trace);
  Fixture f({"Pay"}, true);
  f.limits.max_evidence = 10;
  f.state->tuning.full_evidence_ceiling = 1000;
  f.page->answers.set("accessibility_tree", fake::Answer::error("no tree"));
  f.page->answers.push("capture_screenshot", fake::Answer::value(900));  // admitted, above max_evidence
  f.page->answers.push("capture_screenshot", fake::Answer::value(200));  // PNG past the ceiling
  f.page->answers.push("capture_screenshot", fake::Answer::value(100));  // its JPEG fits
  f.page->answers.push("capture_screenshot", fake::Answer::value(200));
  f.page->answers.push("capture_screenshot", fake::Answer::value(200));
  for (int i = 0; i < 3; ++i) fake::run(capture_evidence(*f.state, 0, std::nullopt, true));
  EXPECT_EQ(f.parts(), (std::vector<std::string>{"01-pay.png image/png 900", "01-pay.jpg image/jpeg 100"}));
  EXPECT_EQ(f.state->evidence_bytes, 1000u);
  auto written = log.str();
  std::size_t warnings = 0;
  for (auto at = written.find("is dropped"); at != std::string::npos; at = written.find("is dropped", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << written;
  ql_core::install_log_sinks({}, spdlog::level::info);
}

TEST(Evidence, StepClosingTakesScreenshotThenSnapshot) {
  Fixture f({"one", "Log in"}, true);
  f.page->answers.set("surface_info", fake::Answer::value({{"title", "Caf\xC3\xA9"}, {"url", "https://a.test/"}}));
  f.page->answers.set("accessibility_tree", fake::Answer::value({{"children", json::array()}, {"role", "RootWebArea"}}));
  f.state->step_open = true;
  fake::run(collect_evidence(*f.state, StepResult::Failed, std::string("boom"), 7u));
  const auto& step = f.state->steps[1];
  EXPECT_EQ(step.result, StepResult::Failed);
  EXPECT_EQ(step.error, "boom");
  EXPECT_EQ(step.line, 7u);
  EXPECT_FALSE(f.state->step_open);
  EXPECT_EQ(f.parts(), (std::vector<std::string>{"02-log-in.png image/png 10",
                                                 "02-log-in.snapshot.json application/json 113"}));
  EXPECT_EQ(text(f.state->evidence[1].data),
            "{\n  \"title\": \"Caf\xC3\xA9\",\n  \"tree\": {\n    \"children\": [],\n"
            "    \"role\": \"RootWebArea\"\n  },\n  \"url\": \"https://a.test/\"\n}");
  EXPECT_EQ(step.evidence, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(f.state->evidence[1].step, 1u);
}

// A log entry's JSON inside the page's JSON: the snapshot's own escaping would add a third
// level. Its strings are redacted as the page shows them, before the snapshot is written.
TEST(Evidence, SnapshotStringsAreRedactedBeforeTheSnapshotIsWritten) {
  Fixture f({"s"}, true);
  f.journey.secrets.values = {{"json", "s3cret P\xC3\xA4ssword"}, {"slash", "ab/cd-x9"}, {"q", "pa\"ss\\1"}};
  const std::string log = R"({"entry":"{\"pw\":\"s3cret P\\u00e4ssword\",\"k\":\"ab\\\/cd-x9\",\"q\":\"pa\\\"ss\\\\1\"}"})";
  f.page->answers.set("surface_info", fake::Answer::value({{"title", log}, {"url", "https://a.test/?q=pa%22ss%5C1"}}));
  f.page->answers.set("accessibility_tree", fake::Answer::value({{"name", log}, {"role", "RootWebArea"}}));
  fake::run(capture_evidence(*f.state, 0, std::nullopt, true));
  ASSERT_EQ(f.state->evidence.size(), 2u);
  const std::string written = text(f.state->evidence[1].data);
  const std::string redacted = R"({"entry":"{\"pw\":\"<secret:json>\",\"k\":\"<secret:slash>\",\"q\":\"<secret:q>\"}"})";
  EXPECT_EQ(json::parse(written),
            (json{{"title", redacted}, {"tree", {{"name", redacted}, {"role", "RootWebArea"}}},
                  {"url", "https://a.test/?q=<secret:q>"}}))
      << written;
}

TEST(Evidence, WhichStepsGetEvidence) {
  struct Case {
    bool full, journey_evidence;
    StepResult result;
    std::size_t items;
  };
  for (auto c : {Case{false, false, StepResult::Failed, 0}, Case{false, true, StepResult::Passed, 0},
                 Case{false, true, StepResult::Error, 2}, Case{true, false, StepResult::Passed, 2}}) {
    Fixture f({"s"}, c.full);
    f.journey.evidence = c.journey_evidence;
    fake::run(collect_evidence(*f.state, c.result, std::nullopt, std::nullopt));
    EXPECT_EQ(f.state->evidence.size(), c.items) << c.full << c.journey_evidence;
  }
}

TEST(Evidence, FailedOrHangingCapturesLeaveNothing) {
  Fixture f({"s"}, true);
  f.page->answers.push("capture_screenshot", fake::Answer::error("screenshot: gone"));
  f.page->answers.set("accessibility_tree", fake::Answer::hang());
  fake::run(capture_evidence(*f.state, 0, std::nullopt, true));
  EXPECT_TRUE(f.state->evidence.empty());
  EXPECT_EQ(f.page->answers.count("capture_screenshot"), 1u);  // no JPEG after a failed PNG
  f.page->answers.push("capture_screenshot", fake::Answer::hang());
  auto t0 = Clock::now();
  fake::run(capture_evidence(*f.state, 0, std::nullopt, false));
  EXPECT_TRUE(f.state->evidence.empty());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // A page whose renderer is gone would hold every capture to its limit: none is asked.
  Fixture crashed({"s"}, true);
  crashed.page->renderer_gone = true;
  crashed.page->answers.set("capture_screenshot", fake::Answer::hang());
  crashed.page->answers.set("accessibility_tree", fake::Answer::hang());
  fake::run(capture_evidence(*crashed.state, 0, std::nullopt, true));
  EXPECT_TRUE(crashed.state->evidence.empty());
  EXPECT_EQ(crashed.page->answers.count("capture_screenshot"), 0u);
  EXPECT_EQ(crashed.page->answers.count("accessibility_tree"), 0u);
}

TEST(Output, BoundedWithMarker) {
  Fixture f;
  f.state->output = std::string(65'530, 'x');
  append_output(*f.state, "0123456789");
  EXPECT_EQ(f.state->output.size(), 65'536u + 14);
  EXPECT_TRUE(f.state->output.ends_with("x\n[output truncated]\n"));
  EXPECT_TRUE(f.state->output_truncated);
  append_output(*f.state, "more");
  EXPECT_EQ(f.state->output.size(), 65'536u + 14);
}

TEST(Output, CutNeverSplitsACharacter) {
  Fixture f;
  f.limits.max_output = 30;
  append_output(*f.state, "abc");  // 4 bytes
  append_output(*f.state, "12345\xC3\xA9zzzzzzzzzzzzzzzzzzz");
  // room = 30 - 4 - 20 = 6: "12345" and the first byte of é; the cut moves back before é.
  EXPECT_EQ(f.state->output, "abc\n12345\n[output truncated]\n");
  Fixture g;
  g.limits.max_output = 10;
  append_output(*g.state, "abcdefgh");  // 8 + 1 < 10
  EXPECT_EQ(g.state->output, "abcdefgh\n");
  append_output(*g.state, "");  // 9 + 0 < 10 still fits
  EXPECT_EQ(g.state->output, "abcdefgh\n\n");
}

TEST(Redaction, LongestValueFirstAndEmptyValuesIgnored) {
  SecretValues s{{"a", "pass"}, {"b", "password1"}, {"e", ""}};
  EXPECT_EQ(redact_secrets(s, "password1 and pass"), "<secret:b> and <secret:a>");
  EXPECT_EQ(redact_secrets({}, "pass"), "pass");
  // Equal lengths keep name order; markers are part of the text later values see.
  EXPECT_EQ(redact_secrets({{"x", "ab"}, {"y", "bc"}}, "abc"), "<secret:x>c");
  EXPECT_EQ(redact_secrets({{"s", "secret"}, {"t", "t:s"}}, "secret"), "<secre<secret:t>>");
}

// A value also goes where a form, a script or the browser percent-encoded it (in either case
// of hex digit, from UTF-8 or from a Western page's legacy charset), where a host name or a
// page's styling changed its case, and where a page collapsed its white space or turned its
// blanks into no-break spaces.
TEST(Redaction, EncodedRecasedAndRespacedForms) {
  const SecretValues s{{"pw", "p@ss w0rd!"},
                       {"host", "Intra.Example"},
                       {"path", "a/b c"},
                       {"de", "p\xC3\xA4ss w\xC3\xB6rd"},
                       {"gap", "two  blanks"},
                       {"street", "Stra\xC3\x9F" "e"}};
  const std::pair<const char*, const char*> cases[] = {
      {"pw=p%40ss+w0rd%21", "pw=<secret:pw>"},
      {"pw=p%40ss%20w0rd%21", "pw=<secret:pw>"},
      {"q=p%40ss%20w0rd!", "q=<secret:pw>"},
      {"/p@ss%20w0rd!", "/<secret:pw>"},
      {"blocked: intra.example, Intra.Example", "blocked: <secret:host>, <secret:host>"},
      {"P@SS W0RD!", "<secret:pw>"},
      {"q=a%2fb%20c&r=A%2Fb+C", "q=<secret:path>&r=<secret:path>"},
      {"pw=p%E4ss+w%F6rd, pw=p%e4ss%20w%f6rd", "pw=<secret:de>, pw=<secret:de>"},
      {"pw=p%c3%a4ss+w%c3%b6rd", "pw=<secret:de>"},
      {"P\xC3\x84SS W\xC3\x96RD / P\xC3\xA4ss W\xC3\xB6rd", "<secret:de> / <secret:de>"},
      {"[two blanks] [two\n\t blanks] [two\xC2\xA0" "blanks]",
       "[<secret:gap>] [<secret:gap>] [<secret:gap>]"},
      {"p\xC3\xA4ss\xC2\xA0w\xC3\xB6rd!", "<secret:de>!"},
      {"STRASSE, stra\xC3\x9F" "e", "<secret:street>, <secret:street>"},
      {"twoblanks, p\xC3\xA4ssw\xC3\xB6rd, pass word", "twoblanks, p\xC3\xA4ssw\xC3\xB6rd, pass word"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(redact_secrets(s, text), want) << text;
  // A letter that folds to two is found whole or not at all.
  EXPECT_EQ(redact_secrets({{"s", "s"}}, "\xC3\x9F"), "\xC3\x9F");
}

// The spellings of other writers: JSON escapes as most writers make them, the browser's own
// partial percent-encoding of a URL, a form in a Cyrillic legacy charset, Turkish capitals;
// also escaped twice over.
TEST(Redaction, EscapedAndLegacySpellings) {
  const SecretValues s{{"json", "s3cret P\xC3\xA4ssword"},
                       {"slash", "ab/cd-x9"},
                       {"irish", "O'Brien!(x) 1"},
                       {"ru", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C 1"},
                       {"fish", "fish1i"},
                       {"key", "key\xF0\x9F\x94\x91"},
                       {"mix", "P\xC3\xA4ss\xF0\x9F\x94\x91"},
                       {"mix2", "\xD1\x80\xD0\xBE\xF0\x9F\x94\x91"}};
  const std::pair<const char*, const char*> cases[] = {
      {R"({"v": "s3cret P\u00e4ssword", "w": "S3CRET P\u00C4SSWORD"})",
       R"({"v": "<secret:json>", "w": "<secret:json>"})"},
      {R"({"v": "ab\/cd-x9"})", R"({"v": "<secret:slash>"})"},
      {"https://a.test/?n=O%27Brien!(x)%201#top", "https://a.test/?n=<secret:irish>#top"},
      {"q=%EF%E0%F0%EE%EB%FC+1&koi8=%D0%C1%D2%CF%CC%D8%201", "q=<secret:ru>&koi8=<secret:ru>"},
      {"u=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C+1", "u=<secret:ru>"},
      {"F\xC4\xB0SH1\xC4\xB0 / f\xC4\xB1sh1\xC4\xB1", "<secret:fish> / <secret:fish>"},
      {R"(key\ud83d\udd11 key%F0%9F%94%91)", "<secret:key> <secret:key>"},
      // Escaped twice: a page's JSON inside a snapshot's, a URL inside a URL's parameter.
      {R"({"name": "{\"pw\":\"s3cret P\\u00e4ssword\"}"})", R"({"name": "{\"pw\":\"<secret:json>\"}"})"},
      {"/login?next=%2Fa%3Fn%3DO%2527Brien!(x)%25201", "/login?next=%2Fa%3Fn%3D<secret:irish>"},
      // A lone surrogate escape stands for nothing: left as it is.
      {R"(key\ud83d)", R"(key\ud83d)"},
      // A form in a legacy charset sends what the charset lacks as numeric references, decimal
      // or hex, beside the bytes of what it has; also escaped once more.
      {"pw=s3cret+P%26%23228%3Bssword&x=S3CRET%20P%26%23xE4%3Bssword", "pw=<secret:json>&x=<secret:json>"},
      {"k=key%26%23128273%3B, s3cret P&#228;ssword", "k=<secret:key>, <secret:json>"},
      {"m=P%E4ss%26%23128273%3B, m=%D2%CF%26%23128273%3B", "m=<secret:mix>, m=<secret:mix2>"},
      {R"(s3cret P\u0026#228;ssword)", "<secret:json>"},
      // A script's escape() spells what Latin-1 lacks as "%u" and four hex digits, a pair of
      // them beyond the Basic Multilingual Plane; also escaped once more.
      {"s=%u043F%u0430%u0440%u043E%u043B%u044C%201 k=key%uD83D%uDD11 "
       "n=%25u043F%25u0430%25u0440%25u043E%25u043B%25u044C%25201",
       "s=<secret:ru> k=<secret:key> n=<secret:ru>"},
      {"key%uD83D key%uDD11 %u043", "key%uD83D key%uDD11 %u043"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(redact_secrets(s, text), want) << text;
}

// What only looks like an escape, a value holding "%", "\" or "+", overlapping matches,
// bytes that are not UTF-8 and legacy bytes inside a character.
TEST(Redaction, DecodingKeepsTheTextsOwnReading) {
  struct Case {
    SecretValues secrets;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {{{"pin", "4711"}}, "save 50%4711", "save 50%<secret:pin>"},
      {{{"pct", "50%41off"}}, "50%41off, 50%2541off", "<secret:pct>, <secret:pct>"},
      {{{"path", "C:\\new"}}, R"(C:\new "C:\\new")", R"(<secret:path> "<secret:path>")"},
      {{{"lang", "c++"}}, "c++ c%2B%2B c", "<secret:lang> <secret:lang> c"},
      {{{"x", "aba"}}, "ababa", "<secret:x>ba"},
      {{{"pw", "pass"}}, "\xFFPASS\xC3", "\xFF<secret:pw>\xC3"},
      {{{"s", "s"}}, "%C3%9F", "%C3%9F"},
      // "\xA9abc" is the value in windows-1252; here \xA9 ends an "\xC3\xA9".
      {{{"c", "\xC2\xA9" "abc"}}, "\xC3\xA9" "abc \xFF %A9abc", "\xC3\xA9" "abc \xFF <secret:c>"},
      // A URL's path, raw query and fragment keep "+" where the rest is percent-encoded; a form
      // sends the value's "+" as "%2B". Blanks are no "+".
      {{{"q", "Blue+sky 42"}}, "?q=Blue+sky%2042 ?q=Blue%2Bsky+42 Blue sky 42 Blue+sky+42",
       "?q=<secret:q> ?q=<secret:q> Blue sky 42 Blue+sky+42"},
      {{{"q", "x+y\"z"}}, "#x+y%22z", "#<secret:q>"},
      {{{"pw", "Pa:ss/Wo rd+1?&=X"}}, "/u/Pa:ss/Wo%20rd+1%3F&=X?s=Pa:ss/Wo%20rd+1?&=X",
       "/u/<secret:pw>?s=<secret:pw>"},
      {{{"q", "Blue+sky 42"}}, "/login?next=%2Fs%3Fq%3DBlue%2Bsky%252042", "/login?next=%2Fs%3Fq%3D<secret:q>"},
      // They keep a value's "\" too, which a JSON escape would read otherwise ("\n", a line feed).
      {{{"p", "C:\\new folder"}}, "?q=C:\\new%20folder#C:\\new%20folder",
       "?q=<secret:p>#<secret:p>"},
      {{{"p", "a\\b\"c+d"}}, "?q=a\\b%22c+d", "?q=<secret:p>"},
      // Numeric references: only well-formed ones of a character; a value that spells one out
      // is found as it is.
      {{{"pw", "pass"}}, "pa&#115;s &#xZZ; &#115 &#; &#1114112; &#55357; &#0;",
       "<secret:pw> &#xZZ; &#115 &#; &#1114112; &#55357; &#0;"},
      {{{"lit", "a&#98;"}}, "a&#98; ab", "<secret:lit> ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.secrets, c.text), c.want) << c.text;
}

TEST(Redaction, RunRecordTextsAndSnapshotsButNotScreenshots) {
  ql_core::RunRecord r;
  r.message = "fill: pa\"ss1 rejected";
  r.output = "saw pa\"ss1\n";
  r.steps.push_back(StepRecord{"welcome pa\"ss1"});
  r.steps[0].error = "pa\"ss1";
  r.evidence.push_back({"shot", 0, EvidenceKind::Screenshot, "image/png", bytes("pa\"ss1")});
  r.evidence.push_back({"snap", 0, EvidenceKind::Snapshot, "application/json",
                        bytes("{\"name\": \"pa\\\"ss1\", \"x\": \"\xFF\"}")});
  auto untouched = r;
  redact_run(untouched, {});
  EXPECT_EQ(untouched, r);
  redact_run(r, {{"pw", "pa\"ss1"}});
  EXPECT_EQ(r.message, "fill: <secret:pw> rejected");
  EXPECT_EQ(r.output, "saw <secret:pw>\n");
  EXPECT_EQ(r.steps[0].name, "welcome <secret:pw>");
  EXPECT_EQ(r.steps[0].error, "<secret:pw>");
  EXPECT_EQ(text(r.evidence[0].data), "pa\"ss1");
  EXPECT_EQ(text(r.evidence[1].data), "{\"name\": \"<secret:pw>\", \"x\": \"\xEF\xBF\xBD\"}");
}

}  // namespace
