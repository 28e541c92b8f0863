// The simulated service control manager with real service processes: this test program is
// also the service. Started by the manager (QUENLORE_WINAPI_SERVICE is set), it runs a small
// service instead of the tests; QL_TEST_SERVICE_MODE in the computer's system environment
// says how it behaves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_winapi/process.h"
#include "ql_winapi/services.h"

namespace {

using namespace ql_winapi;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The service side.

std::mutex g_mutex;
// Signals a change of g_stop, which is guarded by g_mutex: test_handler sets the flag and
// test_service_main waits for it.
std::condition_variable g_cv;
bool g_stop = false;

// Runs in the service process and appends each control code to controls.log, the way the tests
// learn what arrived and in what order. The line is written before g_stop is set, so by the time
// the service reports that it stopped, its log is complete. Other controls, such as interrogate,
// are logged and answered with 0 without a status report.
std::uint32_t test_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (const char* root = std::getenv("QUENLORE_WINAPI_ROOT"))
    std::ofstream(std::filesystem::path(root) / "controls.log", std::ios::app) << control << "\n";
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    std::lock_guard lock(g_mutex);
    g_stop = true;
    g_cv.notify_all();
  }
  return 0;
}

// The body of the service. It registers its handler, reports running and then either fails at once
// or waits for a stop. Both ways send two status reports per run, a number the tests rely on.
void test_service_main(std::vector<std::string> args) {
  auto handle = register_service_ctrl_handler(args.at(0), test_handler, nullptr);
  if (!handle) std::_Exit(3);
  // The test side chooses the mode through computer(), which puts the variable into the system
  // environment of computer.json.
  const std::string mode = std::getenv("QL_TEST_SERVICE_MODE") ? std::getenv("QL_TEST_SERVICE_MODE") : "";
  ServiceStatus status;
  status.current_state = kServiceRunning;
  status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
  (void)set_service_status(*handle, status);
  if (mode == "fail") {
    // A fresh ServiceStatus stands for stopped and accepts no controls, so only the exit codes
    // need filling in. Returning afterwards lets the process end normally, so this is a reported
    // failure and not a crash.
    status = ServiceStatus{};
    status.win32_exit_code = 1066;
    status.service_specific_exit_code = 1;
    (void)set_service_status(*handle, status);
    return;
  }
  std::unique_lock lock(g_mutex);
  // The condition is checked before sleeping, so a stop that arrives between the running report
  // and this line is not missed.
  g_cv.wait(lock, [] { return g_stop; });
  (void)set_service_status(*handle, ServiceStatus{});
}

// Runs while the globals are initialised, before main, and so turns the program into the service
// before any test can start. It must stay below g_cv and g_stop, because globals of one source
// file are initialised in order and the service uses them from inside this lambda. In an ordinary
// test run the variable is unset and the result is just false.
const bool g_is_service = [] {
  const char* name = std::getenv("QUENLORE_WINAPI_SERVICE");
  if (!name) return false;
  auto ran = start_service_ctrl_dispatcher(name, test_service_main);
  // Leaves without returning to main, so the tests do not run in the service process. The code
  // tells a dispatcher that ran, 0, from one that could not connect, 2.
  std::_Exit(ran ? 0 : 2);
}();

// ---------------------------------------------------------------------------------------------
// The manager side.

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ql-winapi-services-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUENLORE_WINAPI_ROOT", tmpl, 1);
    // The empty braces make a null JSON value, which turns into an object when computer() assigns
    // its first key.
    computer({});
  }
  void TearDown() override {
    // No service process outlives its test.
    std::ifstream in(root_ / "services.json");
    // Parsing without exceptions gives a discarded value for a missing or broken file. is_object()
    // is then false, and the cleanup below still runs.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_object() && doc["services"].is_object())
      for (auto& [name, record] : doc["services"].items())
        if (record.contains("pid")) ::kill(static_cast<pid_t>(record["pid"].get<std::int64_t>()), SIGKILL);
    ::unsetenv("QUENLORE_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }

  // Writes computer.json anew: always elevated, with the given settings and the environment for
  // started services. A second call drops the settings of the first.
  void computer(nlohmann::json settings, std::string mode = "") {
    nlohmann::json env = nlohmann::json::object();
    if (!mode.empty()) env["QL_TEST_SERVICE_MODE"] = mode;
    // Hands the sanitizer options on, so that the service process runs under the same ones as the
    // tests.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env[keep] = v;
    settings["elevated"] = true;
    settings["system_environment"] = env;
    std::ofstream(root_ / "computer.json") << settings.dump();
  }

  // Registers this very test program as the service. A failure is recorded by EXPECT_TRUE and
  // gives an empty handle, so the caller goes on instead of meeting an exception.
  ServiceHandle create(std::string name = "svc") {
    auto manager = open_sc_manager(kScManagerConnect | kScManagerCreateService);
    EXPECT_TRUE(manager);
    ServiceSettings settings;
    // The path may contain spaces, so it has to be quoted before the argument is added.
    settings.binary_path = quote_command_arg(self()) + " service";
    settings.display_name = "Test Service";
    auto created = create_service(*manager, name, 0xF01FF, settings);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    return created.value_or(ServiceHandle{});
  }

  // The link leads to the running executable however the program was called, with a relative path
  // or through the search path.
  static std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

  // Reads the file again on each call, so it shows the state at that moment; a result kept in a
  // variable does not follow later changes.
  nlohmann::json record(const std::string& name = "svc") {
    std::ifstream in(root_ / "services.json");
    return nlohmann::json::parse(in)["services"][name];
  }

  // Queries until the state is reached; the last status.
  ServiceStatus wait_for(const ServiceHandle& h, std::uint32_t state) {
    ServiceStatus last;
    // Up to 600 tries 50 ms apart, about 30 seconds. Running out of tries is not reported, which
    // is why callers compare the state of the returned status themselves.
    for (int i = 0; i < 600; ++i) {
      auto s = query_service_status(h);
      if (s) last = *s;
      if (s && s->current_state == state) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  std::filesystem::path root_;
};

TEST_F(ServicesTest, StartControlStopAndDeleteARealServiceProcess) {
  auto service = create();
  auto manager = open_sc_manager(kScManagerConnect | kScManagerCreateService).value();
  // "SVC" clashes with the existing "svc", so service names are compared without regard to case.
  auto twice = create_service(manager, "SVC", 0xF01FF, {kServiceWin32OwnProcess, 2, 1, "x", "y"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "The specified service already exists. (os error 1073)");

  ASSERT_TRUE(start_service(service, {"one"}));
  EXPECT_EQ(wait_for(service, kServiceRunning).current_state, kServiceRunning);
  auto again = start_service(service, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "An instance of the service is already running. (os error 1056)");

  ASSERT_TRUE(control_service(service, kServiceControlInterrogate));
  ASSERT_TRUE(control_service(service, kServiceControlStop));
  EXPECT_EQ(wait_for(service, kServiceStopped).current_state, kServiceStopped);
  std::ifstream controls(root_ / "controls.log");
  std::stringstream seen;
  seen << controls.rdbuf();
  // Interrogate is 4 and stop is 1, in the order they were sent.
  EXPECT_EQ(seen.str(), "4\n1\n");

  auto r = record();
  // One report for running and one for stopped. The interrogate in between adds none, since the
  // handler does not report a status.
  ASSERT_EQ(r["reports"].size(), 2u);
  EXPECT_EQ(r["reports"][0]["current_state"], kServiceRunning);
  EXPECT_EQ(r["reports"][1]["current_state"], kServiceStopped);
  EXPECT_EQ(r["start_args"], nlohmann::json::array({"one"}));
  auto stopped = control_service(service, kServiceControlStop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "The service has not been started. (os error 1062)");

  ASSERT_TRUE(delete_service(service));
  // The service can no longer be opened by name, although the handle used to delete it is still
  // held.
  auto gone = open_service(manager, "svc", kServiceQueryStatus);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "The specified service does not exist as an installed service. (os error 1060)");
}

TEST_F(ServicesTest, AShutdownOfTheComputerReachesTheHandler) {
  auto service = create();
  ASSERT_TRUE(start_service(service, {}));
  ASSERT_EQ(wait_for(service, kServiceRunning).current_state, kServiceRunning);
  ::kill(static_cast<pid_t>(record()["pid"].get<std::int64_t>()), SIGPWR);
  EXPECT_EQ(wait_for(service, kServiceStopped).current_state, kServiceStopped);
  std::ifstream controls(root_ / "controls.log");
  std::stringstream seen;
  seen << controls.rdbuf();
  // SIGPWR to the service process arrives as control 5, the shutdown control, and not as a stop.
  // The handler treats both alike, so the service still ends in an orderly way with exit code 0.
  EXPECT_EQ(seen.str(), "5\n");
  EXPECT_EQ(wait_for(service, kServiceStopped).win32_exit_code, 0u);
}

TEST_F(ServicesTest, AccessIsCheckedAgainstTheHandleAndTheToken) {
  auto service = create();
  // Opened without the right to create services, so the creation tried below is refused even
  // though the computer is elevated.
  auto manager = open_sc_manager(kScManagerConnect).value();
  auto query_only = open_service(manager, "svc", kServiceQueryStatus).value();
  EXPECT_TRUE(query_service_status(query_only));
  // All three calls are made while the list is built, before the first check. None of them may get
  // through on a handle opened for querying alone.
  for (auto denied : {start_service(query_only, {}), delete_service(query_only),
                      set_service_description(query_only, "x")}) {
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "Access is denied. (os error 5)");
  }
  EXPECT_FALSE(create_service(manager, "other", 0xF01FF, {kServiceWin32OwnProcess, 2, 1, "x", "y"}));

  // From here on the token is not elevated, but the manager handle opened earlier stays usable.
  // Through it the service can be opened for querying and not for stopping.
  std::ofstream(root_ / "computer.json") << R"({"elevated": false})";
  EXPECT_FALSE(open_sc_manager(kScManagerConnect | kScManagerCreateService));
  EXPECT_TRUE(open_service(manager, "svc", kServiceQueryStatus));
  EXPECT_FALSE(open_service(manager, "svc", kServiceStop));
}

TEST_F(ServicesTest, FailuresAreRestartedByTheFailureActions) {
  // With restart_delay_ms at 0 the test need not sit out the 10 and 30 seconds configured below,
  // while the events still name the configured delays.
  computer({{"restart_delay_ms", 0}}, "fail");
  auto service = create();
  FailureActions actions;
  actions.reset_period_s = 86400;
  actions.actions = {{FailureAction::Restart, 10000}, {FailureAction::Restart, 30000}};
  ASSERT_TRUE(set_failure_actions(service, actions));
  ASSERT_TRUE(set_failure_actions_flag(service, true));
  auto config = query_service_config(service).value();
  EXPECT_EQ(config.failure_actions, actions);
  EXPECT_TRUE(config.failure_actions_on_non_crash_failures);
  EXPECT_EQ(config.account, "LocalSystem");

  // A stop with an exit code, with the flag on: restarted after the first action's delay.
  ASSERT_TRUE(start_service(service, {}));
  // Each failing run sends two reports, running and stopped, so four reports mean that the service
  // was restarted and failed again.
  for (int i = 0; i < 600 && record()["reports"].size() < 4; ++i) {
    (void)query_service_status(service);
    std::this_thread::sleep_for(50ms);
  }
  auto r = record();
  // At least four and not exactly four, because the service keeps failing and being restarted
  // while the test reads.
  ASSERT_GE(r["reports"].size(), 4u);
  // Report 0 is the first run's start, so report 1 is its failed stop.
  EXPECT_EQ(r["reports"][1]["service_specific_exit_code"], 1);
  const auto events = r["events"].dump();
  // The searched text spans two neighbouring events, so it also proves that the start came
  // directly after the restart was planned. The second failure then takes the second action, with
  // 30000 ms.
  EXPECT_NE(events.find("\"restart after 10000 ms\",\"start\""), std::string::npos) << events;
  EXPECT_NE(events.find("restart after 30000 ms"), std::string::npos) << events;

  // Without the flag such a stop is a normal one.
  ASSERT_TRUE(set_failure_actions_flag(service, false));
  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    (void)query_service_status(service);
    auto now = record();
    // Between two runs there is no pid but a planned restart, so both must be gone before the
    // service counts as settled.
    settled = !now.contains("pid") && !now.contains("restart_at_ms");
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(settled);
  // Leaves time for an unwanted restart to show itself before the final check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(query_service_status(service)->current_state, kServiceStopped);
  EXPECT_FALSE(record().contains("pid"));
}

TEST_F(ServicesTest, AnEndedProcessReadsAsACrashAndAStaleIdIsNeverSignalled) {
  auto service = create();
  ASSERT_TRUE(start_service(service, {}));
  ASSERT_EQ(wait_for(service, kServiceRunning).current_state, kServiceRunning);
  ::kill(static_cast<pid_t>(record()["pid"].get<std::int64_t>()), SIGKILL);
  // The killed process could not report its stop, so both the stopped state and the code 1067 come
  // from the manager's side.
  auto status = wait_for(service, kServiceStopped);
  EXPECT_EQ(status.current_state, kServiceStopped);
  EXPECT_EQ(status.win32_exit_code, 1067u);

  // A record naming a live process that is not the one started: it reads as stopped and the
  // process is left alone.
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    // The child is a copy of the test program and must leave without running the remaining tests
    // or the exit handlers.
    std::_Exit(0);
  }
  {
    std::ifstream in(root_ / "services.json");
    auto doc = nlohmann::json::parse(in);
    doc["services"]["svc"]["pid"] = bystander;
    // The pid, the state and the accepted controls below all look like a running service. The
    // start mark is the part that does not belong to the bystander.
    doc["services"]["svc"]["pid_start"] = "1";
    doc["services"]["svc"]["status"]["current_state"] = kServiceRunning;
    // Bit 1 accepts a stop, so the refusal below cannot come from a control the service does not
    // take.
    doc["services"]["svc"]["status"]["controls_accepted"] = 1;
    std::ofstream(root_ / "services.json") << doc.dump();
  }
  auto stop = control_service(service, kServiceControlStop);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "The service has not been started. (os error 1062)");
  // A signal sent by mistake would need a moment to end the child, so the check waits.
  std::this_thread::sleep_for(100ms);
  int wstatus = 0;
  // With WNOHANG, 0 means that the child is still alive; its pid would mean that it had ended.
  EXPECT_EQ(::waitpid(bystander, &wstatus, WNOHANG), 0);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &wstatus, 0);
}

TEST_F(ServicesTest, TheDispatcherConnectsOnlyInAProcessTheManagerStarted) {
  // The service has to exist, so that the refusals below are about this process and not about an
  // unknown name.
  create();
  auto console = start_service_ctrl_dispatcher("svc", test_service_main);
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().message(),
            "The service process could not connect to the service controller. (os error 1063)");
  ::setenv("QUENLORE_WINAPI_SERVICE", "svc", 1);
  // The variable alone is not enough: the service was not started, so setting it by hand does not
  // let this process connect.
  EXPECT_FALSE(start_service_ctrl_dispatcher("svc", test_service_main));
  ::unsetenv("QUENLORE_WINAPI_SERVICE");
  // With no dispatcher connected in this process, registering a handler fails as well, with a code
  // of its own.
  auto handler = register_service_ctrl_handler("svc", test_handler, nullptr);
  ASSERT_FALSE(handler);
  EXPECT_TRUE(handler.error().message().ends_with("(os error 1083)")) << handler.error().message();
}

}  // namespace
