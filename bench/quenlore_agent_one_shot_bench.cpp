// The one-shot login journey, whole process, beside the peer a user would otherwise script:
// `journey run` of a file (launch, open, fill, fill, click, wait, screenshot, close) and the
// same steps by a playwright-core script (bench/peer/login.mjs) on the same Chromium, run in
// turn on the same loopback page. The peer is installed by bench/peer/setup.sh.
// Counters: agent_s and peer_s (median wall time from spawn to exit), ratio (agent / peer,
// goal <= 0.70), agent_peak_mib and peer_peak_mib (median peak PSS of the whole process tree,
// from separate sampled rounds, goal agent <= peer), and the machine's load before and after.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_bench_support.h"
#include "http_server.h"
#include "process_tree.h"

namespace {

namespace fs = std::filesystem;

using bench_support::kLoginPage;
using bench_support::kLoginScript;

void BM_OneShotLoginVersusPeer(benchmark::State& state) {
  const auto script = bench_support::peer_script("login.mjs");
  if (!script) {
    state.SkipWithError("the peer is not installed: run bench/peer/setup.sh");
    return;
  }

  ql_test::HttpServer server;
  server.route("/login", kLoginPage);
  server.forget_requests();
  ql_test::TempDir dir;
  const std::string url = server.origin() + "/login";
  const fs::path file = dir.path() / "login.toml";
  std::ofstream(file) << "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"login\"\n"
                         "owner = \"bench\"\n[spec]\ninterval = \"5m\"\ntimeout = \"30s\"\n"
                         "selector.matchLabels = { os = \"linux\" }\nscript = '''\n"
                      << kLoginScript << "'''\n[spec.browser]\nstartUrl = \"" << url << "\"\n";

  const std::string chromium = ql_test::chromium_for_tests();
  ql_core::ProcessSpec agent;
  agent.program = bench_tree::agent_exe();
  agent.args = {"journey", "run", file.string(), "--chromium", chromium};
  if (ql_test::running_as_root()) agent.args.push_back("--no-sandbox");
  agent.cwd = dir.path();
  ql_core::ProcessSpec peer;
  peer.program = "/usr/bin/node";
  peer.args = {script->string(), chromium, url};
  peer.cwd = dir.path();

  const double load_before = bench_tree::load1();
  std::vector<double> agent_s, peer_s, agent_peak, peer_peak;
  bool agent_first = true;
  for (auto _ : state) {
    // Paired and in turn, the order swapped each round so neither always runs on a warmer cache.
    for (int sampled = 0; sampled < 2; ++sampled) {
      for (int k = 0; k < 2; ++k) {
        const bool is_agent = (k == 0) == agent_first;
        const auto o = bench_tree::run(is_agent ? agent : peer, sampled == 1);
        if (o.status != 0) {
          state.SkipWithError(is_agent ? "journey run failed" : "the peer script failed");
          return;
        }
        (sampled ? (is_agent ? agent_peak : peer_peak) : (is_agent ? agent_s : peer_s))
            .push_back(sampled ? o.peak_mib : o.seconds);
      }
    }
    agent_first = !agent_first;
  }
  const double a = bench_support::median(agent_s), p = bench_support::median(peer_s);
  state.counters["agent_s"] = a;
  state.counters["peer_s"] = p;
  state.counters["ratio"] = p > 0 ? a / p : 0;
  state.counters["agent_peak_mib"] = bench_support::median(agent_peak);
  state.counters["peer_peak_mib"] = bench_support::median(peer_peak);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = bench_tree::load1();
}
BENCHMARK(BM_OneShotLoginVersusPeer)->Iterations(11)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
