// What the host gate costs. The same work on two browsers launched side by side in one sitting:
// one as the agent launches it (every context behind its own gate) and one without gates (the
// request interception alone guards), in turn, the order swapped each round.
// - BM_GateLoginJourney: the login journey of the one-shot benchmark, a whole run_journey on an
//   open browser (open a page, load, fill, fill, click, wait, screenshot, close).
// - BM_GateSamplePageLoad: a new page loads the sample site (samples/site) and is closed.
// - BM_GateManyHostsPageLoad: a new page loads 120 images from 6 hosts and opens 30 WebSockets
//   (more connections than the browser opens through one proxy at once) and is closed.
// Counters: gated_ms and ungated_ms (medians), ratio (gated / ungated, goal <= 1.05), for page
// loads also the opening's part of them (gated_open_ms, ungated_open_ms), gate_peak (the most connections the gate held at once), the machine's load before and after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser_bench_support.h"
#include "process_tree.h"
#include "ql_core/sha256.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_script.h"
#include "ql_journey/run/browser_opener.h"
#include "ql_journey/run/runner.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using bench_support::runtime;
using nlohmann::json;

using bench_support::kLoginPage;
using bench_support::kLoginScript;

constexpr int kRounds = 21;

// The two browsers and the pages they load, for the whole program.
struct Sitting {
  ql_test::HttpServer server;
  std::shared_ptr<BrowserProcess> gated, ungated;

  Sitting() {
    server.route("/login", kLoginPage);
    std::ifstream sample(std::filesystem::path(QL_SOURCE_DIR) / "samples" / "site" / "index.html");
    std::stringstream body;
    body << sample.rdbuf();
    server.route("/", body.str());
    server.route("/img.svg",
                 ql_test::HttpResponse{200, "image/svg+xml",
                                       "<svg xmlns='http://www.w3.org/2000/svg' width='4' "
                                       "height='4'><rect width='4' height='4'/></svg>",
                                       {}});
    server.websocket_echo("/ws");
    std::string many = "<!doctype html><title>many</title>";
    for (int h = 0; h < 6; ++h)
      for (int i = 0; i < 20; ++i)
        many += "<img src='" + server.origin("h" + std::to_string(h) + ".test") + "/img.svg?" +
                std::to_string(i) + "'>";
    many += "<script>for (let i = 0; i < 30; i++) new WebSocket('ws://h' + (i % 6) + '.test:" +
            std::to_string(server.port()) + "/ws');</script>";
    server.route("/many", many);
    server.forget_requests();
    gated = launch(false);
    ungated = launch(true);
  }
  ~Sitting() {
    runtime().block_on(close_browser(std::move(gated)));
    runtime().block_on(close_browser(std::move(ungated)));
  }

  static std::shared_ptr<BrowserProcess> launch(bool without_gate) {
    auto o = bench_support::options();
    o.bench_without_host_gate = without_gate;
    auto b = runtime().block_on(launch_chromium(o));
    if (!b) {
      std::fprintf(stderr, "launch failed: %s\n", b.error().message().c_str());
      std::abort();
    }
    return std::move(*b);
  }
};

Sitting& sitting() {
  static Sitting s;
  return s;
}

// Runs `once(browser)` (seconds, or a negative number on failure) on both browsers in turn,
// kRounds times, and reports the medians.
template <class F>
void compare(benchmark::State& state, F once) {
  auto& s = sitting();
  const double load_before = bench_tree::load1();
  std::vector<double> gated, ungated;
  bool gated_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool is_gated = (k == 0) == gated_first;
      const double t = once(is_gated ? s.gated : s.ungated, is_gated);
      if (t < 0) {
        state.SkipWithError(is_gated ? "the gated run failed" : "the ungated run failed");
        return;
      }
      (is_gated ? gated : ungated).push_back(t);
    }
    gated_first = !gated_first;
  }
  const double g = bench_support::median(gated), u = bench_support::median(ungated);
  state.counters["gated_ms"] = g * 1000;
  state.counters["ungated_ms"] = u * 1000;
  state.counters["ratio"] = u > 0 ? g / u : 0;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = bench_tree::load1();
}

void BM_GateLoginJourney(benchmark::State& state) {
  JourneyEntry j;
  j.name = "login";
  j.script = kLoginScript;
  j.script_hash = ql_core::sha256_hex(kLoginScript);
  j.target = JourneyTarget{BrowserTarget{sitting().server.origin() + "/login", {}, std::nullopt}};
  j.timeout = ql_core::Duration{30, 0};
  compare(state, [&](const std::shared_ptr<BrowserProcess>& browser, bool) {
    auto start = std::chrono::steady_clock::now();
    auto record = runtime().block_on(run_journey(browser_engine(browser), j, RunLimits{}));
    if (record.result != ql_core::RunResult::Passed) {
      std::fprintf(stderr, "login journey: %s\n", record.message.value_or("").c_str());
      return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}
BENCHMARK(BM_GateLoginJourney)->Iterations(kRounds)->Unit(benchmark::kSecond);

// Opens a page, loads `url` to its load event and closes the page; the open and the load are
// timed. `opened` gets the time the opening took; `peak` the most connections the page's gate
// held meanwhile.
double load_page(const std::shared_ptr<BrowserProcess>& browser, const std::string& url,
                 std::vector<std::string> allow, std::vector<double>* opened,
                 std::size_t* peak = nullptr) {
  auto run = RunControl::create(ql_core::Duration{60, 0});
  auto start = std::chrono::steady_clock::now();
  auto page = runtime().block_on(open_page(browser, Viewport{1280, 800}, std::move(allow), run));
  if (!page) return -1;
  if (opened)
    opened->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::atomic<bool> loading{true};
  std::thread sampler;
  if (peak && page->gate)
    sampler = std::thread([&] {
      while (loading.load()) {
        *peak = std::max(*peak, page->gate->open_connections());
        std::this_thread::sleep_for(1ms);
      }
    });
  auto seen = page->state->loads.value();
  auto nav = runtime().block_on(page_command(*page, "Page.navigate", json{{"url", url}}));
  bool loaded = nav && runtime().block_on(ql_core::with_timeout(page->state->loads.changed(seen), 30s));
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  loading = false;
  if (sampler.joinable()) sampler.join();
  runtime().block_on(discard_page(page->connection, page->session_id, page->target_id,
                                  page->browser_context_id, page->events));
  if (!loaded || !run->blocked_hosts().empty() || run->end_reason()) return -1;
  return t;
}

// The part of a page load that is the opening, for each browser (median, ms).
void report_openings(benchmark::State& state, const std::vector<double>& gated,
                     const std::vector<double>& ungated) {
  state.counters["gated_open_ms"] = bench_support::median(gated) * 1000;
  state.counters["ungated_open_ms"] = bench_support::median(ungated) * 1000;
}

void BM_GateSamplePageLoad(benchmark::State& state) {
  const std::string url = sitting().server.origin() + "/";
  std::vector<double> opened[2];
  compare(state, [&](const std::shared_ptr<BrowserProcess>& browser, bool gated) {
    return load_page(browser, url, {"127.0.0.1"}, &opened[gated]);
  });
  report_openings(state, opened[1], opened[0]);
}
BENCHMARK(BM_GateSamplePageLoad)->Iterations(kRounds)->Unit(benchmark::kSecond);

void BM_GateManyHostsPageLoad(benchmark::State& state) {
  const std::string url = sitting().server.origin("h0.test") + "/many";
  std::size_t peak = 0;
  std::vector<double> opened[2];
  compare(state, [&](const std::shared_ptr<BrowserProcess>& browser, bool gated) {
    return load_page(browser, url, {"*.test"}, &opened[gated], gated ? &peak : nullptr);
  });
  report_openings(state, opened[1], opened[0]);
  state.counters["gate_peak"] = static_cast<double>(peak);
}
BENCHMARK(BM_GateManyHostsPageLoad)->Iterations(kRounds)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
