// The Windows program as an administrator meets it under Wine, on the prefix's own service
// manager, registry and folders: install registers and starts the service, which enrolls and
// checks in with ql-serve-agent (a Linux program of this machine, started once for the
// program); a stop control ends it; uninstall takes everything away again. The administrator's
// scenarios are the simulated computer's (../windows/admin_scenarios.h).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../windows/admin_scenarios.h"
#include "agent_run.h"
#include "host_program.h"
#include "ql_core/file.h"
#include "ql_winapi/folders.h"
#include "ql_winapi/services.h"
#include "ql_winapi/sessions.h"

#include "under_wine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The listener, started once for the program.
class Listener : public ::testing::Environment {
 public:
  static ql_test::ServeAgent* get() { return &instance_->server_; }

  void SetUp() override {
    instance_ = this;
    ASSERT_TRUE(server_.start(QL_SERVE_AGENT, QL_SAMPLE_SITE)) << "cannot start " << QL_SERVE_AGENT;
  }
  void TearDown() override { server_.stop(); }

 private:
  static inline Listener* instance_ = nullptr;
  ql_test::ServeAgent server_;
};

const std::vector<std::pair<std::string, std::string>> kToken = {{"QUENLORE_ENROLLMENT_TOKEN", "qln_test-enrollment"}};

fs::path program() { return ql_winapi::program_files_dir() / "Quenlore" / "quenlore-agent.exe"; }
fs::path data() { return ql_winapi::program_data_dir() / "quenlore-agent"; }
std::string text(const fs::path& path) { return ql_core::path_to_utf8(path); }
// The same path with the case of every letter turned: Windows takes it for the same file.
std::string other_capitals(std::string path) {
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

// The service as the manager reports it; none when it is not registered.
std::optional<ql_winapi::ServiceStatus> service_status() {
  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  if (!manager) return std::nullopt;
  auto service = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceQueryStatus);
  if (!service) return std::nullopt;
  auto status = ql_winapi::query_service_status(*service);
  if (!status) return std::nullopt;
  return *status;
}

// Asks until `done` holds for the listener's record or `limit` passed (nothing else to wait on
// across the two systems).
nlohmann::json seen_when(const std::function<bool(const nlohmann::json&)>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto seen = Listener::get()->seen();
    if ((seen.is_object() && done(seen)) || std::chrono::steady_clock::now() >= end) return seen;
    std::this_thread::sleep_for(100ms);
  }
}

// Queries until the service is in `state` (the manager tells no one of a change); its last status.
ql_winapi::ServiceStatus reaches(const ql_winapi::ServiceHandle& service, std::uint32_t state) {
  for (int i = 0; i < 1200; ++i) {
    auto now = ql_winapi::query_service_status(service);
    if (now && now->current_state == state) return *now;
    std::this_thread::sleep_for(50ms);
  }
  return ql_winapi::query_service_status(service).value_or(ql_winapi::ServiceStatus{});
}

// Asks the service to stop; whether it stopped.
bool stop_service(const ql_winapi::ServiceHandle& service) {
  return ql_winapi::control_service(service, ql_winapi::kServiceControlStop) &&
         reaches(service, ql_winapi::kServiceStopped).current_state == ql_winapi::kServiceStopped;
}

// Installs with these options, waits for the service to run and stops it: the service, open to
// be started, stopped and queried; nothing when any of that failed (the failure is recorded).
std::optional<ql_winapi::ServiceHandle> install_then_stop(std::vector<std::string> options) {
  options.insert(options.begin(), "install");
  auto o = ql_test::run_agent(options, {}, kToken);
  EXPECT_EQ(o.status, 0) << o.err;
  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  if (o.status != 0 || !manager) return std::nullopt;
  auto service = ql_winapi::open_service(*manager, "quenlore-agent",
                                         ql_winapi::kServiceStop | ql_winapi::kServiceStart | ql_winapi::kServiceQueryStatus);
  if (!service || reaches(*service, ql_winapi::kServiceRunning).current_state != ql_winapi::kServiceRunning ||
      !stop_service(*service)) {
    ADD_FAILURE() << "the installed service did not run and stop";
    return std::nullopt;
  }
  return std::move(*service);
}

// Starts the service and waits for it to stop as a failure (the service's own code 1): its log.
std::string fails_at_start(const ql_winapi::ServiceHandle& service) {
  EXPECT_TRUE(ql_winapi::start_service(service, {}));
  const auto stopped = reaches(service, ql_winapi::kServiceStopped);
  EXPECT_EQ(stopped.current_state, ql_winapi::kServiceStopped);
  EXPECT_EQ(stopped.win32_exit_code, static_cast<std::uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.service_specific_exit_code, 1u);
  auto log = ql_core::read_file(data() / "logs" / "agent.log");
  EXPECT_TRUE(log) << log.error().message();
  return log.value_or("");
}

class ServiceE2e : public ::testing::Test {
 protected:
  // Nothing installed before and after: a broken earlier run's service goes first.
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    if (service_status() || fs::exists(data())) (void)ql_test::run_agent({"uninstall", "--purge"});
  }
};

TEST_F(ServiceE2e, InstalledServiceEnrollsStopsOnControlAndUninstallRemovesEverything) {
  const std::string url = "https://localhost:" + std::to_string(Listener::get()->port("listener"));
  // The token as a copy from a web page or an editor gives it: a byte-order mark and a zero-width
  // space in front, a line end after.
  auto o = ql_test::run_agent({"install", "--server-url", url, "--ca-cert", text(Listener::get()->file("ca.pem"))}, {},
                              {{"QUENLORE_ENROLLMENT_TOKEN", "\xEF\xBB\xBF\u200Bqln_test-enrollment\r\n"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "installed " + text(program()) + " as the service quenlore-agent\nconfig and state: " +
                       text(data()) + " (SYSTEM and Administrators only)\nlogs: " + text(data() / "logs" / "agent.log") +
                       "\n");
  EXPECT_TRUE(fs::exists(program()));
  EXPECT_EQ(ql_core::read_file(data() / "enrollment-token").value_or(""), "qln_test-enrollment");

  // The manager started it; it enrolls and checks in.
  const auto seen = seen_when([](const nlohmann::json& s) { return !s["checkins"].empty(); }, 120s);
  const auto log = [] { return ql_core::read_file(data() / "logs" / "agent.log").value_or("(no log)"); };
  ASSERT_TRUE(seen.is_object()) << log();
  ASSERT_EQ(seen["enrollments"].size(), 1u) << log();
  ASSERT_FALSE(seen["checkins"].empty()) << log();
  auto running = service_status();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->current_state, ql_winapi::kServiceRunning);
  EXPECT_EQ(running->controls_accepted, ql_winapi::kServiceAcceptStop | ql_winapi::kServiceAcceptShutdown);
  auto state = ql_core::read_file(data() / "state.json");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(nlohmann::json::parse(*state, nullptr, false)["instance_id"], seen["enrollments"][0]);

  // A stop control: STOPPED within the service's bound (at most 5 s for its runtime to end,
  // and the time to get there), with a normal exit code.
  {
    auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
    ASSERT_TRUE(manager);
    auto service = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceStop | ql_winapi::kServiceQueryStatus);
    ASSERT_TRUE(service);
    const auto asked = std::chrono::steady_clock::now();
    auto done = ql_winapi::control_service(*service, ql_winapi::kServiceControlStop);
    ASSERT_TRUE(done) << done.error().message();
    std::optional<ql_winapi::ServiceStatus> now;
    for (int i = 0; i < 300; ++i) {
      now = ql_winapi::query_service_status(*service).value_or(ql_winapi::ServiceStatus{});
      if (now->current_state == ql_winapi::kServiceStopped) break;
      std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(now->current_state, ql_winapi::kServiceStopped);
    EXPECT_EQ(now->win32_exit_code, 0u);
    EXPECT_LT(took, 8s);
  }
  EXPECT_THAT(log(), HasSubstr(" info quenlore_agent::winsvc: stopping\n"));

  // Started again without its token file: the enrolled runner needs none, and does not enroll
  // again.
  {
    std::error_code ec;
    ASSERT_TRUE(fs::remove(data() / "enrollment-token", ec)) << ec.message();
    auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
    ASSERT_TRUE(manager);
    auto service = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceStart);
    ASSERT_TRUE(service);
    const auto before = Listener::get()->seen();
    const auto checkins = before["checkins"].size();
    ASSERT_TRUE(ql_winapi::start_service(*service, {}));
    const auto again = seen_when([&](const nlohmann::json& s) { return s["checkins"].size() > checkins; }, 120s);
    ASSERT_GT(again["checkins"].size(), checkins) << log();
    EXPECT_EQ(again["enrollments"], before["enrollments"]) << log();
    EXPECT_THAT(log(), HasSubstr("resumed the enrollment from state.json instance_id="));
  }

  // Uninstall with --purge: the service, its registry key, the program and the data folder go.
  o = ql_test::run_agent({"uninstall", "--purge"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "removed the service quenlore-agent\nremoved " + text(data()) + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(service_status());
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\quenlore-agent", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  if (key) ::RegCloseKey(key);
  EXPECT_FALSE(fs::exists(program()));
  EXPECT_FALSE(fs::exists(data()));
}

// A configuration the service cannot use: the reason in agent.log and a stop the manager (and
// its recovery) sees as a failure, not a normal stop with nothing said.
TEST_F(ServiceE2e, AnUnusableConfigurationIsLoggedAndStopsTheServiceAsAFailure) {
  auto service = install_then_stop({"--server-url", "https://localhost:9"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(ql_core::write_file_atomic(data() / "agent.toml",
                                         "server_url = \"https://localhost:9\"\nconcurrency = \"two\"\n"));
  const std::string log = fails_at_start(*service);
  EXPECT_THAT(log, HasSubstr(" error quenlore_agent::winsvc: config: "));
}

// What no wait could mend: never enrolled and no enrollment token left (its file emptied), a
// token that could never be sent, a server URL that could never be reached, a state directory
// on a drive that is not there. The service says why once in agent.log (the data folder's,
// when the state directory's cannot be written) and stops as a failure.
TEST_F(ServiceE2e, AStartThatCannotGoOnIsLoggedOnceAndStopsTheServiceAsAFailure) {
  auto service = install_then_stop({"--server-url", "https://localhost:9"});
  ASSERT_TRUE(service);
  ASSERT_FALSE(fs::exists(data() / "state.json"));
  auto installed = ql_core::read_file(data() / "agent.toml");
  ASSERT_TRUE(installed) << installed.error().message();
  const std::string toml = *installed;
  const fs::path token = data() / "enrollment-token";
  struct Case {
    const char* what;
    std::string token, toml;  // what the token file and agent.toml hold
    std::string line;         // what the log says, once
  };
  auto with = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"its token file emptied", "", toml,
       "not enrolled and no enrollment token configured: the enrollment token file " + text(token) + " is empty"},
      {"a token holding a tab", "qln_test\tenrollment\r\n", toml,
       text(token) + ": the enrollment token holds control characters"},
      // Saved by an editor with a byte-order mark, pasted with its quotes.
      {"a token in quotes", "\xEF\xBB\xBF\"qln_test-enrollment\"\r\n", toml,
       text(token) + ": the enrollment token has quotes around it"},
      {"a port past 65535", "qln_test-enrollment", with(toml, "localhost:9\"", "localhost:99999\""),
       "invalid server URL https://localhost:99999: the port must be a number from 1 to 65535"},
      {"a state directory on a drive that is not there", "qln_test-enrollment",
       toml + "state_dir = 'Q:\\quenlore-state'\n", "Q:\\quenlore-state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ql_core::write_file_atomic(token, c.token));
    ASSERT_TRUE(ql_core::write_file_atomic(data() / "agent.toml", c.toml));
    std::error_code ec;
    fs::remove_all(data() / "logs", ec);
    const std::string log = fails_at_start(*service);
    EXPECT_THAT(log, HasSubstr(" error quenlore_agent::winsvc: " + c.line)) << log;
    EXPECT_EQ(log.find(c.line), log.rfind(c.line)) << log;
    EXPECT_FALSE(fs::exists(data() / "state.json"));
  }
}

// A stop ends the service's browser and takes its profile out of the service's Temp. Under Wine
// the browser is Debian's Chromium, a Linux program in no job of the service's, and the service
// runs as the prefix's one user, with that user's Temp, where the other tests' browsers are too:
// its browser is told by a switch of this case's own, and its profile by the browser's command line.
TEST_F(ServiceE2e, AStopEndsTheServicesBrowserAndRemovesItsProfile) {
  const std::string url = "https://localhost:" + std::to_string(Listener::get()->port("listener"));
  auto service = install_then_stop({"--server-url", url, "--ca-cert", text(Listener::get()->file("ca.pem"))});
  ASSERT_TRUE(service);
  const std::string marker =
      "--ql-service-stop=" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  // The browser for the listener's journey.
  auto config = ql_core::read_file(data() / "agent.toml");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(ql_core::write_file_atomic(data() / "agent.toml", *config +
                                                                    "chromium = 'Z:\\usr\\lib\\chromium\\chromium'\n"
                                                                    "no_sandbox = true\nchromium_args = [\"--disable-gpu\", \"" +
                                                                    marker + "\"]\nconcurrency = 1\n"));
  ASSERT_TRUE(ql_winapi::start_service(*service, {}));
  const auto log = [] { return ql_core::read_file(data() / "logs" / "agent.log").value_or("(no log)"); };
  // Its browser, once it has started (the listener's results may be an earlier case's). The stop
  // may meet it still starting.
  auto running = ql_test::host_processes_appearing(marker, 120s);
  ASSERT_TRUE(running);
  ASSERT_NE(*running, "") << "no browser of the service runs\n" << log();
  const std::string shown = ql_test::host_processes_shown(*running);
  const auto at = shown.find("--user-data-dir=/");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string profile = shown.substr(at + 16, shown.find_first_of(" \n", at) - at - 16);

  ASSERT_TRUE(stop_service(*service));
  // Wine's Z: is the Linux root.
  EXPECT_FALSE(fs::exists(fs::path("Z:" + profile))) << profile;
  auto left = ql_test::host_processes_left(marker, 30s);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "") << "the browser outlived the service\n" << ql_test::host_processes_shown(*left) << log();
  ql_test::kill_host_processes(*left);
}

// A stop while the service's browser is still starting keeps to the stop's time. Under Wine the
// browser is a Linux program the service holds no process of, which only its own DevTools can
// end: here a stand-in that waits long before it would become the browser, so it tells no
// address within the stop's time, and the service stops all the same. The start may be the
// service's own, which the stop gives up, or a run's, which goes on through the runs' grace
// (nothing gives it up), so the browsers' time comes after that grace.
TEST_F(ServiceE2e, AStopWhileTheBrowserIsStillStartingKeepsToItsTime) {
  const std::string url = "https://localhost:" + std::to_string(Listener::get()->port("listener"));
  auto service = install_then_stop({"--server-url", url, "--ca-cert", text(Listener::get()->file("ca.pem"))});
  ASSERT_TRUE(service);
  const auto config = ql_core::read_file(data() / "agent.toml");
  ASSERT_TRUE(config) << config.error().message();
  const auto log = [] { return ql_core::read_file(data() / "logs" / "agent.log").value_or("(no log)"); };
  for (const bool in_a_run : {false, true}) {
    SCOPED_TRACE(in_a_run ? "a run's browser" : "the service's own browser");
    const auto host = ql_test::new_host_folder("ql-service-starting");
    const std::string marker = "--ql-service-starting=" + ql_core::path_to_utf8(host.path.filename());
    const auto place_browser = [&] {
      ASSERT_TRUE(ql_core::write_file_atomic(host.path / "chrome", "#!/bin/sh\ntouch " + host.unix_path +
                                                                       "/started\nsleep 60\n"
                                                                       "exec /usr/lib/chromium/chromium \"$@\"\n"));
      ASSERT_TRUE(ql_test::start_host_program("/bin/sh", {"-c", "chmod +x " + host.unix_path + "/chrome && touch " +
                                                                    host.unix_path + "/ready"}));
      ASSERT_TRUE(ql_test::wait_for_file(host.path / "ready", 60s));
    };
    ASSERT_TRUE(ql_core::write_file_atomic(data() / "agent.toml", *config + "chromium = '" +
                                                                      text(host.path / "chrome") +
                                                                      "'\nno_sandbox = true\nchromium_args = [\"" +
                                                                      marker + "\"]\nconcurrency = 1\n"));
    // This start's log alone: the line waited for below is in the last one's too. A service
    // reported stopped may still hold it open a moment as its process ends (a sharing violation).
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove(data() / "logs" / "agent.log", ec), fs::exists(data() / "logs" / "agent.log")); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(fs::exists(data() / "logs" / "agent.log")) << ec.message();
    if (!in_a_run) {
      ASSERT_NO_FATAL_FAILURE(place_browser());
    }
    ASSERT_TRUE(ql_winapi::start_service(*service, {}));
    if (in_a_run) {
      // The service's own start finds no browser, so the next start is a run's.
      const auto end = std::chrono::steady_clock::now() + 120s;
      while (log().find("chromium: chromium not found") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
      ASSERT_THAT(log(), HasSubstr("chromium: chromium not found"));
      ASSERT_NO_FATAL_FAILURE(place_browser());
    }
    ASSERT_TRUE(ql_test::wait_for_file(host.path / "started", 120s)) << "the service started no browser\n" << log();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(ql_winapi::control_service(*service, ql_winapi::kServiceControlStop));
    const auto stopped = reaches(*service, ql_winapi::kServiceStopped);
    const auto took = std::chrono::steady_clock::now() - asked;
    RecordProperty(in_a_run ? "run_stop_ms" : "stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(stopped.current_state, ql_winapi::kServiceStopped);
    EXPECT_EQ(stopped.win32_exit_code, 0u);
    // At most 11 s in the service (the runs' grace, then the browsers', and a second between),
    // and what Wine's service manager takes to hand it the control and to tell of its end, which
    // on a loaded machine is seconds more: room for both, well short of a stop that waits twice.
    EXPECT_LT(took, 20s) << log();
    // The stand-in, never a browser, is this test's to end.
    if (auto left = ql_test::host_processes_naming(marker)) ql_test::kill_host_processes(*left);
    (void)ql_test::start_host_program("/bin/rm", {"-rf", host.unix_path});
  }
}

TEST_F(ServiceE2e, AdministratorScenarios) {
  const ql_test::admin::Computer computer{text(program()),
                                          text(data()),
                                          text(data() / "agent.toml"),
                                          text(data() / "logs" / "agent.log"),
                                          // The standard library's texts, not the system's.
                                          "No such file or directory",
                                          "error: Access denied (os error 5)",
                                          data(),
                                          [] { return other_capitals(text(program())); },
                                          other_capitals(text(data())),
                                          text(Listener::get()->file("ca.pem")),
                                          [](const fs::path& folder) {
                                            auto typed = text(folder);
                                            std::replace(typed.begin(), typed.end(), '\\', '/');
                                            return typed;
                                          },
                                          QL_AGENT_EXE,
                                          "Sharing violation (os error 32)",
                                          kToken.front().second};
  // A server that is not there: the service keeps trying to enroll.
  ql_test::admin::run_scenarios(
      ql_test::admin::scenarios(computer, "https://localhost:9"),
      [](const std::vector<std::string>& args, bool token, const std::string& program) {
        const auto env = token ? kToken : decltype(kToken){};
        if (program.empty()) return ql_test::run_agent(args, {}, env);
        // Typed at a prompt in its folder, as an administrator may type it.
        return ql_test::run_agent(args, ql_core::path_from_utf8(program).parent_path(), env, program);
      });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Wine gives its services ProgramData = the Public folder, where Windows gives them the
  // ProgramData folder everyone else sees: install, the service and this test agree on the
  // service's.
  if (ql_test::under_wine()) {
    wchar_t folder[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"PUBLIC", folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH) ::SetEnvironmentVariableW(L"ProgramData", folder);
  }
  ::testing::AddGlobalTestEnvironment(new Listener);
  return RUN_ALL_TESTS();
}
