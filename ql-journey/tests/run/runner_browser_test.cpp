// Journeys run on the real browser, headless, on loopback pages: the injected field scripts,
// a journey with a secret, a URL wait, a redacted read and full evidence, a refused
// navigation, and a renderer killed while a navigation waits.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <thread>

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
  RunRecord run(const std::string& start_path, std::string script,
                std::shared_ptr<BrowserProcess> browser = nullptr) {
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
        browser_engine(browser ? browser : *browser_), j, limits,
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

// A renderer killed while the page waits for a navigation's answer fails the navigation
// (net::ERR_ABORTED) without the browser telling of the crash: the run ends as the page's
// crash, an error, not as the site's failure, for the start page as for app.navigate.
TEST_F(RunnerBrowserTest, ARendererKilledDuringANavigationIsTheCrash) {
  auto options = ql_test::browser_test_options();
  options.spare_page = false;  // the run's page has the browser's only renderer
  auto launched = runtime_->block_on(launch_chromium(options));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> browser = std::move(*launched);
  std::atomic<int> asked{0};
  server_->handle("/held", [&](const ql_test::HttpRequestSeen&) {
    ++asked;
    ql_test::Reply held;
    held.body = "<p>late</p>";
    held.delay = 60s;  // still pending when the renderer goes
    return held;
  });
  server_->route("/before", "<title>Before</title><p>before</p>");
  struct Case {
    const char* what;
    std::string start;
    std::string script;
    std::string steps;
    std::optional<std::uint32_t> line;
  };
  const Case cases[] = {
      {"the start page", "/held", "print('not reached');\n", "start error [the page crashed]\n", std::nullopt},
      {"app.navigate", "/before", "app.step('go');\napp.navigate('/held');\nprint('not reached');\n",
       "go error [the page crashed]\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = asked.load();
    std::thread killer([&] {
      if (eventually([&] { return asked.load() > before; }, 60s)) kill_renderers(browser->connection());
    });
    auto r = run(c.start, c.script, browser);
    killer.join();
    EXPECT_EQ(r.result, RunResult::Error);
    EXPECT_EQ(r.message, "the page crashed");
    EXPECT_EQ(r.output, std::nullopt);
    EXPECT_EQ(steps_of(r), c.steps);
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps[0].line, c.line);
  }
  runtime_->block_on(close_browser(std::move(browser)));
}

// Every thread of this process on one core, kept busy by a thread of its own; a browser
// launched meanwhile inherits the core. Undone when it goes.
class OneBusyCore {
 public:
  OneBusyCore() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    int core = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved_)) core = c;
    CPU_ZERO(&one_);
    CPU_SET(core, &one_);
    pin_all(one_);
    hog_ = std::thread([this] {
      pthread_setaffinity_np(pthread_self(), sizeof one_, &one_);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~OneBusyCore() {
    stop_ = true;
    hog_.join();
    pin_all(saved_);
  }

 private:
  static void pin_all(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
  cpu_set_t saved_{}, one_{};
  std::atomic<bool> stop_{false};
  std::thread hog_;
};

// A first action that clicks right after the start page loaded, on a browser that shares one
// busy core with the agent: every press arrives, so a link to a refused host always ends the
// run in error and a button always sees its press.
TEST_F(RunnerBrowserTest, AFirstClickOnABusyCoreArrives) {
  server_->route("/first", R"(<title>First</title><body style="margin:0">
<button id="b" style="position:absolute;left:100px;top:100px;width:100px;height:40px">B</button>
<a id="away" href=")" + url("evil.test", "/away") + R"(" style="position:absolute;left:100px;top:200px">away</a>
<p id="log" style="position:absolute;top:300px">none</p>
<script>
  document.getElementById('b').addEventListener('mousedown', () => { document.getElementById('log').textContent = 'down'; });
</script>)");
  OneBusyCore busy;
  auto launched = runtime_->block_on(launch_chromium(ql_test::browser_test_options()));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> browser = std::move(*launched);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      auto r = run("/first", "app.click({ css: '#b' });\nprint(app.readText({ css: '#log' }));\n", browser);
      EXPECT_EQ(r.result, RunResult::Passed) << r.message.value_or("");
      EXPECT_EQ(r.output, "down\n");
    } else {
      auto r = run("/first", "app.click({ css: '#away' });\napp.waitFor({ css: '#nothing' }, { timeout: 5000 });\n",
                   browser);
      EXPECT_EQ(r.result, RunResult::Error) << r.message.value_or("");
      EXPECT_NE(r.message.value_or("").find("evil.test"), std::string::npos) << r.message.value_or("");
    }
  }
  runtime_->block_on(close_browser(std::move(browser)));
  EXPECT_EQ(server_->count("/away"), 0u);
}

}  // namespace
