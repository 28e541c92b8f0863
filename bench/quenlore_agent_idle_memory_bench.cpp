// Resident memory of the idle runner: the built program under `run`, enrolled with the fake
// agent listener and holding a configuration of 100 journeys (one scheduler each), between
// runs. The browser is not counted: the configured one does not exist, so none is started.
// Reported as the counter rss_mib (median over the repetitions; the goal is under 15 MB), with
// its two parts: anon_mib, the process's own memory, and file_mib, the touched pages of the
// program and its libraries.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "agent_listener.h"
#include "http_server.h"
#include "ql_core/process.h"
#include "process_tree.h"

namespace {

using namespace std::chrono_literals;

// The number of a "Name:  1234 kB" line of the process's status; -1 when absent.
double status_value(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stod(line.substr(name.size() + 1));
  return -1;
}

double status_mib(pid_t pid, std::string_view name) { return status_value(pid, name) / 1024.0; }

void BM_IdleRunnerWith100Journeys(benchmark::State& state) {
  for (auto _ : state) {
    ql_test::FakeAgentListener listener;
    ql_test::TempDir dir;
    std::vector<nlohmann::json> journeys;
    for (int i = 0; i < 100; ++i)
      journeys.push_back(ql_test::served_browser_journey("journey-" + std::to_string(i), "https://shop.test/",
                                                         "app.step(\"open\");\n", "24h"));
    listener.set_config("a1", {{"abi", 1}, {"revision", 1}, {"journeys", journeys}});
    listener.set_next_checkin_s(1);

    ql_core::ProcessSpec spec;
    spec.program = bench_tree::agent_exe();
    spec.args = {"run",       "--server-url", listener.url(), "--ca-cert", listener.ca_file(),
                 "--state-dir", (dir.path() / "state").string(), "--chromium", (dir.path() / "no-browser").string()};
    spec.env = std::vector<std::pair<std::string, std::string>>{
        {"QUENLORE_ENROLLMENT_TOKEN", listener.options().enrollment_token},
        {"TMPDIR", dir.path().string()},
        {"QUENLORE_WINAPI_ROOT", dir.path().string()}};
    auto agent = ql_core::spawn(spec);
    if (!agent) {
      state.SkipWithError(("starting the agent: " + agent.error().message()).c_str());
      return;
    }
    const bool applied = ql_test::FakeAgentListener::wait_for(
        [&] {
          auto checkins = listener.checkins();
          return checkins.size() >= 3 && checkins.back()["applied_artifact"] == "a1";
        },
        60s);
    if (!applied) {
      state.SkipWithError("the agent did not apply the configuration");
      return;
    }
    std::this_thread::sleep_for(3s);  // idle between check-ins
    // All resident pages, and apart: the process's own memory (heap, stacks) and the pages of
    // its program and libraries (shared with other processes using the same libraries).
    state.counters["rss_mib"] = status_mib(agent->pid(), "VmRSS");
    state.counters["anon_mib"] = status_mib(agent->pid(), "RssAnon");
    state.counters["file_mib"] = status_mib(agent->pid(), "RssFile");
    state.counters["threads"] = status_value(agent->pid(), "Threads");
    agent->kill();
    agent->wait();
  }
}
BENCHMARK(BM_IdleRunnerWith100Journeys)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
