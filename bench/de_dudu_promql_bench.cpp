// PromQL expressions checked per second: the rendered form of an alert rule, and a 256 KiB
// expression (bytes per second; the time grows with the size, not faster).
#include <benchmark/benchmark.h>

#include <string>

#include "de_dudu/promql.h"

namespace {

// The rendered worked example: an expression without references, grouped by host and a use tag.
const std::string kWorkedExample =
    "(rate(http_requests_total[5m]) > 0.1)\n"
    "* on (host, U) group_left ()\n"
    "max by (host, U) (max_over_time(quenlore_use_applied{template=\"t\",template_version=\"v\"}[5m]))";

// With a parameter reference and a regular expression matcher.
const std::string kRule =
    "(rate(http_requests_total{code=~\"5..\"}[5m]) > on (host, region) group_left () max by (host, region) "
    "(max_over_time(quenlore_use_max_rate{template=\"t\",template_version=\"v\"}[5m])))\n"
    "* on (host, region) group_left ()\n"
    "max by (host, region) (max_over_time(quenlore_use_applied{template=\"t\",template_version=\"v\"}[5m]))";

std::string large_expression(std::size_t bytes) {
  std::string text = "sum by (job) (rate(x{job=\"a\"}[5m]))";
  while (text.size() < bytes) text += " + sum by (job) (rate(x{job=\"a\"}[5m]))";
  return text;
}

void check(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto result = de_dudu::check_promql(text);
    if (result) {
      state.SkipWithError(result->c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PromqlWorkedExample(benchmark::State& state) { check(state, kWorkedExample); }
void BM_PromqlRule(benchmark::State& state) { check(state, kRule); }
void BM_PromqlLarge(benchmark::State& state) {
  const std::string text = large_expression(static_cast<std::size_t>(state.range(0)));
  check(state, text);
}

BENCHMARK(BM_PromqlWorkedExample)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PromqlRule)->Repetitions(5)->ReportAggregatesOnly(true);
// 64 KiB and 1 MiB beside 256 KiB show the time growing with the size.
BENCHMARK(BM_PromqlLarge)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
