// find in a window of 5,000 elements on the simulated desktop: by name (a match among the
// first 2,000) and by role with automation id (the last element). Goal: median under 5 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "ql_winapi/sim_testing.h"
#include "win/app.h"
#include "win/uia.h"

namespace {

using nlohmann::json;
namespace sim = ql_winapi::sim_testing;

// Times find_elements on a simulated window of 5,000 elements. An Opened sets up the desktop,
// starts the app and holds the worker state; run() builds one before its loop, so only the window
// lookup and the search are timed. env is built from clock and apps, so both are declared ahead of
// it.
struct Opened {
  sim::VirtualClock clock;
  ql_desktop::AppCache apps;
  ql_desktop::WorkerEnv env{clock, apps, [](std::string_view) {}};
  ql_desktop::WorkerState state;

  Opened() {
    json elements = json::array();
    for (int i = 0; i < 5000; ++i)
      elements.push_back({{"role", i % 3 ? "listitem" : "button"},
                          {"name", "item " + std::to_string(i)},
                          {"automation_id", "id" + std::to_string(i)},
                          {"bounds", {{"x", 10}, {"y", 10 + i}, {"width", 100}, {"height", 1}}}});
    sim::use_clock(&clock);
    sim::load_desktop({{"files", {{{"path", "C:\\Apps\\big.exe"}, {"description", "Big"}}}},
                       {"shortcuts", {{{"path", "Big.lnk"}, {"target", "C:\\Apps\\big.exe"}}}},
                       {"programs", {{{"path", "C:\\Apps\\big.exe"},
                                      {"windows", {{{"title", "Big"}, {"elements", elements}}}}}}}});
    state.uia.automation = *ql_winapi::create_automation();
    auto entry = ql_desktop::resolve_app(env, "Big");
    if (!entry || !ql_desktop::start_app(env, state, *entry)) std::abort();
  }
  // The app is closed while its desktop and clock are still in place; the simulator then lets go
  // of the clock before the member is destroyed.
  ~Opened() {
    ql_desktop::close_app(env, state);
    sim::load_desktop(json::object());
    sim::use_clock(nullptr);
  }
};

void run(benchmark::State& bench, const ql_desktop::Query& q) {
  Opened opened;
  for (auto _ : bench) {
    auto found = ql_desktop::find_elements(opened.state.uia, ql_desktop::app_windows(opened.state, q.window), q);
    if (!found || !*found) bench.SkipWithError("nothing found");
    benchmark::DoNotOptimize(found);
  }
}

void FindByName(benchmark::State& bench) {
  ql_desktop::Query q;
  // Element 1500 is a button (1500 % 3 is 0), and no other element's name contains this text.
  q.name = "item 1500";
  run(bench, q);
}
BENCHMARK(FindByName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void FindByRoleAndAutomationId(benchmark::State& bench) {
  ql_desktop::Query q;
  // Element 4999 was loaded as a listitem (4999 % 3 is 1), so a hit relies on the search taking
  // option for that role.
  q.role = "option";
  q.automation_id = "id4999";
  run(bench, q);
}
BENCHMARK(FindByRoleAndAutomationId)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
