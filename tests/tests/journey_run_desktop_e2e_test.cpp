// `journey run` of a desktop Journey file as a user runs it: the built program starts its own
// desktop worker on a simulated computer (tests/data/desktop) and drives the app through it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "processes.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Desktop workers still running on the simulated computer in `root`.
std::vector<pid_t> workers_on(const fs::path& root) {
  std::vector<pid_t> out;
  const std::string marker = "QUENLORE_WINAPI_ROOT=" + root.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = read_file(entry.path() / "cmdline");
    const auto env = read_file(entry.path() / "environ");
    if (args.find("desktop-worker") != std::string::npos && env.find(marker) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

class DesktopJourneyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ql-desktop-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "sim");
    fs::copy_file(fs::path(QL_TEST_DATA) / "desktop" / "desktop.json", dir_ / "sim" / "desktop.json");
  }
  void TearDown() override {
    for (int i = 0; i < 100 && !workers_on(dir_ / "sim").empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(workers_on(dir_ / "sim").empty()) << "a worker outlived its test";
    fs::remove_all(dir_);
  }

  // The sample journey, or one with another script, app or timeout.
  void journey(const std::string& script = "", const std::string& app = "Notes", const std::string& timeout = "30s") {
    auto text = read_file(fs::path(QL_TEST_DATA) / "desktop" / "notes.toml");
    if (!script.empty())
      text = std::regex_replace(text, std::regex("script = '''[^]*?'''"), "script = '''\n" + script + "'''");
    text = std::regex_replace(text, std::regex("app = \"Notes\""), "app = \"" + app + "\"");
    text = std::regex_replace(text, std::regex("timeout = \"30s\""), "timeout = \"" + timeout + "\"");
    std::ofstream(dir_ / "notes.toml") << text;
  }

  ql_test::ProgramOutcome run(std::vector<std::string> more = {},
                              std::function<void(pid_t, const std::string&, const std::string&)> watch = {}) {
    std::vector<std::string> args{"journey", "run", "notes.toml"};
    args.insert(args.end(), more.begin(), more.end());
    auto o = ql_test::run_program({.exe = QL_AGENT_EXE,
                                   .args = std::move(args),
                                   .env = {{"HOME", dir_.string()},
                                           {"QUENLORE_WINAPI_ROOT", (dir_ / "sim").string()},
                                           {"SPDLOG_LEVEL", "warn,desktop_worker=info"}},
                                   .cwd = dir_.string(),
                                   .watch = std::move(watch)});
    return o;
  }

  // Acts once on the worker of the running program, a second after it noted that the app
  // started (its answer to open follows the note at once).
  std::function<void(pid_t, const std::string&, const std::string&)> once_opened(int signal) {
    return [this, signal](pid_t program, const std::string&, const std::string& err) {
      if (acted_ || err.find("Notes started") == std::string::npos) return;
      if (!noted_) noted_ = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *noted_ < 1s) return;
      for (pid_t worker : ql_test::children_running(program, "desktop-worker")) {
        ::kill(worker, signal);
        acted_ = true;
      }
    };
  }

  fs::path dir_;
  bool acted_ = false;
  std::optional<std::chrono::steady_clock::time_point> noted_;
};

// The width and height of a PNG image, or nothing when it does not decode.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const bool read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  const auto size = std::make_pair(image.width, image.height);
  png_image_free(&image);
  if (!read) return std::nullopt;
  return size;
}

TEST_F(DesktopJourneyRun, RunsTheAppThroughARealWorker) {
  // The sample journey as it is: it writes a note, reads it back, saves it (the status label
  // changes) and takes a screenshot of the window.
  journey();
  auto o = run({"--out", "out"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("notes: passed in "));
  EXPECT_THAT(o.out, HasSubstr(" ms (desktop, Notes, timeout 30s)\n"));
  EXPECT_THAT(o.out, ::testing::ContainsRegex("\n  01 write a note +[0-9]+ ms  passed\n"
                                              "  02 save it +[0-9]+ ms  passed\n"));
  EXPECT_THAT(o.out, HasSubstr("--- output\nfound: button Save\nstatus: Saved\n"));
  EXPECT_THAT(o.out, HasSubstr("evidence: out\n"));
  EXPECT_THAT(o.err, HasSubstr("Notes started"));  // the worker's own log line

  const auto result = nlohmann::json::parse(read_file(dir_ / "out" / "result.json"));
  EXPECT_EQ(result["result"], "passed");
  std::vector<std::string> shots;
  for (const auto& item : result["evidence"]) {
    if (item["media_type"] != "image/png") continue;
    const auto part = item["part"].get<std::string>();
    shots.push_back(part);
    // Each is the Notes window, 640 by 480, as the worker saw it.
    EXPECT_EQ(png_size(read_file(dir_ / "out" / part)), std::make_pair(640u, 480u)) << part;
  }
  EXPECT_THAT(shots, ::testing::Contains(HasSubstr("saved"))) << result.dump();
}

TEST_F(DesktopJourneyRun, FailuresOfTheAppAndTheWorker) {
  journey("app.step(\"x\");\n", "Nope");
  auto o = run();
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("start: no app Nope on this runner (quenlore-agent desktop apps lists them)\n"));

  // A worker that cannot start (UI Automation refused) fails before any run.
  std::ofstream(dir_ / "sim" / "desktop.json") << R"({"automation_error": {"hresult": 2147746132, "message": "Class not registered"}})";
  journey("app.step(\"x\");\n");
  o = run();
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("error: desktop: desktop worker: the worker has stopped\n"));
}

TEST_F(DesktopJourneyRun, AWorkerKilledMidRun) {
  journey("app.step(\"waiting\");\napp.wait(4000);\napp.find({ text: \"x\" });\n");
  auto o = run({}, once_opened(SIGKILL));
  EXPECT_TRUE(acted_);
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("desktop: the worker has stopped"));
}

// A worker stopped mid-run (SIGSTOP) holds the run to about its own time-out, whether the run
// had a request out when its deadline passed or asked nothing more of the worker (its closing
// screenshot is then given up on a little past the deadline).
TEST_F(DesktopJourneyRun, AStoppedWorkerEndsTheRunByItsTimeout) {
  const struct {
    const char* what;
    const char* script;
    const char* timeout;
    int timeout_ms;
  } cases[] = {
      {"a request out", "app.step(\"stuck\");\napp.wait(4000);\napp.find({ text: \"x\" });\n", "15s", 15000},
      {"nothing asked", "app.step(\"idle\");\nfor (;;) {}\n", "5s", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    acted_ = false;
    noted_.reset();
    journey(c.script, "Notes", c.timeout);
    auto o = run({}, once_opened(SIGSTOP));
    EXPECT_TRUE(acted_);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("timeout: the run did not finish within " + std::string(c.timeout)));
    // What the run reports is its time-out and a closing bounded close to it, far below the
    // capture limit of 10 s that each closing request would otherwise wait.
    std::smatch took;
    ASSERT_TRUE(std::regex_search(o.out, took, std::regex("notes: failed in ([0-9]+) ms"))) << o.out;
    EXPECT_LT(std::stoi(took[1]), c.timeout_ms + 7000) << o.out;
    // The stopped worker was killed, not left behind.
    for (int i = 0; i < 100 && !workers_on(dir_ / "sim").empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(workers_on(dir_ / "sim").empty());
  }
}

}  // namespace
