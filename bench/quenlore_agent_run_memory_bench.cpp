// Memory of the runner service under load: the built program under `run`, enrolled with the
// fake agent listener, with 1, 4 and 8 browser journeys running at once (each opens a loopback
// page, fills a field and then waits). Once every run has its page, the PSS of the whole
// process tree (agent, browser, its zygotes and renderers) is read.
// Counters: pss1_mib, pss4_mib, pss8_mib; per_run_mib, the memory each run adds from 1 to 8
// (goal <= 45 MiB, one renderer per run); renderers8, the renderers with 8 runs; the load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent_listener.h"
#include "http_server.h"
#include "process_tree.h"

namespace {

using namespace std::chrono_literals;

const char* const kPage = R"(<!doctype html><title>Sign in</title>
<h1>Sign in</h1><label>User <input id="user"></label>)";

struct Loaded {
  double pss_mib = -1;
  int renderers = 0;
};

Loaded with_runs(int runs) {
  ql_test::HttpServer site;
  site.route("/login", kPage);
  ql_test::FakeAgentListener listener;
  ql_test::TempDir dir;
  std::vector<nlohmann::json> journeys;
  for (int i = 0; i < runs; ++i)
    journeys.push_back(ql_test::served_browser_journey("run-" + std::to_string(i), site.origin() + "/login",
                                                       "app.fill({ css: \"#user\" }, \"ada\");\napp.wait(9000);\n",
                                                       "2s"));
  listener.set_config("a1", {{"abi", 1}, {"revision", 1}, {"journeys", journeys}, {"secrets", nlohmann::json::object()}});
  listener.set_next_checkin_s(1);

  // The browser as the tests start it (no GPU), so the figures compare with theirs.
  const auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string toml = "chromium = " + q(ql_test::chromium_for_tests()) + "\n";
  if (ql_test::running_as_root()) toml += "no_sandbox = true\n";
  toml += "chromium_args = [";
  for (const auto& flag : ql_test::chromium_test_flags()) toml += q(flag) + ", ";
  dir.write("agent.toml", toml + "]\n");
  ql_core::ProcessSpec spec;
  spec.program = bench_tree::agent_exe();
  spec.args = {"run",         "--config",   (dir.path() / "agent.toml").string(),
               "--server-url", listener.url(), "--ca-cert",
               listener.ca_file(), "--state-dir", (dir.path() / "state").string(),
               "--concurrency", std::to_string(runs)};
  spec.env = std::vector<std::pair<std::string, std::string>>{
      {"QUENLORE_ENROLLMENT_TOKEN", listener.options().enrollment_token},
      {"HOME", dir.path().string()},
      {"TMPDIR", dir.path().string()},
      {"QUENLORE_WINAPI_ROOT", dir.path().string()}};
  auto agent = ql_core::spawn(spec);
  if (!agent) return {};
  Loaded out;
  // Every run has loaded its page; then a moment for the fill and the renderers to settle.
  if (ql_test::FakeAgentListener::wait_for([&] { return site.count("/login") >= static_cast<std::size_t>(runs); },
                                           120s)) {
    std::this_thread::sleep_for(2s);
    out.pss_mib = bench_tree::tree_pss_mib(agent->pid());
    out.renderers = bench_tree::count_in_tree(agent->pid(), "--type=renderer");
  }
  if (out.pss_mib < 0) {  // what went wrong: the agent's last posted run says it
    std::fprintf(stderr, "check-ins %zu, results %zu, pages %zu\n", listener.checkins().size(),
                 listener.results().size(), site.count("/login"));
    if (!listener.results().empty()) std::fprintf(stderr, "%s\n", listener.results().back().record.dump().c_str());
  }
  agent->kill();
  agent->wait();
  return out;
}

void BM_RunMemoryPerConcurrentRun(benchmark::State& state) {
  const double load_before = bench_tree::load1();
  std::vector<double> pss[3], per_run;
  int renderers8 = 0;
  const int counts[3] = {1, 4, 8};
  for (auto _ : state) {
    Loaded got[3];
    for (int i = 0; i < 3; ++i) {
      got[i] = with_runs(counts[i]);
      if (got[i].pss_mib < 0) {
        state.SkipWithError("the runs did not all open their page");
        return;
      }
      pss[i].push_back(got[i].pss_mib);
    }
    per_run.push_back((got[2].pss_mib - got[0].pss_mib) / 7);
    renderers8 = got[2].renderers;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["pss1_mib"] = median(pss[0]);
  state.counters["pss4_mib"] = median(pss[1]);
  state.counters["pss8_mib"] = median(pss[2]);
  state.counters["per_run_mib"] = median(per_run);
  state.counters["renderers8"] = renderers8;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = bench_tree::load1();
}
BENCHMARK(BM_RunMemoryPerConcurrentRun)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
