// The Windows program under Wine against servers of this machine (ql-serve-agent, started once
// for the whole program): `run` enrolls, checks in, fetches its configuration and posts the
// records of the journey it runs in Debian's Chromium, through WinHTTP with the test CA as
// `ca_cert`; and the sample journey passes through `journey run`. The listener is named
// "localhost": Wine's certificate policy does not match an address against subjectAltName.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_program.h"
#include "ql_core/file.h"
#include "ql_core/pipe_stream.h"
#include "ql_core/process.h"
#include "ql_core/uuid.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's Chromium through Wine's drive for the Unix root (a Linux program: as root it needs
// no sandbox).
const char* const kChromium = "Z:\\usr\\lib\\chromium\\chromium";

// The listener and the sample site, started once for the program.
class Servers : public ::testing::Environment {
 public:
  static ql_test::ServeAgent* get() { return &instance_->server_; }

  void SetUp() override {
    instance_ = this;
    ASSERT_TRUE(server_.start(QL_SERVE_AGENT, QL_SAMPLE_SITE))
        << "cannot start " << QL_SERVE_AGENT << ": " << ::GetLastError();
  }
  void TearDown() override { server_.stop(); }

 private:
  static inline Servers* instance_ = nullptr;
  ql_test::ServeAgent server_;
};

// A fresh folder for one case, named outside the code page.
fs::path case_folder() {
  const fs::path dir = fs::temp_directory_path() / ql_core::path_from_utf8("ql-caf\xc3\xa9-\xe6\x97\xa5-" + ql_core::new_uuid_v4());
  fs::create_directories(dir);
  return dir;
}

// The program running with its two output streams collected until it ends.
class Agent {
 public:
  // `env` is set besides; by default the browser is named by QUENLORE_CHROMIUM.
  Agent(std::vector<std::string> args, const fs::path& cwd,
        const std::vector<std::pair<std::string, std::string>>& env = {{"QUENLORE_CHROMIUM", kChromium}}) {
    ql_core::ProcessSpec spec;
    spec.program = ql_core::path_from_utf8(QL_AGENT_EXE);
    spec.args = std::move(args);
    std::vector<std::string> without = {"NO_COLOR", "QUENLORE_CHROMIUM", "CHROME_PATH", "QUENLORE_NO_SANDBOX", "TMP", "TEMP"};
    for (const auto& variable : env) without.push_back(variable.first);
    spec.env = ql_core::environment_without(without, {});
    for (const auto& variable : env) spec.env->push_back(variable);
    // Its browsers' profiles in the servers' folder: a Linux browser is in no Windows job, and
    // outlives a program that was ended; the servers end what runs from their folder.
    for (const char* name : {"TMP", "TEMP"}) spec.env->emplace_back(name, ql_core::path_to_utf8(Servers::get()->file("tmp")));
    spec.pipe_stdout = spec.pipe_stderr = true;
    spec.cwd = cwd;
    auto child = ql_core::spawn(spec);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::move(*child);
    reader_ = std::thread([this, out = child_.take_stdout(), err = child_.take_stderr()]() mutable {
      asio::io_context io;
      ql_core::PipeStream o(io, out.release()), e(io, err.release());
      // Both at once, so that neither pipe fills while the other is read.
      asio::async_read(o, asio::dynamic_buffer(out_), [](auto, auto) {});
      asio::async_read(e, asio::dynamic_buffer(err_), [](auto, auto) {});
      io.run();
    });
  }
  ~Agent() { (void)stop(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Waits for the end; its status.
  int wait() {
    if (!status_ && child_.pid() != 0) status_ = child_.wait();
    if (reader_.joinable()) reader_.join();
    return status_.value_or(-1);
  }
  // Asks it to stop (Ctrl-Break, or the end of the process where it shares no console with us).
  int stop() {
    if (!status_ && child_.pid() != 0 && !child_.try_wait()) child_.terminate();
    return wait();
  }
  bool ended() { return status_ || child_.pid() == 0 || child_.try_wait(); }
  // Both streams; whole once it ended.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  ql_core::ChildProcess child_;
  std::thread reader_;
  std::string out_, err_;
  std::optional<int> status_;
};

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Polls the listener's record until `done` holds for it, the program ended, or `limit` passed.
nlohmann::json seen_when(Agent& agent, const std::function<bool(const nlohmann::json&)>& done,
                         std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto seen = Servers::get()->seen();
    if ((seen.is_object() && done(seen)) || agent.ended() || std::chrono::steady_clock::now() >= end) return seen;
    std::this_thread::sleep_for(100ms);
  }
}

// Run times vary: "in 1840 ms" and the step column's "    412 ms" read " N ms" (the columns'
// layout is the Linux tests' business).
std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex(" +[0-9]+ ms"), " N ms");
}

// The sample journey as sign-in.toml in `dir`, naming the served site. With `script`, that script
// and `secrets` in place of the sample's.
void write_sample(const fs::path& dir, const std::string& script = {}, const std::string& secrets = {}) {
  auto sample = ql_core::read_file(ql_core::path_from_utf8(QL_SOURCE_DIR "/samples/journeys/sign-in.toml"));
  ASSERT_TRUE(sample);
  // The sample names the site's port scripts/run serves it on; this copy names the served one.
  const std::string fixed = "http://127.0.0.1:18391/";
  const auto at = sample->find(fixed);
  ASSERT_NE(at, std::string::npos);
  sample->replace(at, fixed.size(), "http://127.0.0.1:" + std::to_string(Servers::get()->port("site")) + "/");
  if (!script.empty()) {
    const std::string quotes = "'''";
    const auto from = sample->find("script = " + quotes + "\n"), to = sample->find(quotes + "\n\n[spec.browser]");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    sample->replace(from, to + 4 - from, secrets + "script = " + quotes + "\n" + script + quotes + "\n");
  }
  ASSERT_TRUE(ql_core::write_file_atomic(dir / "sign-in.toml", *sample));
}

// The browser where a Windows user has it, found by the program alone (no QUENLORE_CHROMIUM nor
// CHROME_PATH): chrome.exe under the prefix's Program Files (Wine sets that variable for each
// program itself), and chrome.exe on the search path in a folder named outside the code page.
// The stand-in is a script, which Wine starts as a Linux program, handing its arguments to
// Debian's Chromium. (This program's cases never run beside the service's, which could find it.)
TEST(WindowsService, TheBrowserIsFoundWhereWindowsHasIt) {
  const fs::path dir = case_folder();
  write_sample(dir);
  const fs::path none = dir / "none", bin = dir / "bin";
  fs::create_directories(none);
  const auto program_files = ql_core::environment_variable("ProgramFiles");
  ASSERT_TRUE(program_files);
  struct Case {
    std::string where;
    fs::path chrome;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases{
      {"Program Files",
       ql_core::path_from_utf8(*program_files) / "Google" / "Chrome" / "Application" / "chrome.exe",
       {{"LocalAppData", ql_core::path_to_utf8(none)}}},
      {"PATH",
       bin / "chrome.exe",
       {{"LocalAppData", ql_core::path_to_utf8(none)},
        {"PATH", ql_core::path_to_utf8(bin) + ";" + ql_core::environment_variable("PATH").value_or("")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fs::create_directories(c.chrome.parent_path());
    ASSERT_TRUE(ql_core::write_file_atomic(c.chrome, "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n"));
    Agent agent({"journey", "run", "sign-in.toml", "--no-sandbox"}, dir, c.env);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_TRUE(agent.out().starts_with("sample-sign-in: passed in ")) << agent.out();
    EXPECT_EQ(agent.err(), "");
    fs::remove(c.chrome);
    std::error_code ec;
    if (c.where == "Program Files") fs::remove_all(c.chrome.parent_path().parent_path().parent_path(), ec);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A journey's secret from the environment reaches the page as it was set, outside the code page
// too, as the same value from --secrets does.
TEST(WindowsService, SecretsFromTheEnvironmentAreReadAsUnicode) {
  const fs::path dir = case_folder();
  const std::string value = "Zo\xc3\xab \xe4\xb8\xad\xe6\x96\x87";
  write_sample(dir,
               "app.step(\"sign in\");\napp.fill({ css: \"#name\" }, app.secret(\"pw\"));\n"
               "app.click({ role: \"button\", name: \"Sign in\" });\n"
               "app.waitFor({ text: \"Welcome, " + value + "!\" });\n",
               "secrets.pw = { secretRef = \"shop_pw\" }\n");
  ASSERT_TRUE(ql_core::write_file_atomic(dir / "secrets.toml", "shop_pw = \"" + value + "\"\n"));
  struct Case {
    std::string from;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases{
      {"--secrets", {"--secrets", "secrets.toml"}, {{"QUENLORE_CHROMIUM", kChromium}}},
      {"the environment", {}, {{"QUENLORE_CHROMIUM", kChromium}, {"QUENLORE_SECRET_SHOP_PW", value}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::string> args = {"journey", "run", "sign-in.toml", "--no-sandbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Agent agent(args, dir, c.env);
    EXPECT_EQ(agent.wait(), 0) << agent.out() << agent.err();
    EXPECT_EQ(agent.err(), "");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(WindowsService, TheSampleJourneyPassesAndKeepsItsEvidence) {
  const fs::path dir = case_folder();
  write_sample(dir);

  Agent agent({"journey", "run", "sign-in.toml", "--out", "sample-run", "--no-sandbox"}, dir);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(without_times(agent.out()),
            "sample-sign-in: passed in N ms (Chromium, timeout 30s)\n"
            "  01 open the sign-in page N ms  passed\n"
            "  02 sign in as Ada N ms  passed\n"
            "  03 check the greeting N ms  passed\n"
            "--- output\nWelcome, Ada!\n\nevidence: sample-run\n");
  EXPECT_EQ(agent.err(), "");
  for (const char* png : {"01-open-the-sign-in-page-form.png", "03-check-the-greeting-greeting.png"}) {
    auto bytes = ql_core::read_file(dir / "sample-run" / png);
    ASSERT_TRUE(bytes) << png;
    EXPECT_EQ(bytes->substr(1, 3), "PNG") << png;
  }
  auto result = ql_core::read_file(dir / "sample-run" / "result.json");
  ASSERT_TRUE(result);
  const auto doc = nlohmann::json::parse(*result, nullptr, false);
  EXPECT_EQ(doc["journey"], "sample-sign-in") << *result;
  EXPECT_EQ(doc["result"], "passed") << *result;
  EXPECT_EQ(doc["output"], "Welcome, Ada!\n") << *result;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Last: under Wine the program is ended rather than asked to stop (it shares no console with
// us), and its browser's profile stays behind in the servers' folder.
TEST(WindowsService, RunEnrollsChecksInFetchesItsConfigurationAndPostsResults) {
  const fs::path dir = case_folder();
  const fs::path state = dir / "state";
  std::string toml;
  toml += "server_url = " + quoted("https://localhost:" + std::to_string(Servers::get()->port("listener"))) + "\n";
  toml += "enrollment_token = \"qln_test-enrollment\"\n";
  toml += "state_dir = " + quoted(ql_core::path_to_utf8(state)) + "\n";
  toml += "ca_cert = " + quoted(ql_core::path_to_utf8(Servers::get()->file("ca.pem"))) + "\n";
  toml += "chromium = " + quoted(kChromium) + "\n";
  toml += "no_sandbox = true\nchromium_args = [\"--disable-gpu\"]\nconcurrency = 1\n";
  ASSERT_TRUE(ql_core::write_file_atomic(dir / "agent.toml", toml));

  Agent agent({"run", "--config", ql_core::path_to_utf8(dir / "agent.toml")}, dir);
  const auto seen = seen_when(
      agent,
      [](const nlohmann::json& s) {
        if (s["results"].empty()) return false;
        for (const auto& c : s["checkins"])
          if (c["applied_artifact"] == "a1") return true;
        return false;
      },
      120s);
  const int status = agent.stop();
  EXPECT_TRUE(Servers::get()->sweep());
  const std::string output = "status " + std::to_string(status) + ", output:\n" + agent.out() + agent.err();

  ASSERT_TRUE(seen.is_object()) << output;
  ASSERT_EQ(seen["enrollments"].size(), 1u) << output;
  EXPECT_GE(seen["config_fetches"].get<int>(), 1) << output;
  ASSERT_FALSE(seen["checkins"].empty()) << output;
  const auto& checkin = seen["checkins"].back();
  EXPECT_EQ(checkin["applied_artifact"], "a1") << checkin.dump();
  EXPECT_EQ(checkin["browser"]["available"], true) << checkin.dump();
  ASSERT_FALSE(seen["results"].empty()) << output;
  const auto& record = seen["results"][0]["record"];
  EXPECT_EQ(record["journey"], "win-open") << record.dump();
  EXPECT_EQ(record["result"], "passed") << record.dump();
  EXPECT_EQ(record["revision"], 1);
  EXPECT_EQ(record["run_id"].get<std::string>().size(), 36u) << record.dump();
  ASSERT_EQ(record["steps"].size(), 1u) << record.dump();
  EXPECT_EQ(record["steps"][0]["name"], "open the sign-in page");
  EXPECT_EQ(record["steps"][0]["result"], "passed");

  // Stopped (Ctrl-Break, or ended where no console is shared), its identity stays whole.
  EXPECT_TRUE(status == 130 || status == -9) << status << "\n" << output;
  auto kept = ql_core::read_file(state / "state.json");
  ASSERT_TRUE(kept) << kept.error().message();
  const auto doc = nlohmann::json::parse(*kept, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *kept;
  EXPECT_EQ(doc["instance_id"], seen["enrollments"][0]) << *kept;
  EXPECT_TRUE(doc["token"].get<std::string>().starts_with("qlr_")) << *kept;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Servers);
  return RUN_ALL_TESTS();
}
