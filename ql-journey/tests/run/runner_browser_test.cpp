// Journeys run on the real browser, headless, on loopback pages: the injected field scripts,
// a journey with a secret, a URL wait, a redacted read and full evidence, and a refused
// navigation.
#include <gtest/gtest.h>

#include "../browser/real_browser.h"
#include "ql_core/sha256.h"
#include "ql_journey/run/browser_opener.h"
#include "ql_journey/run/runner.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using ql_core::RunRecord;
using ql_core::RunResult;

class RunnerBrowserTest : public ql_test::RealBrowserSuite {
 public:
  RunRecord run(const std::string& start_path, std::string script) {
    JourneyEntry j;
    j.name = "shop";
    j.script = std::move(script);
    j.script_hash = ql_core::sha256_hex(j.script);
    j.target = JourneyTarget{BrowserTarget{url("a.test", start_path), {}, std::nullopt}};
    j.timeout = ql_core::Duration{90, 0};
    j.secrets.values = {{"pw", "hunter2"}};
    RunLimits limits;
    limits.max_timeout = ql_core::Duration{90, 0};
    limits.full_evidence = full_evidence_;
    RunTuning tuning;
    tuning.page_open_limit = 60s;  // a loaded machine opens pages slowly
    tuning.capture_limit = 30s;
    return runtime_->block_on(run_journey(
        browser_engine(*browser_), j, limits,
        tuning));
  }

  bool full_evidence_ = false;
};

std::string steps_of(const RunRecord& r) {
  std::string out;
  for (const auto& s : r.steps) {
    out += s.name + " " + std::string(ql_core::to_text(s.result));
    if (s.error) out += " [" + *s.error + "]";
    out += "\n";
  }
  return out;
}

// fill on a select, a read-only input and a contenteditable; clear; readText of a password.
TEST_F(RunnerBrowserTest, TheInjectedFieldScripts) {
  server_->route("/fields", R"(<title>Fields</title>
<select id=s><option value=a>A</option><option value=b>B</option></select>
<input id=ro readonly value=fixed>
<div id=ce contenteditable>old text</div>
<input id=q value=old>
<input id=pw type=password value=hunter2>
<p id=log></p>
<script>
  const log = (t) => document.getElementById('log').textContent += t + ';';
  s.addEventListener('input', () => log('input ' + s.value));
  s.addEventListener('change', () => log('change ' + s.value));
  q.addEventListener('change', () => log('q [' + q.value + ']'));
</script>)");
  auto r = run("/fields",
               "app.fill({ css: '#s' }, 'b');\n"
               "print(app.readText({ css: '#log' }));\n"
               "app.fill({ css: '#ce' }, 'new text');\n"
               "print(app.readText({ css: '#ce' }));\n"
               "app.clear({ css: '#q' });\n"
               "print('[' + app.readText({ css: '#q' }) + '] ' + app.readText({ css: '#log' }));\n"
               "print('[' + app.readText({ css: '#pw' }) + ']');\n"
               "app.fill({ css: '#ro' }, 'x');\n");
  EXPECT_EQ(r.output, "input b;change b;\nnew text\n[] input b;change b;q [];\n[]\n");
  EXPECT_EQ(r.result, RunResult::Error);
  EXPECT_EQ(r.message,
            "fill: the element is not editable: { css: \"#ro\" } matched a <input> (role textbox); "
            "select the field itself, e.g. { role: \"textbox\", name: \xE2\x80\xA6 }");
  EXPECT_EQ(steps_of(r), "start error [" + r.message.value_or("") + "]\n");
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps[0].line, 8u);
}

// A secret typed into a form, the URL waited for, a read that shows the secret redacted, and
// every step's evidence kept whole.
TEST_F(RunnerBrowserTest, AJourneyWithASecretAndFullEvidence) {
  server_->route("/login", R"(<title>Login</title>
<form action="/welcome" method="get">
  <label>User <input id=user name=user></label>
  <label>Password <input id=pass type=password name=pass></label>
  <button id=go>Sign in</button>
</form>)");
  server_->route("/welcome", R"(<title>Welcome</title><p id=hello></p>
<script>
  const q = new URLSearchParams(location.search);
  hello.textContent = 'Hi ' + q.get('user') + ', your password is ' + q.get('pass');
</script>)");
  full_evidence_ = true;
  auto r = run("/login",
               "app.step('Sign in');\n"
               "app.fill({ css: '#user' }, 'bob');\n"
               "app.fill({ role: 'textbox', name: 'Password' }, app.secret('pw'));\n"
               "app.click({ css: '#go' });\n"
               "app.waitFor({ url: '/welcome' });\n"
               "app.step('Welcome');\n"
               "print(app.readText({ css: '#hello' }));\n"
               "app.screenshot('greeting');\n");
  EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
  EXPECT_EQ(steps_of(r), "Sign in passed\nWelcome passed\n");
  EXPECT_EQ(r.output, "Hi bob, your password is <secret:pw>\n");
  EXPECT_EQ(server_->count("/welcome"), 1u);
  std::vector<std::string> parts;
  for (const auto& e : r.evidence) {
    parts.push_back(e.part);
    if (e.media_type == "image/png") {
      ASSERT_GT(e.data.size(), 8u);
      EXPECT_EQ(e.data[1], 'P');  // "\x89PNG"
    } else {
      std::string text(e.data.begin(), e.data.end());
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << e.part;
    }
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"01-sign-in.png", "01-sign-in.snapshot.json",
                                             "02-welcome-greeting.png", "02-welcome.png",
                                             "02-welcome.snapshot.json"}));
}

// A navigation the guard refuses sends nothing and ends the run with the blocked host.
TEST_F(RunnerBrowserTest, ARefusedNavigation) {
  server_->route("/home", "<title>Home</title><p>home</p>");
  server_->route("/elsewhere", "<p>elsewhere</p>");
  auto r = run("/home", "app.step('Away');\napp.navigate('" + url("evil.test", "/elsewhere") +
                            "');\nprint('not reached');\n");
  EXPECT_EQ(r.result, RunResult::Error) << r.message.value_or("");
  EXPECT_EQ(server_->count("/elsewhere"), 0u);
  EXPECT_EQ(r.output, std::nullopt);
  EXPECT_EQ(steps_of(r), "Away error [" + r.message.value_or("") + "]\n");
  EXPECT_EQ(r.message, "host guard: navigation to evil.test is outside allowHosts");
}

}  // namespace
