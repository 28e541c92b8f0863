// The service manager's real calls: this test program is also the service it installs.
#include "ql_winapi/services.h"

#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ql_winapi/os_error.h"
#include "ql_winapi/process.h"

#include "under_wine.h"

namespace ql_winapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Plays two roles in one executable: normally it runs the tests, and when the service manager
// starts it with `--service` it becomes the service under test. The switch happens during static
// initialisation, which sets the record path and the stop event, hands control to the dispatcher
// and exits before any test runs. The two processes talk only through the manager's status and
// controls and through a record file of the start arguments. The tests poll the reported state
// before relying on it, since starting and stopping finish later than the calls that ask for them.
std::string utf8(const wchar_t* w) {
  // The length -1 makes the count include the terminating zero: "é" gives 3, so the string is
  // sized 2. A failed conversion gives 0 and an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

fs::path self() {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  // The returned length leaves out the terminator, so the path is built from exactly that many
  // characters; on failure it is empty.
  return fs::path(std::wstring(buffer, n));
}

// The service: `--service NAME FILE`. Its main writes its start arguments to FILE, reports
// RUNNING and waits for the stop control; the handler answers interrogation and refuses
// controls it does not know.
std::string g_record;
// Created before the dispatcher starts, because the control handler and the service's main both
// use it, on different threads.
HANDLE g_stop = nullptr;

// The stop control only sets the event and returns at once. Reporting STOPPED is left to
// service_main, which wakes from its wait.
std::uint32_t on_control(std::uint32_t control, std::uint32_t, void*, void*) {
  if (control == kServiceControlStop) {
    ::SetEvent(g_stop);
    return 0;
  }
  if (control == kServiceControlInterrogate) return 0;
  return win32::kCallNotImplemented;
}

// The manager puts the service's name first among the arguments, which is why args[0] is what gets
// registered. Registration comes first because reporting any status needs the handle it returns.
void service_main(std::vector<std::string> args) {
  auto handle = register_service_ctrl_handler(args.empty() ? "" : args[0], on_control, nullptr);
  if (!handle) return;
  // The record is whole before RUNNING, which the test waits for.
  {
    // Leaving the inner scope closes the stream and so flushes it. Binary mode keeps each line end
    // a single byte, as the test compares it.
    std::ofstream out(fs::path(g_record), std::ios::binary);
    for (const auto& a : args) out << a << '\n';
  }
  ServiceStatus status;
  status.current_state = kServiceRunning;
  status.controls_accepted = kServiceAcceptStop;
  (void)set_service_status(*handle, status);
  ::WaitForSingleObject(g_stop, INFINITE);
  status.current_state = kServiceStopped;
  // A service that has stopped takes no more controls, so the reused status has its accepted stop
  // cleared.
  status.controls_accepted = 0;
  status.win32_exit_code = 0;
  (void)set_service_status(*handle, status);
}

// Runs before main, so the test framework never sees the service's arguments. It has to stay below
// g_record: variables of one file are initialised in order, and a value assigned earlier could be
// lost. In an ordinary run it just yields false.
const bool kService = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  // Four words: the program, `--service`, the name and the record file.
  if (argc != 4 || std::wstring_view(argv[1]) != L"--service") return false;
  g_record = utf8(argv[3]);
  // Manual reset and initially unset: a stop arriving before service_main waits stays recorded.
  g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Blocks until the service has stopped. The process then ends here with 0, or with 3 if the
  // dispatcher could not connect.
  const auto done = start_service_ctrl_dispatcher(utf8(argv[2]), service_main);
  ::ExitProcess(done ? 0 : 3);
}();

// Waits for the state the service reports; the manager's status is the event here.
ql_core::Result<ServiceStatus> wait_for_state(const ServiceHandle& service, std::uint32_t state) {
  // Up to 300 polls 50 ms apart, about 15 seconds. A failed query returns at once; on timeout the
  // caller gets the latest status whatever it is, so it must check the state itself.
  for (int i = 0; i < 300; ++i) {
    auto status = query_service_status(service);
    if (!status || status->current_state == state) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return query_service_status(service);
}

// One generated name ties together the service, its display name and its record file. The same
// cleanup runs before and after each test, so it has to work when nothing exists.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ids come back from run to run under Wine: the clock keeps names apart.
    name = "ql-winapi-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
    record = fs::temp_directory_path() / (name + ".args");
    remove();  // one an earlier run left behind
  }
  void TearDown() override { remove(); }
  // Stops, waits, then deletes, because a service whose process still runs is only marked for
  // deletion. Results are dropped: the service may already be stopped. Removing an absent record
  // file is no error.
  void remove() {
    if (auto manager = open_sc_manager(kScManagerConnect)) {
      if (auto service = open_service(*manager, name, kServiceStop | kServiceQueryStatus | kDelete)) {
        (void)control_service(*service, kServiceControlStop);
        (void)wait_for_state(*service, kServiceStopped);
        (void)delete_service(*service);
      }
    }
    fs::remove(record);
  }
  ServiceSettings settings() const {
    ServiceSettings s;
    // Builds the command line that kService recognises; the paths may hold spaces, so the
    // arguments go through command_line rather than being joined by hand.
    s.binary_path = command_line(self().string(), {"--service", name, record.string()});
    s.display_name = name + " display";
    return s;
  }
  std::string name;
  fs::path record;
};

constexpr std::uint32_t kAll = kServiceQueryConfig | kServiceChangeConfig | kServiceQueryStatus | kServiceStart |
                               kServiceStop | kServiceInterrogate | kDelete;

TEST_F(ServicesTest, CreatedServiceRunsReportsRunningStopsOnControlAndIsDeleted) {
  auto manager = open_sc_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(manager) << manager.error().message();
  // Error 1060 means no such service: the name is free before the test creates it.
  auto missing = open_service(*manager, name, kServiceQueryStatus);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("(os error 1060)"));

  auto service = create_service(*manager, name, kAll, settings());
  ASSERT_TRUE(service) << service.error().message();

  auto stopped = query_service_status(*service);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->current_state, kServiceStopped);
  // Error 1062: a service that is not running cannot take a stop control.
  auto not_active = control_service(*service, kServiceControlStop);
  ASSERT_FALSE(not_active);
  EXPECT_THAT(not_active.error().message(), HasSubstr("(os error 1062)"));

  {
    auto done = start_service(*service, {"alpha", "two words"});
    ASSERT_TRUE(done) << done.error().message();
  }
  // A successful start only means that the process was launched; RUNNING comes later, from
  // service_main.
  auto running = wait_for_state(*service, kServiceRunning);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->current_state, kServiceRunning);
  EXPECT_EQ(running->controls_accepted, kServiceAcceptStop);
  auto again = start_service(*service, {});
  ASSERT_FALSE(again);
  // Error 1056: an instance is already running.
  EXPECT_THAT(again.error().message(), HasSubstr("(os error 1056)"));
  std::stringstream args;
  args << std::ifstream(record).rdbuf();
  // Three lines although two arguments were passed, as the manager adds the name in front. "two
  // words" stays one argument.
  EXPECT_EQ(args.str(), name + "\nalpha\ntwo words\n");

  auto interrogated = control_service(*service, kServiceControlInterrogate);
  ASSERT_TRUE(interrogated) << interrogated.error().message();
  EXPECT_EQ(interrogated->current_state, kServiceRunning);

  {
    auto done = control_service(*service, kServiceControlStop);
    ASSERT_TRUE(done) << done.error().message();
  }
  auto ended = wait_for_state(*service, kServiceStopped);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->current_state, kServiceStopped);

  {
    auto done = delete_service(*service);
    ASSERT_TRUE(done) << done.error().message();
  }
  // The service goes with the last handle to it and the end of its process, which follows
  // its STOPPED report: the manager is asked until then.
  *service = ServiceHandle{};
  auto gone = open_service(*manager, name, kServiceQueryStatus);
  // Up to 200 tries 50 ms apart, about 10 seconds.
  for (int i = 0; i < 200 && gone; ++i) {
    *gone = ServiceHandle{};  // an open handle would keep it
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = open_service(*manager, name, kServiceQueryStatus);
  }
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("(os error 1060)"));
}

TEST_F(ServicesTest, ConfigurationReadsBackAsSet) {
  auto manager = open_sc_manager(kScManagerConnect | kScManagerCreateService);
  ASSERT_TRUE(manager) << manager.error().message();
  auto service = create_service(*manager, name, kAll, settings());
  ASSERT_TRUE(service) << service.error().message();

  // Starts from the same settings, so only the fields changed below differ from those the service
  // was created with.
  auto changed = settings();
  // Never automatic: a service left behind by a broken run would start with the next manager.
  changed.error_control = 0;  // SERVICE_ERROR_IGNORE
  changed.display_name = name + " changed \xc3\xa9";
  {
    auto done = change_service_config(*service, changed);
    ASSERT_TRUE(done) << done.error().message();
  }
  {
    auto done = set_service_description(*service, "Runs the tests \xe2\x9c\x93");
    ASSERT_TRUE(done) << done.error().message();
  }
  const FailureActions actions{86400, std::nullopt, std::nullopt,
                               {{FailureAction::Restart, 5000}, {FailureAction::Restart, 10000}, {FailureAction::None, 0}}};
  auto set = set_failure_actions(*service, actions);
  ASSERT_TRUE(set) << set.error().message();
  auto flag = set_failure_actions_flag(*service, true);
  ASSERT_TRUE(flag) << flag.error().message();

  auto view = query_service_config(*service);
  ASSERT_TRUE(view) << view.error().message();
  // Compares the settings as a whole, and the non-ASCII display name checks the conversion both
  // ways.
  EXPECT_EQ(view->settings, changed);
  EXPECT_EQ(view->description, "Runs the tests \xe2\x9c\x93");
  // Wine's manager keeps neither failure actions nor their flag.
  if (!ql_test::under_wine()) {
    EXPECT_EQ(view->failure_actions, actions);
    EXPECT_TRUE(view->failure_actions_on_non_crash_failures);
  }
  // The settings name no account, and the manager then runs the service as LocalSystem.
  EXPECT_THAT(view->account, HasSubstr("LocalSystem"));

  auto twice = create_service(*manager, name, kAll, settings());
  ASSERT_FALSE(twice);
  // Error 1073: the name is taken, and the second creation neither replaces the service nor opens
  // it.
  EXPECT_THAT(twice.error().message(), HasSubstr("(os error 1073)"));
}

TEST(ServiceDispatcherTest, OutsideAServiceProcessTheDispatcherDoesNotConnect) {
  // Only a process started by the manager can connect. Error 1063 comes back instead of a blocked
  // call, and the empty main is not run.
  auto done = start_service_ctrl_dispatcher("ql-winapi-not-started", [](std::vector<std::string>) {});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("(os error 1063)"));
}

}  // namespace
}  // namespace ql_winapi
