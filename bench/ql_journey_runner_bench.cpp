// The runner's own cost per journey API call: a 20-call journey on a page whose operations
// answer at once, the whole run_journey minus the time spent inside the page, divided by 20.
// Beside it, the two fixed costs inside every run: the script check and an engine's start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "ql_core/runtime.h"
#include "ql_core/sha256.h"
#include "ql_journey/run/runner.h"
#include "ql_journey/script/check.h"
#include "ql_journey/script/engine.h"

using namespace ql_journey;
using nlohmann::json;
using Ns = std::chrono::nanoseconds;

namespace {

// Every operation answers at once; the time spent in them is summed.
class InstantPage : public PageOps {
 public:
  std::atomic<std::int64_t> inside{0};

  struct Timer {
    std::atomic<std::int64_t>& sum;
    Clock::time_point t0 = Clock::now();
    ~Timer() { sum += std::chrono::duration_cast<Ns>(Clock::now() - t0).count(); }
  };

  asio::awaitable<OpResult<json>> page_command(std::string, json) override { co_return json(); }
  asio::awaitable<OpResult<json>> evaluate(std::string) override { co_return json(); }
  asio::awaitable<OpResult<json>> call_function_on(const PageElement&, std::string, std::vector<json>) override {
    co_return json();
  }
  asio::awaitable<OpResult<std::string>> page_url() override { co_return std::string("about:blank"); }
  asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Selector&) override {
    Timer t{inside};
    co_return PageElement{"o", true};
  }
  asio::awaitable<OpResult<Point>> element_center(const PageElement&) override { co_return Point{1, 1}; }
  asio::awaitable<OpStatus> dispatch_mouse_event(std::string, double, double, std::uint32_t) override {
    co_return OpStatus{};
  }
  asio::awaitable<OpStatus> click_at(double, double, std::uint32_t) override { co_return OpStatus{}; }
  asio::awaitable<OpResult<json>> describe_element(const PageElement&, const Selector&) override {
    Timer t{inside};
    co_return json{{"tag", "a"}};
  }
  asio::awaitable<OpStatus> navigate(std::string) override {
    Timer t{inside};
    co_return OpStatus{};
  }
  asio::awaitable<OpStatus> settle() override { co_return OpStatus{}; }
  asio::awaitable<OpResult<json>> accessibility_tree() override { co_return json::object(); }
  asio::awaitable<json> surface_info() override { co_return json::object(); }
  asio::awaitable<OpResult<CapturedImage>> capture_screenshot(ImageFormat) override { co_return CapturedImage{}; }
  asio::awaitable<OpStatus> send_key_chord(KeyChord) override { co_return OpStatus{}; }
  asio::awaitable<OpStatus> insert_text(std::string) override { co_return OpStatus{}; }
  asio::awaitable<OpStatus> drag_mouse(Point, Point) override { co_return OpStatus{}; }
  asio::awaitable<void> close() override {
    Timer t{inside};
    co_return;
  }
};

class InstantOpener : public PageOpener {
 public:
  std::shared_ptr<InstantPage> page = std::make_shared<InstantPage>();
  asio::awaitable<OpResult<std::shared_ptr<PageOps>>> open_page(std::vector<std::string>, Viewport,
                                                                std::shared_ptr<RunControl>) override {
    co_return std::static_pointer_cast<PageOps>(page);
  }
};

// 20 calls: a step, 18 element look-ups, a print.
const std::string kScript = [] {
  std::string s = "app.step('Browse');\n";
  for (int i = 0; i < 18; ++i) s += "app.find({ css: 'a.item' });\n";
  s += "print('done');\n";
  return s;
}();

ql_core::Runtime& runtime() {
  static auto rt = ql_core::Runtime::create({2, 8}).value();
  return *rt;
}

JourneyEntry journey() {
  JourneyEntry j;
  j.name = "bench";
  j.script = kScript;
  j.script_hash = ql_core::sha256_hex(kScript);
  j.target = JourneyTarget{BrowserTarget{"https://shop.test/", {}, std::nullopt}};
  j.timeout = ql_core::Duration{60, 0};
  return j;
}

void BM_RunJourney20Calls(benchmark::State& state) {
  auto opener = std::make_shared<InstantOpener>();
  const auto j = journey();
  double overhead_ns = 0;
  for (auto _ : state) {
    opener->page->inside = 0;
    auto t0 = Clock::now();
    auto record = runtime().block_on(run_journey(EngineRef{EngineRef::Browser{opener}}, j, RunLimits{}));
    auto whole = std::chrono::duration_cast<Ns>(Clock::now() - t0).count();
    if (record.result != ql_core::RunResult::Passed) state.SkipWithError("the journey did not pass");
    overhead_ns += static_cast<double>(whole - opener->page->inside.load()) / 20.0;
  }
  state.counters["overhead_per_call_us"] =
      benchmark::Counter(overhead_ns / 1000.0 / static_cast<double>(state.iterations()));
}
// Wall time: the calling thread only waits for the run, so its CPU time would never reach the
// benchmark's minimum and the iterations would grow without end.
BENCHMARK(BM_RunJourney20Calls)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ScriptCheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(check_script(kScript));
}
BENCHMARK(BM_ScriptCheck)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// An engine that starts, runs an empty script and is torn down.
void BM_EngineStart(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto queue = HostQueue::create(io.get_executor());
    benchmark::DoNotOptimize(run_script("", HostSender(queue), RunControl::create(ql_core::Duration{60, 0})));
  }
}
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
