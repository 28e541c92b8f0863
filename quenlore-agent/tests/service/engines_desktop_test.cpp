// The desktop engine on the simulated computer: the real worker started in the configured
// account's session or as a child, the refusals before any start, the status after each
// start, a dead or stuck worker replaced (a stuck one ended with its run), and the apps a
// runner allows.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "processes.h"
#include "ql_core/runtime.h"
#include "ql_desktop/client.h"
#include "ql_winapi/sim_testing.h"
#include "quenlore_agent/service/engines.h"
#include "quenlore_agent/service/execution.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Started = ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>;

// Each test gets its own directory, which the simulated computer reads through an environment
// variable. The variable belongs to the whole process, so these tests cannot run side by side in
// one process.
class DesktopEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 4}));
    char tmpl[] = "/tmp/ql-desktop-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUENLORE_WINAPI_ROOT", root_.c_str(), 1);
    // A default for tests that don't care; a test that needs another desktop writes the same file
    // again, which replaces it whole.
    write("desktop.json", R"({"user": "ann"})");
  }
  void TearDown() override {
    // The runtime goes first, so that its tasks are over before the variable and the directory
    // they depend on disappear.
    runtime_.reset();
    ::unsetenv("QUENLORE_WINAPI_ROOT");
    fs::remove_all(root_);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
  }
  // The default list allows every app. The program is the real agent binary unless a test points
  // it at a scripted worker before the first start.
  std::shared_ptr<Engines> engines(DesktopMode mode, std::vector<std::string> apps = {"*"}) {
    auto e = Engines::create(runtime_->executor(), {}, 1, std::move(mode), std::move(apps));
    e->desktop_program = QL_AGENT_EXE;
    return e;
  }
  // Returns at once with a future, so a test can have several starts going before it waits for
  // one.
  std::future<Started> start(std::shared_ptr<Engines> e) {
    return asio::co_spawn(runtime_->io(), start_desktop_engine(std::move(e)), asio::use_future);
  }
  // A worker that greets with `hello` (a JSON object) and then never answers.
  fs::path scripted_worker(const std::string& hello) {
    const auto path = root_ / "worker.sh";
    std::ofstream out(path);
    // The script logs its arguments by appending, one line for each start, reads one request, and
    // answers it as id 1. The final cat keeps swallowing input, so the process stays alive without
    // answering until its input is closed.
    out << "#!/bin/sh\necho \"args: $*\" >> '" << (root_ / "args.txt").string() << "'\n"
        << "read line\nprintf '%s\\n' '{\"id\":1,\"ok\":" << hello << "}'\ncat >/dev/null\n";
    // Closed before anyone runs it: the text must be on disk, and Linux refuses to execute a file
    // that is still open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A file that does not exist reads as an empty string, so a worker that was never started shows
  // up as a failed comparison.
  std::string read(const std::string& name) {
    std::ifstream in(root_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<ql_core::Runtime> runtime_;
  fs::path root_;
};

// A greeting that is accepted as it stands. Tests that need a bad one parse it and change a single
// field.
const std::string kHello =
    R"({"protocol":1,"version":"t","session":1,"user":"PC\\ann","interactive":true,"screen":{"x":0,"y":0,"width":1,"height":1}})";

TEST_F(DesktopEngineTest, SessionModeRefusesBeforeStartingAndRecordsTheStatus) {
  write("sessions.json", R"({"sessions": [
    {"id": 2, "user": "bob", "domain": "PC", "state": "disconnected"},
    {"id": 3, "user": "carol", "state": "idle"},
    {"id": 4, "user": "dave", "state": "active", "token_error": 1314}
  ]})");
  struct Case {
    std::string account;
    std::string error;
  };
  // One case for each refusal: alice has no session at all, bob's is disconnected, carol's idle
  // state is reported as Other, and dave's is active but gives no user token.
  const Case cases[] = {
      {"alice", "alice is not logged on; desktop journeys need its session (autologon)"},
      {"bob", "the session of bob is not active (Disconnected)"},
      {"carol", "the session of carol is not active (Other)"},
      {"dave", "desktop worker: starting the worker in session 4: "},
  };
  for (const auto& c : cases) {
    // New engines for each case, so the status checked below can only come from this start and not
    // from the one before.
    auto e = engines(DesktopMode{DesktopMode::Session{c.account}});
    auto got = start(e).get();
    ASSERT_FALSE(got) << c.account;
    // Only the beginning is compared, because the expected text for dave stops before the reason
    // that follows it.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    const auto status = desktop_status(*e);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.message, got.error().message());
    // A refused start leaves the engine enabled but unavailable; only the disabled mode further
    // down reports it as not enabled.
    EXPECT_TRUE(status.enabled);
  }
  // Checked once after all four cases: every token opened on the way to a refusal has been closed
  // again, also on dave's failing path.
  EXPECT_EQ(ql_winapi::sim_testing::open_user_tokens(), 0);
  EXPECT_TRUE(ql_winapi::sim_testing::spawned_as_user().empty());

  auto off = engines(DesktopMode{DesktopMode::Disabled{"desktop_user is not set in agent.toml"}});
  auto refused = start(off).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "desktop_user is not set in agent.toml");
  EXPECT_FALSE(desktop_status(*off).enabled);
}

TEST_F(DesktopEngineTest, ALockedSessionStillGetsItsWorker) {
  write("sessions.json", R"({"sessions": [{"id": 7, "user": "ann", "domain": "PC", "state": "active", "locked": true}]})");
  write("desktop.json", R"({"user": "ann", "input_desktop": "Winlogon"})");
  auto e = engines(DesktopMode{DesktopMode::Session{"ann"}});
  auto got = start(e).get();
  // Getting a worker and being available are separate things here: the start succeeds, while the
  // status says that the desktop cannot be used at the moment.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->worker_hello().session, 7u);
  const auto status = desktop_status(*e);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.message, "the session is locked or shows the secure desktop");
  EXPECT_EQ(status.user, "PC\\ann");
  EXPECT_EQ(status.session, 7u);
  const auto spawned = ql_winapi::sim_testing::spawned_as_user();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["desktop"], "winsta0\\default");
  EXPECT_THAT(spawned[0]["command_line"].get<std::string>(), ::testing::EndsWith(" desktop-worker"));
  // The user's token is needed only to start the process; it is closed again although the worker
  // keeps running.
  EXPECT_EQ(ql_winapi::sim_testing::open_user_tokens(), 0);
}

TEST_F(DesktopEngineTest, OneWorkerForCallersAtOnceAndANewOneAfterItDied) {
  auto e = engines(DesktopMode{DesktopMode::Local{false}});
  // Both starts are under way before the first get, so the second caller meets a start in progress
  // or one just finished, and must share its worker either way.
  auto a = start(e);
  auto b = start(e);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(desktop_status(*e).available);

  // Killed between two runs: the next start finds it dead and starts another.
  const auto workers = ql_test::children_running(::getpid(), "desktop-worker");
  // Counts real child processes, which would also reveal a second worker that was started and then
  // thrown away.
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  // Waits at most 500 times 10 ms, about five seconds, for the client to notice the death; without
  // it the next start might still take the worker for a live one.
  for (int i = 0; i < 500 && (*first)->is_alive(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE((*first)->is_alive());
  auto again = start(e).get();
  ASSERT_TRUE(again) << again.error().message();
  // `first` still owns the old client, so a new client cannot have the same address by chance.
  EXPECT_NE(*again, *first);
  EXPECT_TRUE((*again)->is_alive());
}

TEST_F(DesktopEngineTest, AWorkerThatStillOwesAnAnswerIsReplaced) {
  auto e = engines(DesktopMode{DesktopMode::Local{true}});
  e->desktop_program = scripted_worker(kHello);
  auto stuck = start(e).get();
  ASSERT_TRUE(stuck) << stuck.error().message();
  // A run gives up on an action that never returns.
  auto gave_up = asio::co_spawn(
      runtime_->io(),
      [](std::shared_ptr<ql_desktop::DesktopClient> c) -> asio::awaitable<bool> {
        // The timeout ends the wait, not the work: the worker still owes an answer, which is what
        // makes the client unfit for reuse. The client comes in as a parameter rather than a
        // capture, because the lambda object is gone before the coroutine finishes.
        co_return (co_await ql_core::with_timeout(c->request(ql_desktop::Op{ql_desktop::Op::Windows{}}), 200ms))
            .has_value();
      }(*stuck),
      asio::use_future);
  EXPECT_FALSE(gave_up.get());
  auto next = start(e).get();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *stuck);
  // Paired local workers are told so.
  EXPECT_EQ(read("args.txt"), "args: desktop-worker --paired\nargs: desktop-worker --paired\n");
}

TEST_F(DesktopEngineTest, AWorkerAServiceRunLeftOwingAnAnswerEndsWithThatRun) {
  // Notes (a text box and two more controls); reading the screen takes the worker 30 s.
  write("desktop.json", R"({"user": "ann", "ocr": {"hangs": true},
    "files": [{"path": "C:\\Apps\\notes.exe", "description": "Notes"}],
    "shortcuts": [{"path": "Notes.lnk", "target": "C:\\Apps\\notes.exe"}],
    "programs": [{"path": "C:\\Apps\\notes.exe", "windows": [{"title": "Notes",
      "bounds": {"x": 0, "y": 0, "width": 320, "height": 200},
      "elements": [{"role": "edit", "name": "Note", "automation_id": "note", "value": "",
                    "bounds": {"x": 10, "y": 10, "width": 200, "height": 24}},
                   {"role": "button", "name": "Save", "bounds": {"x": 10, "y": 50, "width": 80, "height": 24}},
                   {"role": "text", "name": "Ready", "bounds": {"x": 10, "y": 90, "width": 80, "height": 24}}]}]}]})");
  // The allowed list names just this one app, so the journey also has to pass the check of the
  // runner's apps.
  auto e = engines(DesktopMode{DesktopMode::Local{false}}, {"Notes"});
  auto shared = std::make_shared<ServiceShared>("instance", e, 1);
  // Runs one journey to its end and returns its record. The get blocks until the scheduled run is
  // over, so the newest record in the queue is this run's; it is copied out while the lock is
  // still held.
  auto run = [&](std::string script, std::int64_t timeout) {
    auto journey = quenlore_agent::testing::desktop_journey("notes", "Notes");
    journey.script = std::move(script);
    journey.timeout = ql_core::Duration{static_cast<std::uint64_t>(timeout), 0};
    auto flag = running_flag(*shared, journey.name);
    // Raised before the task is spawned, since the run is handed a flag that already marks its
    // journey as going on.
    flag->store(true);
    asio::co_spawn(runtime_->io(), run_scheduled(std::chrono::minutes(5), shared, journey, flag), asio::use_future).get();
    std::lock_guard lock(shared->result_queue.mutex);
    return shared->result_queue.contents.records.back();
  };
  const auto workers = [] { return ql_test::children_running(::getpid(), "desktop-worker").size(); };
  // The process takes a moment to disappear after its run has ended, so the count is polled
  // instead of read once.
  const auto no_worker_soon = [&] { return quenlore_agent::testing::eventually([&] { return workers() == 0; }); };

  // The action never returns within the run: the run ends by its deadline (and close's limit)...
  const auto stuck = run("app.find({ ocr: \"Saved\" });\n", 2);
  EXPECT_EQ(stuck.message, "timeout: the run did not finish within 2s");
  // ...and its worker, still busy for most of its 30 s, is ended with it.
  EXPECT_TRUE(no_worker_soon());

  // The next run gets a fresh worker and passes.
  const auto passed = run("app.fill({ automationId: \"note\" }, \"milk\");\n", 30);
  EXPECT_EQ(passed.result, ql_core::RunResult::Passed) << passed.message.value_or("");
  // After a run that passes, the worker is kept for the next one, unlike the stuck worker above.
  EXPECT_EQ(workers(), 1u);
  // Both the shared state and this test hold the engines. The worker ends only when the last of
  // these references is gone.
  shared.reset();
  e.reset();
  EXPECT_TRUE(no_worker_soon());
}

TEST_F(DesktopEngineTest, WorkersThatFailTheGreetingAreRefused) {
  auto e = engines(DesktopMode{DesktopMode::Local{false}});
  auto hello = nlohmann::json::parse(kHello);
  // The worker itself starts and answers correctly; only the protocol number differs, so the
  // refusal must come from checking the greeting.
  hello["protocol"] = 2;
  e->desktop_program = scripted_worker(hello.dump());
  auto got = start(e).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "desktop worker: the worker speaks protocol 2, this binary 1");
  EXPECT_EQ(desktop_status(*e).message, got.error().message());
  // An unpaired local worker gets no --paired flag, and the single line shows that the refused
  // start was not tried a second time.
  EXPECT_EQ(read("args.txt"), "args: desktop-worker\n");

  // The same engines are used again: the earlier failure does not stop a new attempt, and the
  // message now comes from the system's failure to start the program.
  e->desktop_program = root_ / "missing";
  got = start(e).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "desktop worker: starting " + (root_ / "missing").string() + ": No such file or directory");
}

TEST(DesktopApps, KeysAndTheAllowedList) {
  struct Key {
    const char* name;
    const char* key;
  };
  // Keys are lower-case, also beyond ASCII; each run of other characters becomes one hyphen, and
  // none stay at the ends. "--Über  Tool--" gives "über-tool", and " * " has nothing left and
  // gives an empty key.
  const Key keys[] = {{"Notepad++", "notepad"},     {"My App.exe", "my-app-exe"}, {" * ", ""},
                      {"--Über  Tool--", "über-tool"}, {"Σ-Ω 2", "σ-ω-2"}};
  for (const auto& k : keys) EXPECT_EQ(app_key(k.name), k.key) << k.name;

  // Never run: the engines need an executor to be created, but the check of an app is a plain call
  // that starts no task.
  asio::io_context io;
  struct Case {
    std::vector<std::string> apps;
    const char* app;
    bool allowed;
  };
  // The wildcard must be exactly "*". With spaces around it, it is an ordinary entry with an empty
  // key, so it refuses notepad yet matches "!!", whose key is empty too. Whole keys are compared,
  // so calc does not cover calculator, and an empty list allows nothing.
  const Case cases[] = {
      {{"Notepad"}, "notepad", true},     {{"Notepad"}, "NOTEPAD", true}, {{"My App"}, "my-app", true},
      {{"x", "*"}, "anything", true},     {{}, "notepad", false},         {{" * "}, "notepad", false},
      {{" * "}, "!!", true},              {{"Über"}, "ÜBER", true},       {{"calc"}, "calculator", false},
  };
  for (const auto& c : cases) {
    auto e = Engines::create(io.get_executor(), {}, 1, DesktopMode{DesktopMode::Local{false}}, c.apps);
    auto r = check_desktop_app_allowed(*e, c.app);
    EXPECT_EQ(r.has_value(), c.allowed) << c.app;
    if (!r) {
      EXPECT_EQ(r.error().message(), std::string("desktop_apps of this runner does not list ") + c.app);
    }
  }
}

}  // namespace
