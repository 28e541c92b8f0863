// The assistant's "observe" on a typical page (about 500 accessibility nodes) served on
// loopback: from the moment the listener hands the request to the runner's held poll to the
// moment the answer arrives, beside `Accessibility.getFullAXTree` alone on the same page. Each
// iteration times both; the counters give their medians and the ratio of the medians.
//
// The listener here holds a poll on its one thread until a request is pushed, so the push goes
// out at once (a listener that looks for pushed requests now and then would add its own wait);
// while an answer is owed it answers a poll at once with nothing (the runner then polls again
// within a second), so that the answer is never stuck behind a held poll. A second benchmark
// splits the observe into its stages on the same session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "browser_bench_support.h"
#include "http_server.h"
#include "ql_core/uuid.h"
#include "ql_journey/explore/answer.h"
#include "ql_journey/explore/session.h"
#include "ql_journey/surface.h"
#include "quenlore_agent/explore/explorer.h"

namespace {

using namespace quenlore_agent;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench_support::runtime;
using bench_support::median;

// A page as the assistant meets them: navigation, headings, text, a list of links, a form and
// a table.
std::string typical_page() {
  std::string html = "<!doctype html><title>Orders</title><header><nav>";
  for (int i = 0; i < 8; ++i) html += "<a href='/s" + std::to_string(i) + "'>Section " + std::to_string(i) + "</a> ";
  html += "</nav></header><main><h1>Orders</h1>";
  for (int s = 0; s < 3; ++s) {
    html += "<section><h2>Part " + std::to_string(s) + "</h2><p>Some text about part " + std::to_string(s) +
            " with <a href='/more'>a link</a> and <b>bold words</b>.</p><ul>";
    for (int i = 0; i < 9; ++i)
      html += "<li><a href='/item/" + std::to_string(i) + "'>Item " + std::to_string(s * 100 + i) + "</a> in stock</li>";
    html += "</ul></section>";
  }
  html += "<form>";
  for (int i = 0; i < 8; ++i)
    html += "<label>Field " + std::to_string(i) + " <input name='f" + std::to_string(i) + "'></label><br>";
  html += "<select><option>One</option><option>Two</option><option>Three</option></select>"
          "<label><input type=checkbox> Remember me</label><button>Save</button><button>Cancel</button></form><table>"
          "<tr><th>Order</th><th>Date</th><th>State</th><th>Total</th></tr>";
  for (int r = 0; r < 8; ++r)
    html += "<tr><td>#" + std::to_string(1000 + r) + "</td><td>2026-12-0" + std::to_string(r % 9 + 1) +
            "</td><td>shipped</td><td>" + std::to_string(10 * r + 5) + ".00</td></tr>";
  html += "</table></main><footer><p>Footer text</p><a href='/help'>Help</a></footer>";
  return html;
}

// The server's exploration endpoints over HTTPS, on the listener's one thread.
class Listener {
 public:
  Listener() {
    server_.forget_requests();
    server_.handle("/agent/v1/quenlore-agent/explore/poll", [this](const ql_test::HttpRequestSeen&) { return poll(); });
    server_.handle("/agent/v1/quenlore-agent/explore/answers",
                   [this](const ql_test::HttpRequestSeen& seen) { return answer(seen); });
  }
  ~Listener() { stop(); }
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  std::string url() const { return server_.origin(); }
  const std::string& ca_file() const { return ca_file_; }

  // Pushes a request once a poll is held; the instant it was pushed.
  Clock::time_point push(const json& request) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0 || stopping_; });
    pushed_.push_back(request);
    const auto at = Clock::now();
    cv_.notify_all();
    return at;
  }
  // Waits for the answer to `id`; it and the instant it arrived.
  std::pair<json, Clock::time_point> answer_to(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_.contains(id) || stopping_; });
    auto it = answers_.find(id);
    if (it == answers_.end()) return {json(), Clock::now()};
    auto out = std::move(it->second);
    answers_.erase(it);
    return out;
  }

 private:
  ql_test::Reply poll() {
    std::unique_lock lock(mu_);
    if (pushed_.empty() && owed_ == 0) {
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return !pushed_.empty() || stopping_; });
      --held_;
    }
    json requests = json::array();
    for (auto& r : pushed_) requests.push_back(std::move(r));
    owed_ += requests.size();
    pushed_.clear();
    return ql_test::Reply::json(200, json{{"requests", std::move(requests)}}.dump());
  }
  ql_test::Reply answer(const ql_test::HttpRequestSeen& seen) {
    const auto at = Clock::now();
    auto body = json::parse(seen.body, nullptr, false);
    std::lock_guard lock(mu_);
    if (body.is_object() && body["id"].is_string()) {
      answers_[body["id"].get<std::string>()] = {body["answer"], at};
      if (owed_ > 0) --owed_;
    }
    cv_.notify_all();
    return ql_test::Reply::json(200, "{}");
  }

  ql_test::TempDir files_;
  const std::string ca_file_ = files_.write("ca.pem", ql_test::TestPki::shared().ca.cert);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> pushed_;
  std::size_t held_ = 0;
  std::size_t owed_ = 0;
  bool stopping_ = false;
  std::map<std::string, std::pair<json, Clock::time_point>> answers_;
  // Last, so that its thread has ended before what its handlers use goes.
  ql_test::HttpServer server_{ql_test::TlsSettings{ql_test::TestPki::shared().server, "", ql_test::ClientCert::None}};
};

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "explore bench: %s\n", what);
    std::abort();
  }
}

json request(const std::string& session, const char* op, json body = nullptr) {
  json r = json::object();
  r["id"] = ql_core::new_uuid_v4();
  r["session"] = session;
  r["op"] = op;
  r["body"] = std::move(body);
  return r;
}

// One page server, one listener, the runner's explorer polling it with one page session open
// on the typical page, for the whole process.
struct Fixture {
  ql_test::HttpServer pages;
  Listener listener;
  std::shared_ptr<Engines> engines;
  std::shared_ptr<Explorer> explorer;
  std::shared_ptr<ql_core::OneShot<bool>> poll_done = std::make_shared<ql_core::OneShot<bool>>();
  boost::asio::cancellation_signal stop_poll;
  boost::asio::strand<boost::asio::any_io_executor> poll_strand{boost::asio::make_strand(runtime().executor())};
  std::string session = ql_core::new_uuid_v4();
  std::size_t ax_nodes = 0;

  Fixture() {
    pages.forget_requests();
    pages.route("/orders", typical_page());
    TlsFiles tls;
    tls.ca_cert = listener.ca_file();
    auto client = build_http_client(listener.url(), tls);
    need(client.has_value(), "client");
    engines = Engines::create(runtime().executor(), bench_support::options(), 2,
                              DesktopMode{DesktopMode::Disabled{"off"}}, {});
    explorer = create_explorer(*client, "qrt_bench", engines, 2, std::nullopt);
    boost::asio::co_spawn(poll_strand, poll_explore(explorer),
                          boost::asio::bind_cancellation_slot(stop_poll.slot(), [done = poll_done](std::exception_ptr) {
                            done->set(true);
                          }));
    json open = json::object();
    open["start_url"] = pages.origin("a.test") + "/orders";
    const json r = request(session, "open", open);
    listener.push(r);
    const json answer = listener.answer_to(r["id"].get<std::string>()).first;
    need(answer.is_object() && answer.value("result", "") == "passed", "open");
    auto tree = raw_tree();
    need(tree.has_value(), "tree");
    ax_nodes = (*tree)["nodes"].size();
  }
  ~Fixture() {
    boost::asio::post(poll_strand, [this] { stop_poll.emit(boost::asio::cancellation_type::terminal); });
    poll_done->wait_blocking_for(30s);
    listener.stop();
    runtime().block_on(reap_sessions(explorer, true));
    runtime().block_on(wait_requests_done(explorer, 30s));
    runtime().block_on(close_engines(engines));
  }

  ql_journey::ExploreSession& held() {
    std::lock_guard lock(explorer->table_mutex);
    auto it = explorer->session_table.find(*ql_core::parse_uuid(session));
    need(it != explorer->session_table.end(), "session");
    return *it->second.held->session;
  }
  ql_journey::PageOps* page() { return held().surface.page(); }
  ql_journey::OpResult<json> raw_tree() {
    auto* p = page();
    const json params = json::object();
    return runtime().block_on([](ql_journey::PageOps* p, json params) -> boost::asio::awaitable<ql_journey::OpResult<json>> {
      co_return co_await p->page_command("Accessibility.getFullAXTree", std::move(params));
    }(p, params));
  }
  // From the push to the answer's arrival.
  double served(const json& r, const std::function<bool(const json&)>& good) {
    const auto pushed = listener.push(r);
    auto [answer, arrived] = listener.answer_to(r["id"].get<std::string>());
    need(good(answer), "answer");
    return std::chrono::duration<double>(arrived - pushed).count();
  }
  double observe() {
    return served(request(session, "observe"),
                  [](const json& a) { return a.is_object() && a.value("result", "") == "passed"; });
  }
  // A request answered without any work: closing a session the runner does not hold.
  double round_trip() {
    return served(request(ql_core::new_uuid_v4(), "close"), [](const json& a) { return a == json::object(); });
  }
  double tree_alone() {
    auto* p = page();
    const json params = json::object();
    return bench_support::timed([p, params]() -> boost::asio::awaitable<void> {
      auto tree = co_await p->page_command("Accessibility.getFullAXTree", params);
      need(tree.has_value(), "getFullAXTree");
    });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ObserveBesideTheTreeAlone(benchmark::State& state) {
  auto& f = fixture();
  for (int i = 0; i < 3; ++i) {  // warm both paths up
    f.observe();
    f.tree_alone();
  }
  std::vector<double> ours, raw, trips;
  for (auto _ : state) {
    const double t = f.observe();
    state.SetIterationTime(t);
    ours.push_back(t);
    // The observe comes after the runner's pause between polls; the tree alone gets the same
    // idle page, since the first DevTools command after a pause is the slow one.
    std::this_thread::sleep_for(1s);
    raw.push_back(f.tree_alone());
    trips.push_back(f.round_trip());
  }
  const double mo = median(ours), mr = median(raw);
  state.counters["observe_ms"] = mo * 1e3;
  state.counters["ax_tree_ms"] = mr * 1e3;
  state.counters["round_trip_ms"] = median(trips) * 1e3;
  state.counters["ratio"] = mr > 0 ? mo / mr : 0;
  state.counters["ax_nodes"] = static_cast<double>(f.ax_nodes);
}
BENCHMARK(BM_ObserveBesideTheTreeAlone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->Repetitions(5);

// Where an observe's time goes, stage by stage on the same session inside the runner: the empty
// script step, the page's address and title, the tree (DevTools and its condensing), its
// rendering, and the whole command; what the observe adds to the command is the server's
// round trips (the poll's answer, the posted answer).
void BM_ObserveStages(benchmark::State& state) {
  auto& f = fixture();
  auto& s = f.held();
  std::vector<double> step, info, tree, render, command;
  for (auto _ : state) {
    step.push_back(bench_support::timed([&]() -> boost::asio::awaitable<void> {
      co_await ql_journey::run_session_step(s, std::string(), false);
    }));
    info.push_back(bench_support::timed([&]() -> boost::asio::awaitable<void> {
      co_await ql_journey::surface_info(s.surface);
    }));
    json condensed;
    tree.push_back(bench_support::timed([&]() -> boost::asio::awaitable<void> {
      auto t = co_await ql_journey::accessibility_tree(s.surface);
      need(t.has_value(), "tree");
      condensed = std::move(*t);
    }));
    const auto start = Clock::now();
    benchmark::DoNotOptimize(ql_journey::render_snapshot_tree(condensed));
    render.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    const double whole = bench_support::timed([&]() -> boost::asio::awaitable<void> {
      co_await ql_journey::run_session_command(s, std::string(), false);
    });
    command.push_back(whole);
    state.SetIterationTime(whole);
  }
  state.counters["step_ms"] = median(step) * 1e3;
  state.counters["info_ms"] = median(info) * 1e3;
  state.counters["tree_ms"] = median(tree) * 1e3;
  state.counters["render_ms"] = median(render) * 1e3;
  state.counters["command_ms"] = median(command) * 1e3;
}
BENCHMARK(BM_ObserveStages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
