// The page operations a journey's actions are made of, each beside the raw DevTools floor
// measured on the same page in the same run: an element query against one evaluation doing
// the same query, a click against the bare pressed/released pair, a viewport screenshot
// against the bare capture. Each iteration times both, alternately; the counters give their
// medians and the ratio of the medians. A journey's whole click and fill are measured against the
// peer script's instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "browser_bench_support.h"
#include "ql_core/process.h"
#include "ql_core/runtime.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"
#include "ql_journey/run/browser_opener.h"
#include "ql_journey/run/runner.h"
#include "ql_core/sha256.h"

namespace {

using namespace ql_journey;
using nlohmann::json;

using bench_support::options;
using bench_support::runtime;
using bench_support::timed;
using bench_support::median;

// One browser and one page on a loopback fixture, for the whole process.
struct Fixture {
  ql_test::HttpServer server;
  std::shared_ptr<BrowserProcess> browser;
  std::shared_ptr<BrowserPage> page;

  Fixture() {
    auto b = runtime().block_on(launch_chromium(options()));
    if (!b) std::abort();
    browser = std::move(*b);
    std::string items;
    for (int i = 0; i < 200; ++i) items += "<li>item " + std::to_string(i) + "</li>";
    server.route("/bench", "<!doctype html><title>Bench</title><ul>" + items +
                               "</ul><button id=target style='position:fixed;left:100px;"
                               "top:100px;width:120px;height:40px'>Go</button>"
                               "<script>target.onclick = () => {};</script>");
    auto run = RunControl::create(ql_core::Duration{3600, 0});
    auto p = runtime().block_on(open_page(browser, Viewport{1280, 800}, {"a.test"}, run));
    if (!p) std::abort();
    page = std::make_shared<BrowserPage>(*p);
    if (!runtime().block_on(page->navigate(server.origin("a.test") + "/bench"))) std::abort();
  }
  ~Fixture() {
    runtime().block_on(page->close());
    runtime().block_on(close_browser(std::move(browser)));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using Op = std::function<asio::awaitable<void>()>;

// Times `ours` (the iteration time) and `raw` alternately; reports both medians and the ratio.
void paired(benchmark::State& state, const Op& ours, const Op& raw) {
  std::vector<double> a, b;
  for (int i = 0; i < 20; ++i) {  // warm both paths up
    timed(ours);
    timed(raw);
  }
  for (auto _ : state) {
    double t = timed(ours);
    state.SetIterationTime(t);
    a.push_back(t);
    b.push_back(timed(raw));
  }
  double ma = median(a), mb = median(b);
  state.counters["ours_us"] = ma * 1e6;
  state.counters["raw_us"] = mb * 1e6;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

void need(bool ok) {
  if (!ok) std::abort();
}

// Parameters are made outside the coroutines (g++ 12 miscompiles braced literals in them).
json one(const char* key, const char* value) {
  json o = json::object();
  o[key] = value;
  return o;
}

// The query and its visibility check, against one evaluation doing the same query.
void BM_ElementQuery(benchmark::State& state) {
  auto& f = fixture();
  ql_core::Selector selector{ql_core::Selector::Css{"#target"}};
  const json query = one("expression", "document.querySelector('#target')");
  paired(
      state,
      [&]() -> asio::awaitable<void> {
        auto r = co_await f.page->query_element(selector);
        need(r && r->has_value());
      },
      [&]() -> asio::awaitable<void> {
        auto r = co_await f.page->page_command("Runtime.evaluate", query);
        need(r.has_value());
      });
}
BENCHMARK(BM_ElementQuery)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300)
    ->Repetitions(3);

// click_at (move, press, release) against the bare pressed/released pair.
void BM_Click(benchmark::State& state) {
  auto& f = fixture();
  auto mouse = [](const char* type) {
    json m = one("type", type);
    m["x"] = 160;
    m["y"] = 120;
    m["button"] = "left";
    m["clickCount"] = 1;
    return m;
  };
  const json pressed = mouse("mousePressed"), released = mouse("mouseReleased");
  paired(
      state,
      [&]() -> asio::awaitable<void> { need((co_await f.page->click_at(160, 120, 1)).has_value()); },
      [&]() -> asio::awaitable<void> {
        need((co_await f.page->page_command("Input.dispatchMouseEvent", pressed))
                 .has_value());
        need((co_await f.page->page_command("Input.dispatchMouseEvent", released))
                 .has_value());
      });
}
BENCHMARK(BM_Click)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(3);

// A journey's click on a button (look-up, aim, press, the press seen) against the peer a user
// would otherwise script clicking the same button of the same page on the same Chromium
// (playwright-core, bench/peer/click.mjs; installed by bench/peer/setup.sh). Counters: ours_us
// and peer_us (medians), ratio (ours / peer).
void BM_JourneyClickVersusPeer(benchmark::State& state) {
  auto& f = fixture();
  const ql_core::Selector selector{ql_core::Selector::Css{"#target"}};
  const Op click = [&]() -> asio::awaitable<void> {
    auto element = co_await f.page->query_element(selector);
    need(element && element->has_value());
    need((co_await f.page->click_element(**element, 1, Clock::now() + std::chrono::seconds(10), &selector))
             .has_value());
  };
  for (int i = 0; i < 20; ++i) timed(click);
  std::vector<double> ours;
  for (auto _ : state) {
    double t = timed(click);
    state.SetIterationTime(t);
    ours.push_back(t);
  }
  state.counters["ours_us"] = median(ours) * 1e6;

  const auto script = bench_support::peer_script("click.mjs");
  if (!script) {
    state.SkipWithError("the peer is not installed: run bench/peer/setup.sh");
    return;
  }
  ql_test::TempDir dir;
  ql_core::ProcessSpec peer;
  peer.program = "/usr/bin/node";
  peer.args = {script->string(), ql_test::chromium_for_tests(),
               f.server.origin() + "/bench", std::to_string(state.iterations()),
               (dir.path() / "median").string()};
  peer.cwd = dir.path();
  auto child = ql_core::spawn(peer);
  if (!child || child->wait() != 0) {
    state.SkipWithError("the peer script failed");
    return;
  }
  double peer_us = 0;
  std::ifstream(dir.path() / "median") >> peer_us;
  state.counters["peer_us"] = peer_us;
  state.counters["ratio"] = peer_us > 0 ? median(ours) * 1e6 / peer_us : 0;
}
BENCHMARK(BM_JourneyClickVersusPeer)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(3);

// A journey's fill of the text field #field of the page at `path` (look-up, the fill, the
// page's events) against the peer's fill of the same field on the same page. A journey's calls
// cannot be timed one by one from outside, so ours is a mean: a run of `fills` fills less a run
// of as many 50 ms waits (the pause every page action ends with, which the peer does not make),
// over `fills`. Counters: ours_us and peer_us (means), peer_median_us, ratio (ours / peer).
void journey_fill_versus_peer(benchmark::State& state, const std::string& path, const std::string& body,
                              int fills) {
  auto& f = fixture();
  f.server.route(path, body);
  auto journey = [&](const char* call) {
    JourneyEntry j;
    j.name = "fill";
    j.script = "for (let i = 0; i < " + std::to_string(fills) + "; i++) " + call + ";\n";
    j.script_hash = ql_core::sha256_hex(j.script);
    j.target = JourneyTarget{BrowserTarget{f.server.origin() + path, {}, std::nullopt}};
    j.timeout = ql_core::Duration{120, 0};
    return j;
  };
  const JourneyEntry waits = journey("app.wait(50)"),
                     filling = journey("app.fill({ css: '#field' }, 'ada ' + i)");
  RunLimits limits;
  limits.max_waits = ql_core::Duration{60, 0};
  auto run = [&](const JourneyEntry& j) {
    auto start = std::chrono::steady_clock::now();
    auto record = runtime().block_on(run_journey(browser_engine(f.browser), j, limits));
    if (record.result != ql_core::RunResult::Passed) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  run(filling);  // warm-up
  std::vector<double> paused, filled;
  for (auto _ : state) {
    paused.push_back(run(waits));
    const double t = run(filling);
    filled.push_back(t);
    state.SetIterationTime(t / fills);
  }
  const double ours_us = (median(filled) - median(paused)) * 1e6 / fills;
  state.counters["ours_us"] = ours_us;

  const auto script = bench_support::peer_script("fill.mjs");
  if (!script) {
    state.SkipWithError("the peer is not installed: run bench/peer/setup.sh");
    return;
  }
  ql_test::TempDir dir;
  ql_core::ProcessSpec peer;
  peer.program = "/usr/bin/node";
  peer.args = {script->string(), ql_test::chromium_for_tests(), f.server.origin() + path,
               std::to_string(fills), (dir.path() / "times").string()};
  peer.cwd = dir.path();
  auto child = ql_core::spawn(peer);
  if (!child || child->wait() != 0) {
    state.SkipWithError("the peer script failed");
    return;
  }
  double peer_mean = 0, peer_median = 0;
  std::ifstream(dir.path() / "times") >> peer_mean >> peer_median;
  state.counters["peer_us"] = peer_mean;
  state.counters["peer_median_us"] = peer_median;
  state.counters["ratio"] = peer_mean > 0 ? ours_us / peer_mean : 0;
}

// A form's one field.
void BM_JourneyFillVersusPeer(benchmark::State& state) {
  journey_fill_versus_peer(state, "/fill",
                           "<!doctype html><title>Fill</title><label>Name <input id=field></label>"
                           "<script>field.oninput = () => {}; field.onchange = () => {};</script>",
                           200);
}
BENCHMARK(BM_JourneyFillVersusPeer)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5)
    ->Repetitions(1);

// A field of a 3000-field grid: argument 0, an order grid of 500 rows, each a hidden id, a
// box, a name, a quantity, a unit and a delete button; argument 1, a sheet of 100 rows of 30
// text cells. The field filled is a name (a cell) half way down.
void BM_JourneyFillOnAGridVersusPeer(benchmark::State& state) {
  const bool sheet = state.range(0) == 1;
  std::string grid = "<!doctype html><title>Grid</title><table>";
  for (int i = 0; i < (sheet ? 100 : 500); ++i) {
    const std::string n = std::to_string(i);
    grid += "<tr>";
    if (sheet) {
      for (int j = 0; j < 30; ++j)
        grid += "<td><input size=4 name=c" + n + "_" + std::to_string(j) + (i == 50 && j == 3 ? " id=field" : "") + ">";
    } else {
      grid += "<td><input type=hidden name=id" + n + " value=" + n + "><td><input type=checkbox aria-label='Row " + n +
              "'><td><input name=name" + n + (i == 250 ? " id=field" : "") + " value='Item " + n +
              "'><td><input name=qty" + n + " value=1><td><select name=unit" + n +
              "><option>kg<option>lb</select><td><input type=button value=Delete>";
    }
    grid += "</tr>";
  }
  grid += "</table><script>document.querySelector('table').oninput = () => {};</script>";
  journey_fill_versus_peer(state, sheet ? "/sheet" : "/grid", grid, 100);
}
BENCHMARK(BM_JourneyFillOnAGridVersusPeer)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5)
    ->Repetitions(1);

// A viewport screenshot against the bare capture.
void BM_Screenshot(benchmark::State& state) {
  auto& f = fixture();
  const json png = one("format", "png");
  paired(
      state,
      [&]() -> asio::awaitable<void> {
        need((co_await f.page->capture_screenshot(ImageFormat::png())).has_value());
      },
      [&]() -> asio::awaitable<void> {
        need((co_await f.page->page_command("Page.captureScreenshot", png))
                 .has_value());
      });
}
BENCHMARK(BM_Screenshot)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
