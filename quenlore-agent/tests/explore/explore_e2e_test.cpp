// `explore`, the built program, against a fake agent listener over HTTPS (a test CA made by
// the test) and Debian's Chromium: the banner, enrollment by the pairing code, a check-in, a
// page session, "run" refused, Ctrl-C unpairing with the runner token; a used code; a server
// gone at stop; a browser that cannot start enrolls nothing. After each: no browser or profile
// folder left, and neither the code nor the token in any answer, output or the environment.
#include <signal.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_server.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the built program as a child process and judges it by the requests a local listener
// received, its output and exit status, and what it leaves in /proc and on disk. A test builds a
// Listener, passes its URL on the command line, and, where the program must be stopped, sends the
// signal from a watch callback that sees the pid and the output so far. Listener handlers and the
// test's own calls share state under one mutex. Whatever concerns the live process or its browser
// has to be read in the callback before the signal, because those /proc entries go away with the
// process.
constexpr const char* kCode = "qln_CANARYPAIRINGCODE";
constexpr const char* kToken = "qrt_CANARYRUNNERTOKEN";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A /proc file of a process that ends while it is read fails the read (ESRCH), which the
// stream reports by throwing: that reads as empty, as the file of a process gone does.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  try {
    // Reads to the end of the stream instead of asking for a size, since /proc files report zero.
    // NUL bytes are kept, and browser_profiles_of depends on them to tell arguments apart. A file
    // that cannot be opened also gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The listener's side: one pairing code, then check-ins, polls held a second while nothing
// is pushed, answers kept by request id, and the unpair call.
class Listener {
 public:
  // The certificate comes from the shared test PKI, whose CA the fixture hands to the program with
  // --ca-cert; without that the TLS handshake would fail. The handlers capture this, so a Listener
  // has to stay where it was built.
  Listener() : server_(ql_test::TlsSettings{ql_test::TestPki::shared().server, "", ql_test::ClientCert::None}) {
    server_.handle("/agent/v1/quenlore-agent/enroll", [this](const ql_test::HttpRequestSeen& r) {
      std::lock_guard lock(mu_);
      // A wrong code and a second use get the same 401. The flag is set only on success, so a
      // wrong header does not spend the code, and check and set share one lock, so two enrollments
      // at once cannot both succeed.
      if (r.header("Authorization") != std::string("Bearer ") + kCode || code_used_) return ql_test::Reply::json(401, "{}");
      code_used_ = true;
      return ql_test::Reply::json(200, json{{"instance_id", "i-1"}, {"token", kToken}, {"pending_approval", false}}.dump());
    });
    server_.handle("/agent/v1/quenlore-agent/checkin", [](const ql_test::HttpRequestSeen&) {
      return ql_test::Reply::json(200, R"({"next_checkin_s": 5})");
    });
    server_.handle("/agent/v1/quenlore-agent/explore/poll", [this](const ql_test::HttpRequestSeen&) {
      std::lock_guard lock(mu_);
      if (pushed_.empty()) {
        auto held = ql_test::Reply::json(200, R"({"requests": []})");
        // The empty body is fixed before the delay, so a request pushed during the hold goes out
        // with a later poll.
        held.delay = 1s;
        return held;
      }
      // Hands out one request per poll in the order pushed, so two pushes need two polls. The
      // front is copied into the reply before it is popped.
      auto reply = ql_test::Reply::json(200, json{{"requests", json::array({pushed_.front()})}}.dump());
      pushed_.pop_front();
      return reply;
    });
    server_.handle("/agent/v1/quenlore-agent/explore/answers", [this](const ql_test::HttpRequestSeen& r) {
      // With exceptions off, malformed JSON gives a discarded value that is not an object: nothing
      // is stored and the reply is still 200. A second answer with the same id replaces the first.
      auto body = json::parse(r.body, nullptr, false);
      std::lock_guard lock(mu_);
      if (body.is_object()) answers_[body.value("id", "")] = body["answer"];
      return ql_test::Reply::json(200, "{}");
    });
    server_.handle("/agent/v1/quenlore-agent/unpair", [](const ql_test::HttpRequestSeen&) {
      return ql_test::Reply::json(200, "{}");
    });
  }

  std::string url() const { return server_.origin(); }
  void push(json request) {
    std::lock_guard lock(mu_);
    pushed_.push_back(std::move(request));
  }
  // Gives nullopt until the answer has arrived, which lets a watch callback ask again and again.
  // The value is a copy, so the caller reads it without the lock.
  std::optional<json> answer(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  // Joins the answers without separators, which is enough for searching them for a leaked code or
  // token.
  std::string all_answers() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& [id, a] : answers_) all += a.dump();
    return all;
  }
  std::vector<ql_test::HttpRequestSeen> seen(const std::string& path) const {
    std::vector<ql_test::HttpRequestSeen> out;
    for (auto& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

 private:
  ql_test::HttpServer server_;
  // Guards the three fields below; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  // Goes from false to true once and is not reset, so a test that needs a fresh code needs a new
  // Listener.
  bool code_used_ = false;
  std::deque<json> pushed_;
  std::map<std::string, json> answers_;
};

// The program's browsers: their /proc folders.
std::vector<fs::path> browsers_of(pid_t parent) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold blanks or parentheses, so fields
    // are counted from the last one. For "42 (a) b) S 17 ..." skipping two characters from there
    // leaves "S 17 ...", giving state S and parent 17. A process already gone reads as empty and
    // is skipped below.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only direct children count, so processes the browser starts for itself are not listed even
    // if they carry the same flag.
    if (ppid != parent) continue;
    if (read_file(entry.path() / "cmdline").find("--user-data-dir=") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// Their profile folders, from their command lines.
std::vector<std::string> browser_profiles_of(pid_t parent) {
  std::vector<std::string> out;
  for (const auto& proc : browsers_of(parent)) {
    // A browser that ended meanwhile has no command line any more.
    auto cmdline = read_file(proc / "cmdline");
    auto at = cmdline.find("--user-data-dir=");
    if (at == std::string::npos) continue;
    // The flag with its equals sign is 16 characters and arguments end in NUL. With the flag at 10
    // and the next NUL at 36, the path starts at 26 and is 36 - 10 - 16 = 10 characters long.
    out.push_back(cmdline.substr(at + 16, cmdline.find('\0', at) - at - 16));
  }
  return out;
}

// Gives each test a temporary home holding the CA certificate, the usual arguments and
// environment, and a way to run the program with them. Tests that need another code, browser or
// variable edit the returned copies and call run_program themselves or pass the edited arguments
// to run.
class ExploreCommand : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::string& server, std::vector<std::string> more = {}) {
    // Asking for 0 sessions is deliberate: the banner and the check-in are both expected to say 1.
    std::vector<std::string> a{"explore", "--server-url", server, "--pair", kCode, "--ca-cert", ca_, "--chromium",
                               ql_test::chromium_for_tests(), "--sessions", "0"};
    // Chromium refuses to start as root with its sandbox on.
    if (ql_test::running_as_root()) a.push_back("--no-sandbox");
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The canary variable stands for a secret in the user's environment; the first test checks that
  // the browser does not inherit it.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()}, {"QUENLORE_WINAPI_ROOT", home_.path().string()},
            {"QUENLORE_SECRET_CANARY", "s3cr3t-canary"}};
  }
  ql_test::ProgramOutcome run(std::vector<std::string> a,
                              std::function<void(pid_t, const std::string&, const std::string&)> watch = {}) {
    return ql_test::run_program({.exe = QL_AGENT_EXE, .args = std::move(a), .env = env(), .watch = std::move(watch)});
  }

  ql_test::TempDir home_;
  // Written into home_, so home_ must be declared before it.
  std::string ca_ = home_.write("ca.pem", ql_test::TestPki::shared().ca.cert);
};

// Compared with the whole standard output, so a callback waiting for it acts only once both lines
// are complete and nothing follows them.
const std::string kBanner =
    "Paired: this computer is your exploration runner (1 sessions at once, pages).\n"
    "The assistant and `quenctl journey explore` use it now. Stop with Ctrl-C.\n";

TEST_F(ExploreCommand, PairsServesAndUnpairsOnCtrlC) {
  Listener listener;
  ql_test::HttpServer pages;
  pages.route("/form", "<!doctype html><title>Settings</title><h2>Settings</h2><button>Save</button>");
  const std::string session = "6f1c0b52-8a2e-4c1d-9d3b-2a7e5c4f1a01";
  const std::string open_id = "6f1c0b52-8a2e-4c1d-9d3b-2a7e5c4f1a02";
  const std::string run_id = "6f1c0b52-8a2e-4c1d-9d3b-2a7e5c4f1a03";
  std::vector<std::string> profiles;
  std::string cmdline, environ_text, browser_env;
  // 0 waits for the banner, 1 for both answers and a check-in, 2 means the signal was sent. The
  // callback can run many times with the same output, and the stage keeps each step from
  // repeating.
  int stage = 0;
  auto o = run(args(listener.url()), [&](pid_t pid, const std::string& out, const std::string&) {
    if (stage == 0 && out == kBanner) {
      // The code was given with --pair, so the later check on this text passes only if the program
      // has taken it out of its arguments by the time the banner shows.
      cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
      listener.push(json{{"id", open_id}, {"session", session}, {"op", "open"},
                         {"body", json{{"start_url", pages.origin() + "/form"}}}});
      listener.push(json{{"id", run_id}, {"session", session}, {"op", "run"}, {"body", json{{"journey", "x"}}}});
      stage = 1;
    } else if (stage == 1 && listener.answer(open_id) && listener.answer(run_id) &&
               !listener.seen("/agent/v1/quenlore-agent/checkin").empty()) {
      // Profile paths and browser environments can be read only while the browsers live, hence
      // before the signal.
      profiles = browser_profiles_of(pid);
      for (const auto& proc : browsers_of(pid)) browser_env += read_file(proc / "environ");
      ::kill(pid, SIGINT);
      stage = 2;
    }
  });
  // A lower stage means the run ended before everything was collected, and the checks below would
  // read missing answers.
  ASSERT_EQ(stage, 2) << o.out << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kBanner + "Unpairing…\n");

  auto enrolled = listener.seen("/agent/v1/quenlore-agent/enroll");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].header("Authorization"), std::string("Bearer ") + kCode);
  auto body = json::parse(enrolled[0].body);
  EXPECT_EQ(body["os"], "windows");
  // Has to change together with the program's version.
  EXPECT_EQ(body["version"], "1.0.0-rc.5");
  EXPECT_TRUE(body["browser"]["available"].get<bool>());
  EXPECT_FALSE(body.contains("desktop"));

  // Stage 2 was reached only with at least one check-in seen, so index 0 exists.
  auto checkin = listener.seen("/agent/v1/quenlore-agent/checkin").at(0);
  EXPECT_EQ(checkin.header("Authorization"), std::string("Bearer ") + kToken);
  auto checked = json::parse(checkin.body);
  EXPECT_EQ(checked["health"], "healthy");
  EXPECT_EQ(checked["explore"], (json{{"sessions", 1}}));
  EXPECT_FALSE(checked.contains("desktop"));

  auto opened = *listener.answer(open_id);
  EXPECT_EQ(opened["result"], "passed") << opened.dump();
  EXPECT_EQ(opened["title"], "Settings");
  EXPECT_EQ(*listener.answer(run_id), (json{{"error", "this runner runs no journeys"}}));
  auto unpaired = listener.seen("/agent/v1/quenlore-agent/unpair");
  ASSERT_EQ(unpaired.size(), 1u);
  EXPECT_EQ(unpaired[0].header("Authorization"), std::string("Bearer ") + kToken);

  // The code and the token are nowhere to be read.
  EXPECT_FALSE(contains(cmdline, kCode));
  EXPECT_FALSE(contains(environ_text, kCode));
  // Checked first, because an environment that could not be read would pass the three checks after
  // it.
  EXPECT_FALSE(browser_env.empty());
  EXPECT_FALSE(contains(browser_env, kCode));
  EXPECT_FALSE(contains(browser_env, kToken));
  EXPECT_FALSE(contains(browser_env, "s3cr3t-canary"));
  for (const auto& text : {o.out, o.err, listener.all_answers()}) {
    EXPECT_FALSE(contains(text, kCode));
    EXPECT_FALSE(contains(text, kToken));
  }
  ASSERT_FALSE(profiles.empty());
  for (const auto& p : profiles) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(ExploreCommand, AUsedCodeEndsWithoutTheBanner) {
  // Both runs use this one listener, since it is what remembers that the code was used.
  Listener listener;
  // A stop (SIGTERM) ends the first as Ctrl-C would: unpaired, its browser's profile gone.
  std::vector<std::string> profiles;
  auto first = run(args(listener.url()), [&](pid_t pid, const std::string& out, const std::string&) {
    if (out == kBanner && profiles.empty()) {
      profiles = browser_profiles_of(pid);
      ::kill(pid, SIGTERM);
    }
  });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kBanner + "Unpairing…\n");
  EXPECT_EQ(listener.seen("/agent/v1/quenlore-agent/unpair").size(), 1u);
  ASSERT_FALSE(profiles.empty());
  for (const auto& p : profiles) EXPECT_FALSE(fs::exists(p)) << p;
  // Drops the first run's paths so that the last loop judges only the second run.
  profiles.clear();
  // This run prints no banner to wait for, so each call samples the browsers and the last
  // non-empty sample is kept. A browser may come and go between samples, which is why no profile
  // is required below.
  auto again = run(args(listener.url()), [&](pid_t pid, const std::string&, const std::string&) {
    auto now = browser_profiles_of(pid);
    if (!now.empty()) profiles = now;
  });
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "error: the pairing code is invalid, used or expired; create a new one on the Journeys page\n");
  for (const auto& p : profiles) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(ExploreCommand, AServerGoneAtStopStillEndsWell) {
  // Held by pointer so that the callback can destroy the server in the middle of the run.
  auto listener = std::make_unique<Listener>();
  auto o = run(args(listener->url()), [&](pid_t pid, const std::string& out, const std::string&) {
    // The pointer doubles as the flag that the signal has been sent: once reset, later calls do
    // nothing.
    if (listener && out == kBanner) {
      // Must come before the signal, or the unpair call could still reach the server.
      listener.reset();
      ::kill(pid, SIGINT);
    }
  });
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kBanner + "Unpairing…\n");
  // The poll may notice the server gone first and say so; the unpairing's line comes last.
  auto last = o.err.rfind('\n', o.err.size() >= 2 ? o.err.size() - 2 : 0);
  // The search starts before the final line break. "a\nb\n" has size 4, is searched back from 2,
  // finds the break at 1 and leaves "b\n"; a single line finds none and is taken whole.
  auto line = last == std::string::npos ? o.err : o.err.substr(last + 1);
  EXPECT_TRUE(line.starts_with("unpairing failed (")) << o.err;
  EXPECT_TRUE(line.ends_with("); the server removes the runner after an hour\n")) << o.err;
}

// A code as a paste, an env file or an editor leaves it is sent as the server issued it; one
// still malformed is refused saying what is wrong with it, before a browser is looked for (there
// is none here) or the server is asked; neither shows the code.
TEST_F(ExploreCommand, APastedCodeIsCleanedOrRefusedBeforeAnythingStarts) {
  const std::string code = kCode;
  for (const std::string& pasted : {" " + code, "\u200B" + code, "\uFEFF" + code + "\r\n", code + "\u2060 \t"}) {
    for (bool from_env : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(pasted) + (from_env ? " from QUENLORE_PAIRING_CODE" : " from --pair"));
      // A new listener for each round, as the code works only once on each.
      Listener listener;
      auto a = args(listener.url());
      auto e = env();
      if (from_env) {
        // Removes the flag and its value, leaving the environment variable as the only source of
        // the code.
        a.erase(std::find(a.begin(), a.end(), "--pair"), std::find(a.begin(), a.end(), "--pair") + 2);
        e["QUENLORE_PAIRING_CODE"] = pasted;
      } else {
        *(std::find(a.begin(), a.end(), "--pair") + 1) = pasted;
      }
      bool stopped = false;
      auto o = ql_test::run_program({.exe = QL_AGENT_EXE, .args = a, .env = e,
                                     .watch = [&](pid_t pid, const std::string& out, const std::string&) {
                                       if (stopped || out != kBanner) return;
                                       ::kill(pid, SIGINT);
                                       stopped = true;
                                     }});
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, kBanner + "Unpairing…\n");
      auto enrolled = listener.seen("/agent/v1/quenlore-agent/enroll");
      ASSERT_EQ(enrolled.size(), 1u);
      // Equality, not a search, so a leftover blank or zero-width character would fail here.
      EXPECT_EQ(enrolled[0].header("Authorization"), "Bearer " + code);
    }
  }
  const std::string source = "error: the pairing code of --pair or QUENLORE_PAIRING_CODE ";
  const std::pair<std::string, std::string> refused[] = {
      {"\"" + code + "\"", "has quotes around it"},
      {"\u201C" + code + "\u201D", "has quotes around it"},
      {"qln_CANARY PAIRINGCODE", "holds blanks or zero-width characters"},
      {"qln_CANARY\u200BPAIRINGCODE", "holds blanks or zero-width characters"},
      {"qln_CANARY\r\nPAIRINGCODE", "holds control characters"},
      {"CANARYPAIRINGCODE", "does not begin with \"qln_\""},
      {" \uFEFF\r\n", "is empty"},
  };
  for (const auto& [pasted, why] : refused) {
    for (bool from_env : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(pasted) + (from_env ? " from QUENLORE_PAIRING_CODE" : " from --pair"));
      Listener listener;
      std::vector<std::string> a{"explore", "--server-url", listener.url(), "--ca-cert", ca_, "--chromium",
                                 "/nonexistent/chromium"};
      auto e = env();
      if (from_env) e["QUENLORE_PAIRING_CODE"] = pasted;
      else a.insert(a.end(), {"--pair", pasted});
      auto o = ql_test::run_program({.exe = QL_AGENT_EXE, .args = a, .env = e});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, source + why + "\n");
      // Looks for a fragment because several of these pastes split the code, and a search for the
      // whole code would miss them if they were echoed.
      EXPECT_FALSE(contains(o.err, "CANARY"));
      EXPECT_TRUE(listener.seen("/agent/v1/quenlore-agent/enroll").empty());
    }
  }
}

// Also one whose path holds a line break and an escape sequence: its error stays one line.
// Ctrl-C while the browser is still starting: the program ends once the profile it began is
// gone, its removal (on a thread of its own) not cut short by the end.
TEST_F(ExploreCommand, CtrlCWhileTheBrowserStartsLeavesNoProfile) {
  Listener listener;
  // A temporary folder of its own, so the listing at the end shows only what this run left.
  const auto temp = home_.path() / "tmp";
  fs::create_directories(temp);
  const auto ready = home_.path() / "ready";
  // The script finds the profile folder in its arguments, puts 30000 files in it so that removal
  // takes a while, then creates the ready file. exec turns the shell itself into the sleep, so no
  // separate child is left behind when it is killed.
  const auto chromium = home_.write(
      "slow-chromium",
      "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
      "mkdir \"$d/cache\" && cd \"$d/cache\" && seq 1 30000 | xargs touch\ntouch " + ready.string() +
          "\nexec sleep 600\n");
  fs::permissions(chromium, fs::perms::owner_exec, fs::perm_options::add);
  auto a = args(listener.url());
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "--chromium") a[i + 1] = chromium;
  auto e = env();
  e["TMPDIR"] = temp.string();
  bool sent = false;
  auto o = ql_test::run_program({.exe = QL_AGENT_EXE, .args = a, .env = e, .watch = [&](pid_t pid, const std::string&, const std::string&) {
                                   // Waits for the ready file instead of the banner: the files
                                   // then exist and the browser has not yet come up.
                                   if (sent || !fs::exists(ready)) return;
                                   ::kill(pid, SIGINT);
                                   sent = true;
                                 }});
  ASSERT_TRUE(sent) << o.out << o.err;
  // 128 plus 2, the number of SIGINT: a stop before pairing, unlike the 0 after the banner.
  EXPECT_EQ(o.status, 130) << o.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
  // Comparing names instead of a count makes a failure show what was left.
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(ExploreCommand, ABrowserThatCannotStartEnrollsNothing) {
  const auto odd = home_.write("a\nb\x1b[2J", "#!/bin/sh\n");  // not executable
  for (const std::string& chromium : {std::string("/nonexistent/chromium"), odd}) {
    SCOPED_TRACE(chromium);
    Listener listener;
    auto a = args(listener.url());
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "--chromium") a[i + 1] = chromium;
    auto o = run(a);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    if (chromium == odd) {
      EXPECT_TRUE(o.err.starts_with("error: starting " + home_.path().string() + "/a\\nb\\u{1b}[2J: ")) << o.err;
    }
    // With no enrollment sent, the pairing code is still unused and can be tried again.
    EXPECT_TRUE(listener.seen("/agent/v1/quenlore-agent/enroll").empty());
  }
}

}  // namespace
