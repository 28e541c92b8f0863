// The built program as an administrator meets it, on a simulated computer of its own:
// install copies it and the manager starts the copy as a real service process; uninstall
// takes it away again. The service's own view (its status reports, agent.log, its standard
// error) is read from the simulated computer.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../service/agent_e2e.h"
#include "admin_scenarios.h"
#include "agent_listener.h"
#include "http_server.h"
#include "ql_core/process.h"
#include "ql_core/sha256.h"
#include "ql_winapi/services.h"
#include "quenlore_agent/service/runner_token.h"
#include "quenlore_agent/service/state.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUENLORE_WINAPI_ROOT", root_.path().c_str(), 1);
    computer(3'600'000);
    std::ofstream(root_.path() / "accounts.json")
        << nlohmann::json{{"accounts",
                           {{{"name", "kiosk"}, {"domain", "RUNNER1"}, {"password_sha256", ql_core::sha256_hex(kCanary)}}}}}
               .dump();
    ca_ = root_.write("ca.pem", ql_test::TestPki::shared().ca.cert);
  }
  // Restarts after failures wait `restart_delay_ms` (long by default: none during a test).
  void computer(int restart_delay_ms) {
    nlohmann::json env = nlohmann::json::object();
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env[keep] = v;
    std::ofstream(root_.path() / "computer.json")
        << nlohmann::json{{"elevated", true}, {"system_environment", env}, {"restart_delay_ms", restart_delay_ms}}
               .dump();
  }
  void TearDown() override {
    // No service process outlives its test.
    auto doc = nlohmann::json::parse(read_text(root_.path() / "services.json"), nullptr, false);
    if (doc.is_object() && doc["services"].is_object())
      for (auto& [name, record] : doc["services"].items())
        if (record.contains("pid")) ::kill(static_cast<pid_t>(record["pid"].get<std::int64_t>()), SIGKILL);
    ::unsetenv("QUENLORE_WINAPI_ROOT");
  }

  // Runs the program (the built one, or another path) with the root and `env` only.
  Outcome agent(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                std::string program = QL_AGENT_EXE) {
    ql_core::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    env.emplace_back("QUENLORE_WINAPI_ROOT", root_.path().string());
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
    spec.env = env;
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
    auto child = ql_core::spawn(spec).value();
    child.take_stdin();  // standard input at its end at once
    ql_core::UniqueFd out = child.take_stdout(), err = child.take_stderr();
    Outcome o;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      ::poll(fds, 2, 60'000);
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    o.status = child.wait();
    return o;
  }

  std::vector<std::pair<std::string, std::string>> token_env() { return {{"QUENLORE_ENROLLMENT_TOKEN", "qln_e2e"}}; }

  nlohmann::json service() {
    auto doc = nlohmann::json::parse(read_text(root_.path() / "services.json"), nullptr, false);
    return doc.is_object() ? doc["services"]["quenlore-agent"] : nlohmann::json();
  }
  // Queries the manager until `done` holds for the service's record (the simulated manager
  // acts, restarts included, when it is called).
  template <class F>
  bool wait_until(F done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect))
        if (auto s = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceQueryStatus))
          (void)ql_winapi::query_service_status(*s);
      if (done(service())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::vector<std::uint32_t> reported_states() {
    std::vector<std::uint32_t> out;
    const auto record = service();
    for (const auto& r : record["reports"]) out.push_back(r["current_state"].get<std::uint32_t>());
    return out;
  }

  std::filesystem::path program() const { return root_.path() / "Program Files" / "Quenlore" / "quenlore-agent.exe"; }
  std::filesystem::path data() const { return root_.path() / "ProgramData" / "quenlore-agent"; }
  std::filesystem::path service_stderr() const { return root_.path() / "services" / "quenlore-agent.stderr.log"; }

  static constexpr const char* kCanary = "canary-7f3a-pw";
  ql_test::TempDir root_;
  // Stops the service through the manager, waits for its stop, does `while_stopped` and
  // starts it again.
  void restart_service(const std::function<void()>& while_stopped) {
    auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
    ASSERT_TRUE(manager);
    auto handle = ql_winapi::open_service(*manager, "quenlore-agent",
                                          ql_winapi::kServiceStop | ql_winapi::kServiceStart | ql_winapi::kServiceQueryStatus);
    ASSERT_TRUE(handle);
    const auto reports = service()["reports"].size();
    ASSERT_TRUE(ql_winapi::control_service(*handle, ql_winapi::kServiceControlStop));
    ASSERT_TRUE(wait_until([&](const nlohmann::json& s) { return s["reports"].size() > reports; }));
    while_stopped();
    ASSERT_TRUE(ql_winapi::start_service(*handle, {}));
  }

  // The listener's config: one browser journey with `script` on `pages`, checked in every second.
  static void serve_journey(ql_test::FakeAgentListener& listener, ql_test::HttpServer& pages, const std::string& name,
                            const std::string& title, const std::string& script) {
    listener.set_next_checkin_s(1);
    pages.route("/", "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>");
    listener.set_config("a1", quenlore_agent::e2e::served_config(
                                  1, {ql_test::served_browser_journey(name, pages.origin() + "/", script, "2s")}));
  }

  // Installs the service for the listener with an agent.toml written before install, which
  // keeps it: it names the tests' browser.
  void install_runner(const ql_test::FakeAgentListener& listener, const std::string& chromium = ql_test::chromium_for_tests()) {
    const auto q = [](const std::string& text) { return nlohmann::json(text).dump(); };
    std::string toml = "server_url = " + q(listener.url()) + "\n" +
                       "enrollment_token_file = " + q((data() / "enrollment-token").string()) + "\n" +
                       "ca_cert = " + q(listener.ca_file()) + "\n" +
                       "chromium = " + q(chromium) + "\n" + "chromium_args = [";
    for (const auto& flag : ql_test::chromium_test_flags()) toml += q(flag) + ", ";
    toml += "]\n";
    std::filesystem::create_directories(data());
    std::ofstream(data() / "agent.toml") << toml;
    auto o = agent({"install", "--server-url", listener.url(), "--ca-cert", listener.ca_file()},
                   {{"QUENLORE_ENROLLMENT_TOKEN", listener.options().enrollment_token}});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  std::string ca_;
};

TEST_F(ServiceE2eTest, InstallRunsTheServiceReinstallRestartsItAndUninstallRemovesIt) {
  auto o = agent({"install", "--server-url", "https://127.0.0.1:9", "--ca-cert", ca_}, token_env());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "installed " + program().string() + " as the service quenlore-agent\n" + "config and state: " +
                       data().string() + " (SYSTEM and Administrators only)\n" + "logs: " +
                       (data() / "logs" / "agent.log").string() + "\n");
  EXPECT_EQ(read_text(program()), read_text(QL_AGENT_EXE));
  EXPECT_EQ(read_text(data() / "enrollment-token"), "qln_e2e");
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  EXPECT_EQ(reported_states().front(), 4u);

  // `run` in a console reads the service's agent.toml and data folder: it refuses, in one line,
  // while the service holds the folder (its log shows its loop has started).
  ASSERT_TRUE(wait_until([&](const nlohmann::json&) {
    return read_text(data() / "logs" / "agent.log").find("quenlore_agent::service: ") != std::string::npos;
  }));
  o = agent({"run"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("another runner holds the state directory " + data().string() + " ("));
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

  // Again, enrolled: the running service is stopped, the config kept, no token asked for,
  // restarted.
  ASSERT_TRUE(quenlore_agent::write_state(
      data(), quenlore_agent::State{"https://127.0.0.1:9", "enrolled", std::string(quenlore_agent::kRunnerTokenPrefix) + "x"}));
  o = agent({"install", "--server-url", "https://127.0.0.1:9"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("keeping " + (data() / "agent.toml").string() + " (--force replaces it)\n"));
  EXPECT_THAT(o.out, HasSubstr("installed " + program().string()));
  EXPECT_THAT(service()["events"].dump(), HasSubstr("\"change\""));

  // Uninstall from the installed file: the file stays, and uninstall says so; the rest goes.
  o = agent({"uninstall"}, {}, program().string());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "removed the service quenlore-agent\nkept " + program().string() +
                       ": it is the program running this uninstall (delete it once this command has ended)\nkept " +
                       data().string() + " (--purge removes the enrollment, config and logs)\n");
  EXPECT_TRUE(std::filesystem::exists(program()));

  // What the stopped service says of its stops, should it have left something behind.
  const auto said = read_text(data() / "logs" / "agent.log") + read_text(service_stderr());
  o = agent({"uninstall", "--purge"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\nremoved " + data().string() + "\n") << said;
  EXPECT_FALSE(std::filesystem::exists(program()));
  EXPECT_FALSE(std::filesystem::exists(data()));
  o = agent({"uninstall", "--purge"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n");
  EXPECT_EQ(o.err, "error: No such file or directory (os error 2)\n");
}

// The scenarios the Windows program runs under Wine too.
TEST_F(ServiceE2eTest, AdministratorScenarios) {
  // Other names of the installed program and the data folder: a hard link, and a link to the
  // folder above.
  const auto link = root_.path() / "elsewhere" / "quenlore-agent.exe";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_directory_symlink(data().parent_path(), root_.path() / "ProgramData-link");
  const auto program_otherwise = [&] {
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(program(), link);
    return link.string();
  };
  const ql_test::admin::Computer computer{program().string(),
                                          data().string(),
                                          (data() / "agent.toml").string(),
                                          (data() / "logs" / "agent.log").string(),
                                          "No such file or directory",
                                          "error: Is a directory (os error 21)",
                                          data(),
                                          program_otherwise,
                                          (root_.path() / "ProgramData-link" / data().filename()).string(),
                                          ca_,
                                          [](const std::filesystem::path& folder) {
                                            return folder.parent_path().string() + "//" + folder.filename().string();
                                          },
                                          QL_AGENT_EXE,
                                          "Text file busy (os error 26)",
                                          "qln_e2e"};
  ql_test::admin::run_scenarios(
      ql_test::admin::scenarios(computer, "https://127.0.0.1:9"),
      [&](const std::vector<std::string>& args, bool token, const std::string& program) {
        return agent(args, token ? token_env() : decltype(token_env()){}, program.empty() ? QL_AGENT_EXE : program);
      });
}

TEST_F(ServiceE2eTest, ALoopThatGivesUpIsLoggedAndTheManagerRestartsTheService) {
  computer(300);
  // Install refuses a CA file the service could not use; one spoilt after install makes the
  // service's loop give up when it next starts.
  const auto ca = root_.write("later-spoilt.pem", ql_test::TestPki::shared().ca.cert);
  auto o = agent({"install", "--server-url", "https://127.0.0.1:9", "--ca-cert", ca}, token_env());
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  restart_service([&] { std::ofstream(ca) << "no certificate\n"; });
  // Reported stopped with the service's own exit code, then started again by the manager.
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return s["reports"].size() >= 5; }));
  auto failed_stop = service()["reports"][3];
  EXPECT_EQ(failed_stop["current_state"], 1);
  EXPECT_EQ(failed_stop["win32_exit_code"], 1066);
  EXPECT_EQ(failed_stop["service_specific_exit_code"], 1);
  EXPECT_THAT(service()["events"].dump(), HasSubstr("\"restart after 10000 ms\",\"start\""));
  const auto log = read_text(data() / "logs" / "agent.log");
  EXPECT_THAT(log, HasSubstr(" error quenlore_agent::winsvc: "));
}

// What no wait could mend: never enrolled and no enrollment token left (its file emptied), a
// token that could never be sent, a server URL that could never be reached, a state directory
// it cannot take. The service says why once in agent.log (the data folder's, when the state
// directory's own cannot be written) and stops as a failure, for the manager's restarts.
TEST_F(ServiceE2eTest, AStartThatCannotGoOnIsLoggedOnceAndStopsTheServiceAsAFailure) {
  auto o = agent({"install", "--server-url", "https://127.0.0.1:9"}, token_env());
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  const auto toml = read_text(data() / "agent.toml");
  const auto token = data() / "enrollment-token";
  const auto under_a_file = data() / "a-file" / "state";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string line;
  };
  const Case cases[] = {
      {"its token file emptied", [&] { std::ofstream(token, std::ios::trunc).flush(); },
       "not enrolled and no enrollment token configured: the enrollment token file " + token.string() + " is empty"},
      {"its token file holding a byte-order mark and blanks",
       [&] { std::ofstream(token, std::ios::trunc) << "\xEF\xBB\xBF \r\n"; },
       "not enrolled and no enrollment token configured: the enrollment token file " + token.string() +
           " holds only blanks"},
      {"a token holding a tab", [&] { std::ofstream(token, std::ios::trunc) << "qln_e2e\tx\r\n"; },
       token.string() + ": the enrollment token holds control characters"},
      // Saved by an editor with a byte-order mark, pasted with its quotes.
      {"a token in quotes", [&] { std::ofstream(token, std::ios::trunc) << "\xEF\xBB\xBF\"qln_e2e\"\r\n"; },
       token.string() + ": the enrollment token has quotes around it"},
      {"a password holding a slash in the server URL",
       [&] {
         auto url = toml;
         url.replace(url.find("https://127.0.0.1:9\""), 20, "https://ann:pa/ss@127.0.0.1:9\"");
         std::ofstream(data() / "agent.toml", std::ios::trunc) << url;
       },
       "invalid server URL https://***@127.0.0.1:9: user names and passwords do not belong in it"},
      {"a port past 65535",
       [&] {
         auto url = toml;
         url.replace(url.find("127.0.0.1:9\""), 11, "127.0.0.1:99999");
         std::ofstream(data() / "agent.toml", std::ios::trunc) << url;
       },
       "invalid server URL https://127.0.0.1:99999: the port must be a number from 1 to 65535"},
      {"a state directory under a file",
       [&] {
         std::ofstream(data() / "a-file") << "";
         std::ofstream(data() / "agent.toml", std::ios::app)
             << "state_dir = " << nlohmann::json(under_a_file.string()).dump() << "\n";
       },
       under_a_file.string() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool running = service()["reports"].back()["current_state"] == 4;
    // Stopped if running, then started, then stopped by itself.
    const auto reports = service()["reports"].size() + (running ? 3 : 2);
    const auto change = [&] {
      std::ofstream(data() / "agent.toml", std::ios::trunc) << toml;
      std::ofstream(token, std::ios::trunc) << "qln_e2e";
      std::filesystem::remove_all(data() / "logs");
      c.change();
    };
    if (running) {
      ASSERT_NO_FATAL_FAILURE(restart_service(change));
    } else {
      change();
      auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
      ASSERT_TRUE(manager);
      auto handle = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceStart);
      ASSERT_TRUE(handle && ql_winapi::start_service(*handle, {}));
    }
    ASSERT_TRUE(wait_until([&](const nlohmann::json& s) {
      return s["reports"].size() >= reports && s["reports"].back()["current_state"] == 1;
    }));
    ASSERT_FALSE(std::filesystem::exists(data() / "state.json"));
    auto failed_stop = service()["reports"].back();
    EXPECT_EQ(failed_stop["win32_exit_code"], 1066);
    EXPECT_EQ(failed_stop["service_specific_exit_code"], 1);
    const auto log = read_text(data() / "logs" / "agent.log");
    EXPECT_EQ(quenlore_agent::e2e::occurrences(log, " error quenlore_agent::winsvc: " + c.line + "\n"), 1u) << log;
    EXPECT_EQ(quenlore_agent::e2e::occurrences(log, c.line), 1u) << log;
    EXPECT_EQ(log.find("pa/ss"), std::string::npos) << log;
  }
}

TEST_F(ServiceE2eTest, ABadConfigurationIsLoggedAndStopsTheServiceAsAFailure) {
  computer(300);
  auto o = agent({"install", "--server-url", "https://127.0.0.1:9"}, token_env());
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  std::ofstream(data() / "agent.toml") << "server_url = \"ftp://nowhere\"\n";
  // Install refuses to keep it, naming the server it sets, and leaves the running service alone.
  o = agent({"install", "--server-url", "https://127.0.0.1:9"}, token_env());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: " + (data() / "agent.toml").string() +
                       " sets server_url to ftp://nowhere, where install was given https://127.0.0.1:9 (--server-url): "
                       "change it there, or install with --force, which writes agent.toml anew from install's options "
                       "alone\n");
  EXPECT_EQ(reported_states(), (std::vector<std::uint32_t>{4}));
  restart_service([&] {
    std::filesystem::remove(service_stderr());
    std::filesystem::remove_all(data() / "logs");
  });
  // The service cannot load its configuration: RUNNING, then STOPPED with the service's own
  // exit code, the reason in agent.log, and the manager's restart.
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return s["reports"].size() >= 4; }));
  auto reports = service()["reports"];
  EXPECT_EQ(reports[2]["current_state"], 4);
  EXPECT_EQ(reports[3]["current_state"], 1);
  EXPECT_EQ(reports[3]["win32_exit_code"], 1066);
  EXPECT_EQ(reports[3]["service_specific_exit_code"], 1);
  EXPECT_THAT(read_text(service_stderr()), HasSubstr("config: server_url must be an http(s) URL\n"));
  EXPECT_THAT(read_text(data() / "logs" / "agent.log"),
              HasSubstr(" error quenlore_agent::winsvc: config: server_url must be an http(s) URL\n"));
  EXPECT_TRUE(wait_until([](const nlohmann::json& s) { return s["events"].dump().find("restart after 10000 ms") != std::string::npos; }));
}

TEST_F(ServiceE2eTest, AnUnusableLogLeavesTheServiceRunningUnlogged) {
  std::filesystem::create_directories(data());
  std::ofstream(data() / "logs") << "a file where the folder belongs";
  auto o = agent({"install", "--server-url", "https://127.0.0.1:9"}, token_env());
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  EXPECT_EQ(service()["reports"][0]["current_state"], 4);
  // Still running (enrolling with a server that is not there), without a log.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  EXPECT_EQ(service()["reports"].size(), 1u);
  const auto pid = service().value("pid", std::int64_t{0});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(read_text(data() / "logs"), "a file where the folder belongs");
}

TEST_F(ServiceE2eTest, TheAutologonPasswordIsOnlyInTheLsaStore) {
  auto o = agent({"install", "--server-url", "https://127.0.0.1:9", "--desktop-user", "kiosk", "--desktop-apps", "*",
                  "--autologon"},
                 {{"QUENLORE_ENROLLMENT_TOKEN", "qln_e2e"}, {"QUENLORE_DESKTOP_PASSWORD", kCanary}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "autologon: RUNNER1\\kiosk is logged on at boot (the password is an LSA secret)\n");
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return !s["reports"].empty(); }));
  // The service's environment is its own.
  const auto pid = service().value("pid", std::int64_t{0});
  if (pid > 0) {
    const auto environ = read_text("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_EQ(environ.find(kCanary), std::string::npos);
    EXPECT_EQ(environ.find("QUENLORE_DESKTOP_PASSWORD"), std::string::npos);
    EXPECT_THAT(environ, HasSubstr("\\system32\\config\\systemprofile"));
  }
  EXPECT_THAT(read_text(root_.path() / "lsa" / "secrets.json"), HasSubstr(kCanary));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!entry.is_regular_file() || entry.path() == root_.path() / "lsa" / "secrets.json") continue;
    EXPECT_EQ(read_text(entry.path()).find(kCanary), std::string::npos) << entry.path();
  }
  EXPECT_EQ((o.out + o.err).find(kCanary), std::string::npos);
}

// The stop of the runner's own tests, through the service manager: the service enrolls, checks
// in and runs a browser journey; a stop control ends it with its browser; a start resumes it
// without enrolling again.
TEST_F(ServiceE2eTest, AStopControlEndsTheRunnerWithItsBrowserAndAStartResumesIt) {
  ql_test::FakeAgentListener listener;
  ql_test::HttpServer pages;
  serve_journey(listener, pages, "pass", "Shop", "app.step(\"open\");\n");
  ASSERT_NO_FATAL_FAILURE(install_runner(listener));
  const auto log = [&] { return read_text(data() / "logs" / "agent.log"); };
  const auto passes = [&] { return quenlore_agent::e2e::runs_of(listener, "pass").size(); };
  ASSERT_TRUE(quenlore_agent::e2e::wait_for([&] { return passes() >= 1; }, 120s)) << log();
  const auto marker = root_.path().string();
  ASSERT_FALSE(quenlore_agent::e2e::browsers_under(marker).empty());
  const auto service_temp = root_.path() / "Windows" / "ServiceProfiles" / "LocalService" / "AppData" / "Local" / "Temp";
  ASSERT_FALSE(quenlore_agent::e2e::browser_leftovers_in(service_temp).empty());

  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  ASSERT_TRUE(manager);
  auto handle = ql_winapi::open_service(*manager, "quenlore-agent",
                                        ql_winapi::kServiceStop | ql_winapi::kServiceStart | ql_winapi::kServiceQueryStatus);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(ql_winapi::control_service(*handle, ql_winapi::kServiceControlStop));
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return s["reports"].size() >= 2; }));
  EXPECT_EQ(reported_states(), (std::vector<std::uint32_t>{4, 1}));
  EXPECT_EQ(service()["reports"][1]["win32_exit_code"], 0);
  EXPECT_THAT(log(), HasSubstr(" info quenlore_agent::winsvc: stopping\n"));
  EXPECT_TRUE(quenlore_agent::e2e::wait_for([&] { return quenlore_agent::e2e::browsers_under(marker).empty(); }, 15s));
  // The stopped service took its browser's profile with it.
  EXPECT_EQ(quenlore_agent::e2e::browser_leftovers_in(service_temp), std::vector<std::string>{});
  auto state = quenlore_agent::read_state(data());
  ASSERT_TRUE(state && *state);
  auto applied = quenlore_agent::read_applied(data());
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ((*applied)->artifact, "a1");

  // Started again: the stored identity and the applied configuration, no enrollment, and no
  // token file needed for them.
  const auto before = passes();
  std::filesystem::remove(data() / "enrollment-token");
  ASSERT_TRUE(ql_winapi::start_service(*handle, {}));
  ASSERT_TRUE(quenlore_agent::e2e::wait_for([&] { return passes() > before; }, 120s)) << log();
  EXPECT_EQ(listener.enrollments(), 1u);
  EXPECT_THAT(log(), HasSubstr("resuming the applied config artifact=\"a1\" journeys=1"));
  ASSERT_TRUE(ql_winapi::control_service(*handle, ql_winapi::kServiceControlStop));
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return s["reports"].size() >= 4; }));
  EXPECT_TRUE(quenlore_agent::e2e::wait_for([&] { return quenlore_agent::e2e::browsers_under(marker).empty(); }, 15s));
}


// The stop control while a browser journey is under way follows `run`'s stop: the run gets the
// stop's grace, and one that outlasts it is cut. Nothing of it reaches the server, neither as
// the site's failure nor as passed; agent.log says it was dropped and counted.
TEST_F(ServiceE2eTest, AStopControlDropsAndCountsARunItCuts) {
  ql_test::FakeAgentListener listener;
  ql_test::HttpServer pages;
  serve_journey(listener, pages, "long", "Long", "app.step(\"open\");\napp.wait(9000);\n");
  ASSERT_NO_FATAL_FAILURE(install_runner(listener));
  const auto log = [&] { return read_text(data() / "logs" / "agent.log"); };
  ASSERT_TRUE(quenlore_agent::e2e::wait_for([&] { return pages.count("/") >= 1; }, 120s)) << log();

  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  ASSERT_TRUE(manager);
  auto handle = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceStop | ql_winapi::kServiceQueryStatus);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(ql_winapi::control_service(*handle, ql_winapi::kServiceControlStop));
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return s["reports"].size() >= 2; }));
  EXPECT_EQ(reported_states(), (std::vector<std::uint32_t>{4, 1}));
  EXPECT_EQ(service()["reports"][1]["win32_exit_code"], 0);
  const auto text = log();
  EXPECT_THAT(text, HasSubstr(" info quenlore_agent::winsvc: stopping\n"));
  EXPECT_THAT(text, HasSubstr("run cut by the stop; its result is dropped journey=\"long\"\n"));
  EXPECT_THAT(text, HasSubstr("stopped results_dropped=1 runs_cut=1 unposted=0\n"));
  EXPECT_THAT(text, Not(HasSubstr("run finished")));
  for (const auto& run : quenlore_agent::e2e::runs_of(listener, "long")) ADD_FAILURE() << "posted: " << run.record.dump();
  const auto marker = root_.path().string();
  EXPECT_TRUE(quenlore_agent::e2e::wait_for([&] { return quenlore_agent::e2e::browsers_under(marker).empty(); }, 15s));
}

// A stop while the service's browser is still starting (a stand-in that waits long before it
// would become the browser) keeps to the stop's time: the start is given up, and the stand-in
// goes with all it started, its profile with it.
TEST_F(ServiceE2eTest, AStopWhileTheBrowserIsStillStartingKeepsToItsTime) {
  ql_test::FakeAgentListener listener;
  ql_test::HttpServer pages;
  serve_journey(listener, pages, "pass", "Shop", "app.step(\"open\");\n");
  const auto started = root_.path() / "browser-started";
  const auto slow = root_.write("slow-chromium", "#!/bin/sh\nsleep 600 &\necho $$ $! > " + started.string() +
                                                    ".tmp\nmv " + started.string() + ".tmp " + started.string() +
                                                    "\nwait\nexec " + ql_test::chromium_for_tests() + " \"$@\"\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  ASSERT_NO_FATAL_FAILURE(install_runner(listener, slow));
  const auto log = [&] { return read_text(data() / "logs" / "agent.log"); };
  ASSERT_TRUE(quenlore_agent::e2e::wait_for([&] { return std::filesystem::exists(started); }, 120s)) << log();
  std::vector<pid_t> stand_in;
  std::istringstream pids(read_text(started));
  for (pid_t pid = 0; pids >> pid;) stand_in.push_back(pid);
  ASSERT_EQ(stand_in.size(), 2u);

  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  ASSERT_TRUE(manager);
  auto handle = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceStop | ql_winapi::kServiceQueryStatus);
  ASSERT_TRUE(handle);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(ql_winapi::control_service(*handle, ql_winapi::kServiceControlStop));
  ASSERT_TRUE(wait_until([](const nlohmann::json& s) { return s["reports"].size() >= 2; }));
  const auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(reported_states(), (std::vector<std::uint32_t>{4, 1}));
  // About 10 s (the runs' grace, then the browsers'), with room for a loaded machine.
  EXPECT_LT(took, 15s) << log();
  const auto running = [](pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (pid_t pid : stand_in) {
    EXPECT_TRUE(quenlore_agent::e2e::wait_for([&] { return !running(pid); }, 15s)) << pid;
    if (running(pid)) ::kill(pid, SIGKILL);
  }
  const auto service_temp = root_.path() / "Windows" / "ServiceProfiles" / "LocalService" / "AppData" / "Local" / "Temp";
  EXPECT_EQ(quenlore_agent::e2e::browser_leftovers_in(service_temp), std::vector<std::string>{});
}

}  // namespace
