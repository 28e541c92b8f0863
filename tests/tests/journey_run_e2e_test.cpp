// `journey run` as a user runs it: the built program, a journey file, the real browser and
// pages on loopback. Each case is (file, arguments, environment) -> (status, standard output,
// standard error); run times are replaced by "N" before comparing, keeping the columns.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "de_dudu/check.h"
#include "de_dudu/parse.h"
#include "http_server.h"
#include "processes.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const char* const kFormPage = R"(<!doctype html><title>Form</title>
<h1>Sign in</h1>
<label>Name <input id="name"></label>
<button onclick="document.getElementById('hello').textContent = 'Hello, ' + document.getElementById('name').value">Sign in</button>
<p id="hello"></p>)";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "in 8123 ms" -> "in N ms"; a step's right-aligned "   412 ms" -> "     N ms" (same width).
std::string without_times(const std::string& text) {
  static const std::regex head(R"(: (passed|failed|error) in \d+ ms \()");
  static const std::regex column(R"(( +)(\d+) ms  )");
  std::string out = std::regex_replace(text, head, ": $1 in N ms (");
  std::string result;
  auto begin = std::sregex_iterator(out.begin(), out.end(), column);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    result += out.substr(last, static_cast<std::size_t>(m.position()) - last);
    result += std::string(static_cast<std::size_t>(m.length(1) + m.length(2)) - 1, ' ') + "N ms  ";
    last = static_cast<std::size_t>(m.position() + m.length());
  }
  return result + out.substr(last);
}

// "  01 name<padded to 32> N ms  passed" as the summary prints it after without_times.
std::string step_line(int n, const std::string& name, const std::string& rest) {
  std::string number = n < 10 ? "0" + std::to_string(n) : std::to_string(n);
  std::string padded = name;
  if (padded.size() < 32) padded.append(32 - padded.size(), ' ');
  return "  " + number + " " + padded + "       N ms  " + rest + "\n";
}

class JourneyRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = new ql_test::HttpServer();
    server_->route("/form", kFormPage);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string url(const std::string& path) { return server_->origin() + path; }

  // A Journey document: name, script, and lines added to [spec] (before the target table).
  static std::string journey(const std::string& name, const std::string& script, const std::string& spec_extra = "",
                             const std::string& target = "") {
    return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"" + name +
           "\"\nowner = \"qa\"\n[spec]\ninterval = \"5m\"\ntimeout = \"30s\"\nselector.matchLabels = { os = \"linux\" }\n" +
           spec_extra + "script = '''\n" + script + "'''\n" +
           (target.empty() ? "[spec.browser]\nstartUrl = \"" + url("/form") + "\"\n" : target);
  }

  // The program's environment: nothing of the test's but what a case adds.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("HOME", home_.path().string());
    return extra;
  }

  static std::vector<std::string> args(const std::string& file, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"journey", "run", file, "--chromium", ql_test::chromium_for_tests()};
    if (ql_test::running_as_root()) a.push_back("--no-sandbox");
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // The program bounds its browser's start (30 s) and the opening of the run's page (15 s) by
  // fixed times of its own, which a heavily loaded machine can overrun before the journey has
  // begun. Such an outcome says nothing of what these cases check: that run is made again, at
  // most twice, and the case checks the run that got its page.
  static bool browser_not_ready(const ql_test::ProgramOutcome& o) {
    return o.status == 2 && (o.out.ends_with("\nbrowser: opening a page timed out\n") ||
                             o.err == "error: chromium did not start within 30s\n");
  }

  ql_test::ProgramOutcome run(std::vector<std::string> a, std::map<std::string, std::string> e,
                              std::function<void(pid_t, const std::string&, const std::string&)> watch = {}) const {
    for (int attempt = 1;; ++attempt) {
      auto o = ql_test::run_program(
          {.exe = QL_AGENT_EXE, .args = a, .env = e, .cwd = dir_.path().string(), .watch = watch});
      o.out = without_times(o.out);
      if (attempt == 3 || !browser_not_ready(o)) return o;
      std::cerr << "the browser was not ready in time (attempt " << attempt << "): " << o.out << o.err;
    }
  }

  struct Case {
    std::string what;
    std::string file;  // name in the test's folder
    std::string text;  // the file's content
    std::vector<std::string> more;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string err;
  };

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      dir_.write(c.file, c.text);
      auto o = run(args(c.file, c.more), env(c.env));
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
    }
  }

  static inline ql_test::HttpServer* server_ = nullptr;
  ql_test::TempDir dir_;   // journey files; the program's working folder
  ql_test::TempDir home_;  // the program's HOME
};

const std::string kForty = "a step name of exactly forty characters!";

TEST_F(JourneyRun, SummariesOfPassedFailedAndErroneousRuns) {
  ASSERT_EQ(kForty.size(), 40u);
  check({
      {"passed, with output and a name longer than the column",
       "passed.toml",
       journey("passes", "app.step(\"open\");\napp.waitFor({ text: \"Sign in\" });\napp.step(\"" + kForty +
                             "\");\nprint(\"one\\ttwo\");\nprint(\"three\");\n"),
       {},
       {},
       0,
       "passes: passed in N ms (Chromium, timeout 30s)\n" + step_line(1, "open", "passed") + "  02 " + kForty +
           "       N ms  passed\n--- output\none\ttwo\nthree\n\n",
       ""},
      {"failed: the step's line and error, then the message",
       "failed.toml",
       journey("fails", "app.step(\"open\");\napp.step(\"check total\");\napp.assert(false, \"total is wrong\");\n"),
       {},
       {},
       1,
       "fails: failed in N ms (Chromium, timeout 30s)\n" + step_line(1, "open", "passed") +
           step_line(2, "check total", "failed (line 3): total is wrong") + "total is wrong\n",
       ""},
      {"error",
       "error.toml",
       journey("errs", "app.step(\"go\");\napp.navigate(\"http://elsewhere.test/\");\n"),
       {},
       {},
       2,
       "errs: error in N ms (Chromium, timeout 30s)\n" +
           step_line(1, "go", "error (line 2): host guard: navigation to elsewhere.test is outside allowHosts") +
           "host guard: navigation to elsewhere.test is outside allowHosts\n",
       ""},
  });
}

// The page's renderer dies while the start page's answer is still pending: the browser fails
// the navigation as aborted, and the run ends as the page's crash, an error (2), not as a
// failure of the site (1).
TEST_F(JourneyRun, ARendererDyingWhileTheStartPageLoadsIsAnError) {
  server_->handle("/held-start", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply held;
    held.body = "<p>late</p>";
    held.delay = std::chrono::seconds(60);
    return held;
  });
  dir_.write("crash.toml", journey("crash", "app.step(\"never\");\n", "",
                                   "[spec.browser]\nstartUrl = \"" + url("/held-start") + "\"\n"));
  bool killed = false;
  auto o = run(args("crash.toml"), env(), [&](pid_t pid, const std::string&, const std::string&) {
    if (killed || server_->count("/held-start") == 0) return;
    for (pid_t renderer : ql_test::descendants_running(pid, "--type=renderer"))
      if (::kill(renderer, SIGKILL) == 0) killed = true;
  });
  ASSERT_TRUE(killed);
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.out, "crash: error in N ms (Chromium, timeout 30s)\n" + step_line(1, "start", "error: the page crashed") +
                       step_line(2, "never", "not run") + "the page crashed\n");
  EXPECT_EQ(o.err, "");
}

// A page behind the pop-up it opened still takes actions by role, several in one step.
TEST_F(JourneyRun, RoleActionsAfterAPopUp) {
  server_->route("/opener", R"html(<!doctype html><title>Opener</title>
<button onclick="window.open('/popup')">Open</button>
<button onclick="said.textContent += 'one '">One</button>
<button onclick="said.textContent += 'two'">Two</button>
<p id="said"></p>)html");
  server_->route("/popup", "<!doctype html><title>Pop-up</title><p>pop-up</p>");
  check({{"three role clicks in one step",
          "popup.toml",
          journey("popup",
                  "app.step(\"open a pop-up\");\napp.click({ role: \"button\", name: \"Open\" });\n"
                  "app.click({ role: \"button\", name: \"One\" });\napp.click({ role: \"button\", name: \"Two\" });\n"
                  "print(app.readText({ css: \"#said\" }));\n",
                  "", "[spec.browser]\nstartUrl = \"" + url("/opener") + "\"\n"),
          {},
          {},
          0,
          "popup: passed in N ms (Chromium, timeout 30s)\n" + step_line(1, "open a pop-up", "passed") +
              "--- output\none two\n\n",
          ""}});
}

TEST_F(JourneyRun, StepNumbersAndStoppingAfterAStep) {
  std::string hundred_script;
  std::string hundred_out = "hundred: passed in N ms (Chromium, timeout 30s)\n";
  for (int i = 1; i <= 100; ++i) {
    hundred_script += "app.step(\"s" + std::to_string(i) + "\");\n";
    hundred_out += step_line(i, "s" + std::to_string(i), "passed");
  }
  check({
      {"steps 03 and 100", "hundred.toml", journey("hundred", hundred_script), {}, {}, 0, hundred_out, ""},
      {"--step naming the third of five",
       "five.toml",
       journey("five", "app.step(\"a\");\napp.step(\"b\");\napp.step(\"c\");\napp.step(\"d\");\napp.step(\"e\");\n"),
       {"--step", "c"},
       {},
       0,
       "five: passed in N ms (Chromium, timeout 30s)\n" + step_line(1, "a", "passed") + step_line(2, "b", "passed") +
           step_line(3, "c", "passed") + step_line(4, "d", "not run") + step_line(5, "e", "not run") +
           "stopped after step c\n",
       ""},
  });
}

// Texts from outside reach the terminal with their control characters escaped; the output
// block keeps its line feeds and tabs.
TEST_F(JourneyRun, ControlCharactersAreEscaped) {
  check({
      {"a step name and output",
       "bell.toml",
       journey("bell", "const name = \"ring\" + String.fromCharCode(7, 27) + \"[31m\";\napp.step(name);\n"
                       "print(\"a\\u0007b\\tc\");\n"),
       {},
       {},
       0,
       "bell: passed in N ms (Chromium, timeout 30s)\n" + step_line(1, "ring\\u{7}\\u{1b}[31m", "passed") +
           "--- output\na\\u{7}b\tc\n\n",
       ""},
      {"the path as typed",
       "esc\x1b[2Jape.toml",
       "kind = 1\n",
       {},
       {},
       3,
       "",
       "esc\\u{1b}[2Jape.toml: invalid spec path \"journeys/esc\\u{1b}[2Jape.toml\"\n"},
  });
}

const std::string kCanary = "canary-7f3a9d";

// Types the secret pw (reference shop_pw) into the form and prints the greeting it gives.
std::string secret_journey() {
  return JourneyRun::journey("secretive",
                             "app.step(\"sign in\");\napp.fill({ css: \"#name\" }, app.secret(\"pw\"));\n"
                             "app.click({ role: \"button\", name: \"Sign in\" });\n"
                             "print(app.readText({ css: \"#hello\" }));\n",
                             "secrets.pw = { secretRef = \"shop_pw\" }\n");
}

TEST_F(JourneyRun, Secrets) {
  const std::string canary = kCanary;
  const std::string uses_secret = secret_journey();
  const std::string passed = "secretive: passed in N ms (Chromium, timeout 30s)\n" + step_line(1, "sign in", "passed") +
                             "--- output\nHello, <secret:pw>\n\n";
  dir_.write("by_ref.toml", "shop_pw = \"" + canary + "\"\nunused = \"x\"\n");
  check({
      {"by reference in the secrets file", "s1.toml", uses_secret, {"--secrets", "by_ref.toml"}, {}, 0, passed, ""},
      {"from the environment", "s2.toml", uses_secret, {}, {{"QUENLORE_SECRET_SHOP_PW", canary}}, 0, passed, ""},
      {"the file before the environment",
       "s3.toml",
       uses_secret,
       {"--secrets", "by_ref.toml"},
       {{"QUENLORE_SECRET_SHOP_PW", "other"}},
       0,
       passed,
       ""},
  });
}

// Apart from the runs above, so that neither test runs more browsers than a loaded machine
// starts within the test's time limit.
TEST_F(JourneyRun, MissingOrUnusableSecrets) {
  const std::string canary = kCanary;
  const std::string uses_secret = secret_journey();
  dir_.write("by_name.toml", "pw = \"" + canary + "\"\n");
  dir_.write("not_text.toml", "shop_pw = 7\n");
  const std::string unresolved = "secret shop_pw: not in --secrets and QUENLORE_SECRET_SHOP_PW is not set\n";
  check({
      {"a key named after the script's name is not used",
       "s4.toml",
       uses_secret,
       {"--secrets", "by_name.toml"},
       {},
       3,
       "",
       "s4.toml: " + unresolved},
      {"two unresolved, in the order of the script's names",
       "s5.toml",
       journey("two", "app.step(\"x\");\n",
               "secrets.a_first = { secretRef = \"zeta\" }\nsecrets.b_second = { secretRef = \"Alpha_1\" }\n"),
       {},
       {},
       3,
       "",
       "s5.toml: secret zeta: not in --secrets and QUENLORE_SECRET_ZETA is not set\n"
       "s5.toml: secret Alpha_1: not in --secrets and QUENLORE_SECRET_ALPHA_1 is not set\n"},
      {"no secrets: a missing secrets file is never opened",
       "s6.toml",
       journey("plain", "app.step(\"x\");\n"),
       {"--secrets", "missing.toml"},
       {},
       0,
       "plain: passed in N ms (Chromium, timeout 30s)\n" + step_line(1, "x", "passed"),
       ""},
      {"a missing secrets file when there are secrets",
       "s7.toml",
       uses_secret,
       {"--secrets", "missing.toml"},
       {},
       3,
       "",
       "s7.toml: missing.toml: No such file or directory (os error 2)\n"},
      {"a value that is not a string",
       "s8.toml",
       uses_secret,
       {"--secrets", "not_text.toml"},
       {},
       3,
       "",
       "s8.toml: not_text.toml: \"shop_pw\" is not a string (line 1, column 11)\n"},
      {"a server URL as the secrets file",
       "s11.toml",
       uses_secret,
       {"--secrets", "https://ann:s3cr3t@h.test/s.toml"},
       {},
       3,
       "",
       "s11.toml: https://***@h.test/s.toml: No such file or directory (os error 2)\n"},
      {"a device as the secrets file",
       "s10.toml",
       uses_secret,
       {"--secrets", "/dev/zero"},
       {},
       3,
       "",
       "s10.toml: /dev/zero: file is more than 1048576 bytes, the limit is 1048576\n"},
  });
}

TEST_F(JourneyRun, SecretValuesAreNeverShown) {
  const std::string canary = kCanary;
  const std::string uses_secret = secret_journey();
  dir_.write("by_ref.toml", "shop_pw = \"" + canary + "\"\n");
  dir_.write("malformed.toml", "shop_pw = \"" + canary + "\n");
  dir_.write("s1.toml", uses_secret);
  // A malformed file is refused without showing its text.
  dir_.write("s9.toml", uses_secret);
  auto o = run(args("s9.toml", {"--secrets", "malformed.toml"}), env());
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::StartsWith("s9.toml: malformed.toml: "));
  EXPECT_THAT(o.err, Not(HasSubstr(canary)));
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);

  // The value is nowhere in what the run shows or writes, screenshots aside.
  o = run(args("s1.toml", {"--secrets", "by_ref.toml", "--out", "kept"}), env());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out + o.err, Not(HasSubstr(canary)));
  int written = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "kept")) {
    if (entry.path().extension() == ".png" || entry.path().extension() == ".jpg") continue;
    ++written;
    EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(canary))) << entry.path();
  }
  EXPECT_GE(written, 2);  // result.json and the step's snapshot
}

TEST_F(JourneyRun, RefusedFiles) {
  fs::create_directory(dir_.path() / "folder.toml");
  const std::string plain = journey("plain", "app.step(\"x\");\n");
  check({
      {"a file named .json", "login.json", plain, {}, {}, 3, "", "login.json: invalid spec path \"journeys/login.json\"\n"},
      {"script problems",
       "script.toml",
       journey("bad", "app.step(\"x\"\nawait app.click({ css: \"a\" });\n"),
       {},
       {},
       3,
       "",
       "script.toml: spec.script line 2: syntax error: SyntaxError: expecting ','\n"
       "script.toml: spec.script line 2: the journey API is synchronous: no async or await (app.click(sel), not await "
       "page.click(sel); see /catalog/journey/api.d.ts)\n"},
      {"not UTF-8", "latin1.toml", "name = \"caf\xe9\"\n", {}, {}, 3, "", "latin1.toml: the file is not valid UTF-8\n"},
      {"one byte past the checker's limit",
       "large.toml",
       std::string(de_dudu::kMaxSpecTextBytes + 1, '#'),
       {},
       {},
       3,
       "",
       "large.toml: file is 1048577 bytes, the limit is 1048576\n"},
  });
  // A device never ends: it is read to one byte past the limit, not until memory runs out. The
  // peak counts the memory the program starts with (the test's own), as a small file's does.
  const long small_peak = run(args("latin1.toml"), env()).peak_kib;
  for (const std::string device : {"/dev/zero", "/dev/urandom"}) {
    auto o = run(args(device), env());
    EXPECT_EQ(o.status, 3) << device;
    EXPECT_EQ(o.err, device + ": file is more than 1048576 bytes, the limit is 1048576\n");
    EXPECT_LT(o.peak_kib, small_peak + 64 * 1024) << device;
  }
  // A refused file starts no browser: nothing is left in the temporary folder.
  ql_test::TempDir temp;
  auto o = run(args("script.toml"), env({{"TMPDIR", temp.path().string()}}));
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.err, ::testing::StartsWith("script.toml: spec.script line 2: syntax error"));
  EXPECT_TRUE(fs::is_empty(temp.path())) << fs::directory_iterator(temp.path())->path();
  // Unreadable: a folder, and a file that is not there.
  o = run(args("folder.toml"), env());
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "folder.toml: Is a directory (os error 21)\n");
  o = run(args("nowhere.toml"), env());
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "nowhere.toml: No such file or directory (os error 2)\n");
  EXPECT_EQ(o.out, "");
  // A server URL given as the file shows no password; a folder with an "@" shows as it is.
  o = run(args("https://ann:s3cr3t@h.test/j.toml"), env());
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "https://***@h.test/j.toml: No such file or directory (os error 2)\n");
  o = run(args("at@home/j.toml"), env());
  EXPECT_EQ(o.err, "at@home/j.toml: No such file or directory (os error 2)\n");
}

// A journey file that is a pipe is read as its writer gives it; one without a writer waits for
// it, as any reader of a pipe does, and Ctrl-C ends the wait.
TEST_F(JourneyRun, APipeAsTheJourneyFile) {
  const fs::path fifo = dir_.path() / "piped.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);  // whatever the creation mask took away
  const std::string text = journey("bad", "app.step(\"x\"\n");
  std::thread writer([&] {
    // Not blocking: the writer stops trying when the program never opens the pipe.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 600; ++tries) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) ::usleep(100 * 1000);
    }
    ASSERT_GE(fd, 0) << "the program did not open the pipe";
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  auto o = run(args("piped.toml"), env());
  writer.join();
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.err, ::testing::StartsWith("piped.toml: spec.script line "));

  int watched = 0;
  o = run(args("piped.toml"), env(), [&](pid_t pid, const std::string&, const std::string&) {
    if (++watched == 10) ::kill(pid, SIGINT);  // about a second in, long waiting for a writer
  });
  EXPECT_GE(watched, 10);
  EXPECT_EQ(o.status, 128 + SIGINT);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// Documents of other kinds are checked as the platform checks them and refused: their own
// findings, the wrong-directory line among them, and status 3.
TEST_F(JourneyRun, OtherKindsAreRefusedWithTheirFindings) {
  struct Kind {
    std::string sample;  // canonical test document of that kind
    std::string wrong_directory;
  };
  const std::vector<Kind> kinds{
      {"settings_journeys.toml", "a Settings must live under settings/"},
      {"targets_hosts.toml", "a Targets must live under targets/"},
      {"rollout.toml", "a RolloutPolicy must live under policies/rollout/"},
      {"secret.toml", "a Secret must live under secrets/"},
      {"route.toml", "a Route must live under routes/"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.sample);
    const std::string text = read_file(fs::path(QL_SOURCE_DIR) / "de-dudu/tests/data/canonical" / k.sample);
    ASSERT_FALSE(text.empty());
    dir_.write(k.sample, text);
    auto checked = de_dudu::check_spec_file("journeys/" + k.sample, text);
    ASSERT_TRUE(std::holds_alternative<std::vector<de_dudu::Diagnostic>>(checked));
    std::string want;
    for (const auto& d : std::get<std::vector<de_dudu::Diagnostic>>(checked))
      want += k.sample + ": " + de_dudu::render_diagnostic_line(d) + "\n";
    auto o = run(args(k.sample), env());
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, want);
    EXPECT_THAT(o.err, HasSubstr(k.sample + ": " + k.wrong_directory));
  }
  // A body that cannot be read is its one reading fault.
  dir_.write("bad_settings.toml",
             "apiVersion = \"v1alpha1\"\nkind = \"Settings\"\n[metadata]\nname = \"journeys\"\nowner = \"qa\"\n"
             "[spec]\nnoSuchKey = 1\n");
  auto o = run(args("bad_settings.toml"), env());
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.err, ::testing::StartsWith("bad_settings.toml: spec: "));
}

TEST_F(JourneyRun, EnginesThatCannotStart) {
  dir_.write("plain.toml", journey("plain", "app.step(\"x\");\n"));
  auto o = run({"journey", "run", "plain.toml", "--chromium", "/nonexistent/chromium"}, env());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::StartsWith("error: "));
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST_F(JourneyRun, OutFolder) {
  const std::string script =
      "app.step(\"open\");\napp.screenshot(\"first\");\napp.step(\"second\");\napp.assert(false, \"no\");\n";
  dir_.write("out.toml", journey("kept", script));
  const fs::path out = dir_.path() / "a" / "b" / "c";
  auto o = run(args("out.toml", {"--out", "a/b/c"}), env());
  EXPECT_EQ(o.status, 1) << o.err;  // the run's own status, also when written
  EXPECT_THAT(o.out, ::testing::EndsWith("no\nevidence: a/b/c\n"));
  EXPECT_EQ(o.err, "");
  const std::string result = read_file(out / "result.json");
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.back(), '\n');
  EXPECT_NE(result[result.size() - 2], '\n');
  auto record = nlohmann::json::parse(result);
  EXPECT_EQ(record["result"], "failed");
  ASSERT_FALSE(record["evidence"].empty());
  std::set<std::string> parts;
  for (const auto& item : record["evidence"]) {
    const std::string part = item["part"];
    parts.insert(part);
    ASSERT_TRUE(fs::exists(out / part)) << part;
    if (item["media_type"] == "image/png") {
      EXPECT_EQ(read_file(out / part).substr(1, 3), "PNG") << part;
    }
  }
  EXPECT_TRUE(parts.contains("01-open-first.png"));

  // A second run into the same folder replaces what it names and leaves the rest.
  std::ofstream(out / "mine.txt") << "kept";
  const std::string first_id = record["run_id"];
  o = run(args("out.toml", {"--out", "a/b/c"}), env());
  EXPECT_EQ(o.status, 1);
  record = nlohmann::json::parse(read_file(out / "result.json"));
  EXPECT_NE(record["run_id"], first_id);
  EXPECT_EQ(read_file(out / "mine.txt"), "kept");

  // A folder path that names a file: the summary, then the writing error, status 2.
  dir_.write("taken", "x");
  o = run(args("out.toml", {"--out", "taken"}), env());
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.out, HasSubstr("kept: failed in N ms"));
  EXPECT_THAT(o.out, Not(HasSubstr("evidence:")));
  EXPECT_EQ(o.err, "writing taken: Not a directory (os error 20)\n");
}

// The process whose parent is `parent` and whose command line holds `--user-data-dir=`: the
// profile folder it names, or the empty text.
std::string browser_profile_of(pid_t parent) {
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(proc.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::string cmdline = read_file(proc.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    const std::string flag = "--user-data-dir=";
    if (auto at = cmdline.find(flag); at != std::string::npos)
      return cmdline.substr(at + flag.size(), cmdline.find('\n', at) - at - flag.size());
  }
  return {};
}

// Whether any process's command line names the profile.
bool browser_left(const std::string& profile) {
  for (const auto& proc : fs::directory_iterator("/proc"))
    if (read_file(proc.path() / "cmdline").find(profile) != std::string::npos) return true;
  return false;
}

// Ctrl-C or a stop (SIGTERM) mid-run ends the run and the program without a summary, with the
// shell's status for the signal; what the run did is written to --out; the browser and its
// profile go, and the browser leaves nothing in TMPDIR (one too deep for its socket there) nor
// in HOME.
TEST_F(JourneyRun, InterruptLeavesNoBrowser) {
  server_->route("/slow-marker", "ok");
  dir_.write("slow.toml", journey("slow", "app.step(\"first\");\napp.screenshot(\"shot\");\napp.step(\"wait\");\n"
                                          "app.navigate(\"" + url("/slow-marker") + "\");\napp.wait(9000);\n"));
  ql_test::TempDir base;
  const fs::path temp = base.path() / std::string(std::max<std::size_t>(40, base.path().native().size()), 't');
  fs::create_directories(temp);
  for (int signal : {SIGINT, SIGTERM}) {
    const std::size_t before = server_->count("/slow-marker");
    std::string profile;
    bool sent = false;
    const fs::path out = dir_.path() / ("out-" + std::to_string(signal));
    auto o = run(args("slow.toml", {"--out", out.string()}), env({{"TMPDIR", temp.string()}}),
                 [&](pid_t pid, const std::string&, const std::string&) {
                   if (!sent && server_->count("/slow-marker") > before) {
                     profile = browser_profile_of(pid);
                     ::kill(pid, signal);
                     sent = true;
                   }
                 });
    ASSERT_TRUE(sent) << signal;
    EXPECT_EQ(o.status, 128 + signal) << o.err;
    EXPECT_EQ(o.out, "") << signal;
    ASSERT_THAT(profile, HasSubstr("quenlore-chromium-")) << signal;
    EXPECT_FALSE(fs::exists(profile)) << signal;
    EXPECT_FALSE(browser_left(profile)) << signal;
    EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
    EXPECT_TRUE(fs::is_empty(home_.path())) << fs::directory_iterator(home_.path())->path();
    auto record = nlohmann::json::parse(read_file(out / "result.json"));
    EXPECT_EQ(record["result"], "error");
    EXPECT_EQ(record["message"], "stopped");
    ASSERT_GE(record["steps"].size(), 2u);
    EXPECT_EQ(record["steps"][0]["name"], "first");
    EXPECT_EQ(record["steps"][0]["result"], "passed");
    EXPECT_EQ(record["steps"][1]["name"], "wait");
    EXPECT_TRUE(fs::exists(out / "01-first-shot.png"));
  }
}

// The page sends itself on to a site that takes the request and never answers, or answers
// after 40 s: while that navigation is pending the page answers no script and no snapshot. A
// stop (Ctrl-C, SIGTERM) then still ends the run and the program within the wind-down, with the
// record written: at once where it lands as a step closes (which keeps its screenshot and
// leaves out the snapshot the page cannot give, saying so) or as the run's end waits for the
// page (which stops the navigation and keeps its snapshot). The run's own time-out ends it with
// its record too.
TEST_F(JourneyRun, AStopOrTheTimeOutWhileThePagesNavigationIsPending) {
  server_->handle("/never", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply r;
    r.mode = ql_test::Reply::Mode::Hang;
    return r;
  });
  server_->handle("/late", [](const ql_test::HttpRequestSeen&) {
    ql_test::Reply r{200, {{"Content-Type", "text/html"}}, "<title>Late</title><p>late</p>"};
    r.delay = std::chrono::seconds(40);
    return r;
  });
  for (const std::string site : {"/never", "/late"})
    server_->route("/leave" + site, "<!doctype html><title>Leaving</title><p>leaving</p><script>"
                                    "setTimeout(() => { location = '" + site + "'; }, 500)</script>");
  struct Row {
    std::string what;
    std::string site;
    std::string script;
    int signal;  // 0: none, the run's time-out ends it
    std::string timeout = "30s";
    std::chrono::milliseconds after{0};  // from the page's request to the signal
    std::chrono::seconds ends{30};       // the program ends within this after the signal
    std::string kept;    // an evidence file the stopped run keeps
    std::string logged;  // what the program says on standard error
  };
  const std::string opening = "run [^:]*: step 1 has no snapshot: the page was opening " + url("/never");
  const std::vector<Row> rows{
      {"a stop during an explicit wait", "/never", "app.step(\"open\");\napp.wait(9000);\n", SIGTERM},
      {"a stop during a look-up", "/late", "app.step(\"open\");\napp.waitFor({ text: \"nowhere\" });\n", SIGINT},
      {"the time-out", "/never", "app.step(\"open\");\napp.wait(9000);\n", 0, "8s"},
      // A second past the page's request the step closes, taking its evidence: the stop comes
      // as it does (it took 10 s where the page answered no snapshot), or soon after.
      {"a stop as a step closes", "/never", "app.step(\"open\");\napp.wait(1500);\napp.step(\"next\");\napp.wait(9000);\n",
       SIGINT, "30s", 2000ms, 7s, "01-open.png", opening},
      {"a stop as the run's end waits for the page", "/never", "app.step(\"open\");\napp.wait(800);\n", SIGTERM, "30s",
       2000ms, 30s, "01-open.snapshot.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string site = row.site;
    std::string text =
        journey("pending", row.script, "", "[spec.browser]\nstartUrl = \"" + url("/leave" + site) + "\"\n");
    text.replace(text.find("timeout = \"30s\""), 15, "timeout = \"" + row.timeout + "\"");
    dir_.write("pending.toml", text);
    const fs::path out = dir_.path() / "pending-out";
    fs::remove_all(out);
    const std::size_t before = server_->count(site);
    std::optional<std::chrono::steady_clock::time_point> sent, requested;
    auto o = run(args("pending.toml", {"--out", out.string()}), env(),
                 [&](pid_t pid, const std::string&, const std::string&) {
                   if (!requested && server_->count(site) > before) requested = std::chrono::steady_clock::now();
                   if (row.signal && !sent && requested && std::chrono::steady_clock::now() >= *requested + row.after) {
                     ::kill(pid, row.signal);
                     sent = std::chrono::steady_clock::now();
                   }
                 });
    const auto record = nlohmann::json::parse(read_file(out / "result.json"), nullptr, false);
    ASSERT_TRUE(record.is_object()) << "no result.json; status " << o.status << "\n" << o.out << o.err;
    ASSERT_GE(record["steps"].size(), 1u);
    if (row.signal) {
      ASSERT_TRUE(sent);
      // The wind-down's own bound, past which the program ends without writing anything; or well
      // below what waiting on the page took.
      EXPECT_LT(std::chrono::steady_clock::now() - *sent, row.ends);
      EXPECT_EQ(o.status, 128 + row.signal) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(record["result"], "error");
      EXPECT_EQ(record["message"], "stopped");
      // "start" when the stop came before the script
      EXPECT_EQ(record["steps"].back()["error"], "stopped");
      if (!row.kept.empty()) {
        EXPECT_TRUE(fs::exists(out / row.kept)) << row.kept;
      }
      if (!row.logged.empty()) {
        EXPECT_THAT(o.err, ::testing::ContainsRegex(row.logged));
      }
    } else {
      EXPECT_GT(server_->count(site), before);
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_EQ(record["result"], "failed");
      EXPECT_EQ(record["message"], "timeout: the run did not finish within 8s");
      EXPECT_THAT(o.out, HasSubstr("pending: failed in N ms (Chromium, timeout 8s)\n"));
      EXPECT_THAT(o.out, ::testing::EndsWith("evidence: " + out.string() + "\n"));
    }
  }
}

// A stop that comes once the run is over, as its browser closes, still writes what the run did
// to --out, without a summary and with the shell's status for the signal: here a browser whose
// launcher stays a while after the browser itself has gone.
TEST_F(JourneyRun, AStopAsTheBrowserClosesKeepsTheRecord) {
  const fs::path gone = dir_.path() / "browser-gone";
  const auto launcher = dir_.write("chromium-closing", "#!/bin/sh\n'" + ql_test::chromium_for_tests() +
                                                           "' \"$@\"\ntouch '" + gone.string() + "'\nexec /bin/sleep 5\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0700), 0);
  dir_.write("quick.toml", journey("quick", "app.step(\"open\");\n"));
  for (int signal : {SIGINT, SIGTERM}) {
    fs::remove(gone);
    const fs::path out = dir_.path() / ("closing-" + std::to_string(signal));
    std::vector<std::string> a{"journey", "run", "quick.toml", "--chromium", launcher, "--out", out.string()};
    if (ql_test::running_as_root()) a.push_back("--no-sandbox");
    bool sent = false;
    auto o = run(a, env(), [&](pid_t pid, const std::string&, const std::string&) {
      if (!sent && fs::exists(gone)) {
        ::kill(pid, signal);
        sent = true;
      }
    });
    ASSERT_TRUE(sent) << signal;
    EXPECT_EQ(o.status, 128 + signal) << o.err;
    EXPECT_EQ(o.out, "");
    const auto record = nlohmann::json::parse(read_file(out / "result.json"), nullptr, false);
    ASSERT_TRUE(record.is_object()) << "no result.json: " << o.err;
    EXPECT_EQ(record["result"], "passed");
    EXPECT_TRUE(fs::exists(out / "01-open.png"));
  }
}

// A stop while the browser starts ends the program at once, not once the start is over: here
// a browser whose DevTools socket never answers, whose start would never end.
TEST_F(JourneyRun, InterruptDuringTheBrowsersStart) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // never accepted: the handshake is never answered
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto fake = dir_.write("chromium", "#!/bin/sh\necho 'DevTools listening on ws://127.0.0.1:" +
                                               std::to_string(ntohs(address.sin_port)) +
                                               "/devtools/browser/x' >&2\n/bin/sleep 600\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  dir_.write("plain.toml", journey("plain", "app.step(\"x\");\n"));
  for (int signal : {SIGINT, SIGTERM}) {
    std::string profile;
    auto o = ql_test::run_program({.exe = QL_AGENT_EXE,
                                   .args = {"journey", "run", "plain.toml", "--chromium", fake},
                                   .env = env(),
                                   .cwd = dir_.path().string(),
                                   .watch = [&](pid_t pid, const std::string&, const std::string&) {
                                     if (!profile.empty()) return;
                                     profile = browser_profile_of(pid);
                                     if (!profile.empty()) ::kill(pid, signal);
                                   }});
    EXPECT_EQ(o.status, 128 + signal) << o.err;
    ASSERT_THAT(profile, HasSubstr("quenlore-chromium-")) << signal;
    EXPECT_FALSE(fs::exists(profile)) << signal;
    EXPECT_FALSE(browser_left(profile)) << signal;
  }
  ::close(listener);
}

// The sample scripts/run runs: the same file, site and server program, and it passes.
TEST_F(JourneyRun, TheSamplePasses) {
  const std::string port = "18391";
  int out_pipe[2];
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, QL_SOURCE_DIR);
  std::vector<std::string> argv_s{QL_SERVE_EXE, port, "samples/site"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, QL_SERVE_EXE, &fa, nullptr, argv.data(), no_env), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos && read(out_pipe[0], &c, 1) == 1) said += c;
  close(out_pipe[0]);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int ws = 0;
      waitpid(pid, &ws, 0);
    }
  } stop{server};
  ASSERT_EQ(said, "serving samples/site on http://127.0.0.1:" + port + "/\n");

  // A second server on the same port says so and ends.
  auto taken = ql_test::run_program({.exe = QL_SERVE_EXE, .args = {port, "samples/site"}, .cwd = QL_SOURCE_DIR});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "error: 127.0.0.1:" + port + ": Address already in use\n");

  const std::string out = (dir_.path() / "sample-run").string();
  std::vector<std::string> a{"journey", "run", "samples/journeys/sign-in.toml", "--out", out};
  if (ql_test::running_as_root()) a.push_back("--no-sandbox");
  auto o = ql_test::run_program({.exe = QL_AGENT_EXE, .args = a, .env = env(), .cwd = QL_SOURCE_DIR});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(without_times(o.out), "sample-sign-in: passed in N ms (Chromium, timeout 30s)\n" +
                                      step_line(1, "open the sign-in page", "passed") +
                                      step_line(2, "sign in as Ada", "passed") +
                                      step_line(3, "check the greeting", "passed") +
                                      "--- output\nWelcome, Ada!\n\nevidence: " + out + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(fs::path(out) / "01-open-the-sign-in-page-form.png"));
  EXPECT_TRUE(fs::exists(fs::path(out) / "03-check-the-greeting-greeting.png"));
}

}  // namespace
