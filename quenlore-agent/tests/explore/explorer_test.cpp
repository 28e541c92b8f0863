// The explorer on scripted pages and workers with a skipping clock: every op's refusals, the
// capacity bound, replaced and dead sessions, the desktop permit and an owing worker, the poll
// loop's capacity, reaping and pace, and the answer's attempts.
#include "quenlore_agent/explore/explorer.h"

#include <gtest/gtest.h>

#include "explore_fakes.h"

namespace quenlore_agent::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ql_journey::ExploreSession;

class LivePage : public fake::Page {
 public:
  std::atomic<bool> has_crashed{false};
  bool crashed() const override { return has_crashed.load(); }
};

class Worker : public fake::Desktop {
 public:
  Worker() {
    answers.set("open", fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}},
                                                 {"process", "notepad.exe"},
                                                 {"process_id", 4},
                                                 {"title", "Untitled - Notepad"}}));
  }
};

ql_journey::ExploreTuning quick() {
  ql_journey::ExploreTuning t;
  t.page_open_limit = 2s;
  t.app_open_limit = 200ms;
  t.stage_limit = 2s;
  t.screenshot_pause = 1ms;
  t.run.element_wait = 50ms;
  t.run.page_poll = 5ms;
  t.run.desktop_poll = 5ms;
  t.run.desktop_settle = 1ms;
  t.run.close_limit = 100ms;
  return t;
}

json browser_journey_json(std::string script = "app.step('s');") {
  return json{{"name", "shop"}, {"interval", "5m"}, {"timeout", "30s"},
              {"browser", json{{"startUrl", "https://a.test/"}}}, {"evidence", true},
              {"script", std::move(script)}, {"script_hash", ""}};
}

json desktop_journey() {
  return json{{"name", "notes"}, {"interval", "5m"}, {"timeout", "30s"}, {"desktop", json{{"app", "notepad"}}},
              {"evidence", true}, {"script", "app.step('s');"}, {"script_hash", ""}};
}

class ExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*ql_core::Runtime::create({2, 4}));
    engines_ = Engines::create(runtime_->executor(), {}, 1, {DesktopMode::Local{}}, {"*"});
  }
  void TearDown() override {
    loop_.reset();
    if (explorer_) {
      block(reap_sessions(explorer_, true));
      EXPECT_TRUE(block(wait_requests_done(explorer_, 30s)));
    }
    explorer_.reset();
    runtime_.reset();
  }

  template <class T>
  T block(boost::asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }

  ExploreSeams seams() {
    ExploreSeams s;
    s.clock = clock_;
    server_.install(s);
    s.browser_engine = [this](std::shared_ptr<Engines>) -> boost::asio::awaitable<ql_core::Result<ql_journey::EngineRef>> {
      if (browser_gate_) co_await browser_gate_->wait();
      if (!browser_error_.empty()) co_return ql_core::fail(browser_error_);
      auto page = std::make_shared<LivePage>();
      {
        std::lock_guard lock(mu_);
        pages_.push_back(page);
      }
      co_return ql_journey::EngineRef{ql_journey::EngineRef::Browser{std::make_shared<fake::Opener>(page)}};
    };
    s.desktop_engine = [this](std::shared_ptr<Engines>) -> boost::asio::awaitable<ql_core::Result<ql_journey::EngineRef>> {
      if (!desktop_error_.empty()) co_return ql_core::fail(desktop_error_);
      co_return ql_journey::EngineRef{ql_journey::EngineRef::Desktop{worker_}};
    };
    s.drop_desktop_worker = [this](std::shared_ptr<Engines> engines) -> boost::asio::awaitable<void> {
      // The worker must be gone before anyone else may take the desktop.
      drops_.push_back(try_engine_permit(*engines).has_value() ? "permit free" : "permit held");
      co_return;
    };
    s.check_desktop_app = [](const Engines&, std::string_view app) -> std::optional<std::string> {
      if (app == "notepad") return std::nullopt;
      return "desktop_apps of this runner does not list " + std::string(app);
    };
    s.tuning = quick();
    s.desktop_busy_wait = 300ms;
    return s;
  }

  std::shared_ptr<Explorer> make(std::uint32_t limit, std::optional<RunHook> hook = std::nullopt) {
    explorer_ = create_explorer(ApiClient{}, "qrt_token", engines_, limit, std::move(hook), seams());
    return explorer_;
  }

  // Serves one request to its end; its answer.
  json serve(ExploreRequest r) {
    const auto id = r.id;
    block(handle_explore_request(explorer_, std::move(r)));
    auto a = server_.answer(id);
    return a ? *a : json("no answer");
  }

  // Serves one request in a task of its own, counted as the loop counts its tasks.
  std::unique_ptr<Spawned> serve_in_background(ExploreRequest request) {
    explorer_->tasks.fetch_add(1);
    return std::make_unique<Spawned>(*runtime_, [](std::shared_ptr<Explorer> e, ExploreRequest r) -> boost::asio::awaitable<void> {
      co_await handle_explore_request(e, std::move(r));
      e->tasks.fetch_sub(1);
    }(explorer_, std::move(request)));
  }

  std::shared_ptr<LivePage> page(std::size_t i) {
    std::lock_guard lock(mu_);
    return pages_.at(i);
  }

  std::shared_ptr<ExploreSession> session_of(const ql_core::Uuid& id) {
    std::lock_guard lock(explorer_->table_mutex);
    auto it = explorer_->session_table.find(id);
    return it == explorer_->session_table.end() ? nullptr : it->second.held->session;
  }

  void start_loop() { loop_ = std::make_unique<Spawned>(*runtime_, poll_explore(explorer_)); }
  // Waits until the loop has polled `n` times.
  void until_polls(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return server_.polls().size() >= n; })) << server_.polls().size();
  }

  std::unique_ptr<ql_core::Runtime> runtime_;
  std::shared_ptr<Engines> engines_;
  std::shared_ptr<SkipClock> clock_ = std::make_shared<SkipClock>();
  FakeExploreServer server_;
  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
  std::shared_ptr<Explorer> explorer_;
  std::unique_ptr<Spawned> loop_;
  std::string browser_error_;
  std::string desktop_error_;
  std::optional<ql_core::OneShot<bool>> browser_gate_;
  std::mutex mu_;
  std::vector<std::shared_ptr<LivePage>> pages_;
  std::vector<std::string> drops_;
};

json error(std::string text) { return json{{"error", std::move(text)}}; }

TEST_F(ExplorerTest, EveryRefusal) {
  make(2);
  json both = browser_journey_json();
  both["desktop"] = json{{"app", "notepad"}};
  struct Case {
    std::string op;
    json body;
    json answer;
  } cases[] = {
      {"Open", json::object(), error("unknown request Open; update Quenlore Agent")},
      {"", json::object(), error("unknown request ; update Quenlore Agent")},
      {"open", nullptr, error("invalid open request: invalid type: null, expected struct OpenOptions")},
      {"open", json{{"start_url", 1}}, error("invalid open request: invalid type: integer `1`, expected a string")},
      {"open", json{{"app", "calc"}}, error("desktop_apps of this runner does not list calc")},
      // Outsized texts are refused by their length, never echoed back.
      {"open", json{{"app", std::string(1025, 'a')}},
       error("invalid open request: invalid length 1025, expected app of at most 1024 bytes")},
      {"open", json{{"start_url", std::string(2 * 1024 * 1024 + 1, 'u')}},
       error("invalid open request: invalid length 2097153, expected start_url of at most 2097152 bytes")},
      {"do", json{{"script", "app.step('x');"}},
       error("this runner does not hold the session (it restarted, or the session expired)")},
      {"observe", nullptr, error("this runner does not hold the session (it restarted, or the session expired)")},
      {"close", nullptr, json::object()},
      {"try", json::object(), error("the request has no journey")},
      {"try", json::array({browser_journey_json()}), error("the request has no journey")},
      {"try", json{{"journey", nullptr}}, error("invalid journey: invalid type: null, expected struct QuenloreAgentJourney")},
      {"try", json{{"journey", both}}, error("invalid journey: a journey has either browser or desktop")},
      {"try", json{{"journey", json{{"name", "x"}, {"interval", "soon"}, {"timeout", "1s"},
                                   {"browser", json{{"startUrl", "https://a.test/"}}}, {"script", ""}, {"script_hash", ""}}}},
       error("invalid journey: invalid duration \"soon\"")},
      {"try", json{{"journey", [] { auto j = desktop_journey(); j["desktop"]["app"] = "calc"; return j; }()}},
       error("desktop_apps of this runner does not list calc")},
      {"run", json{{"journey", "shop"}}, error("this runner runs no journeys")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(request(c.op, c.body)), c.answer) << c.op.substr(0, 80) << " " << c.body.dump().substr(0, 80);
  }
  // A request whose body held a text past the poll's bound is refused by every op that reads
  // its body, and "close" (which reads none) is served.
  const std::string too_long = "invalid length 2097153, expected a string of at most 2097152 bytes at line 1 column 9";
  for (const char* op : {"open", "do", "observe", "try", "run"}) {
    auto r = request(op);
    r.body_error = too_long;
    EXPECT_EQ(serve(r), error(std::string("invalid ") + op + " request: " + too_long)) << op;
  }
  auto close = request("close");
  close.body_error = too_long;
  EXPECT_EQ(serve(close), json::object());

  // Engines that do not start; a desktop permit taken for the attempt comes back.
  browser_error_ = "no browser here";
  desktop_error_ = "no worker here";
  EXPECT_EQ(serve(request("open", json::object())), error("browser: no browser here"));
  EXPECT_EQ(serve(request("try", json{{"journey", browser_journey_json()}})), error("browser: no browser here"));
  EXPECT_EQ(serve(request("open", json{{"app", "notepad"}, {"start_url", "https://a.test/"}})),
            error("desktop: no worker here"));
  EXPECT_EQ(serve(request("try", json{{"journey", desktop_journey()}})), error("desktop: no worker here"));
  EXPECT_TRUE(try_engine_permit(*engines_).has_value());
  EXPECT_TRUE(explorer_->in_flight.empty());
}

TEST_F(ExplorerTest, ExplorationOffRefusesOnlyOpenAndTry) {
  make(0, RunHook([](ExploreRequest r) -> boost::asio::awaitable<json> {
         co_return json{{"ran", r.body.value("journey", "")}};
       }));
  EXPECT_EQ(serve(request("open", nullptr)), error("exploration is not enabled on this runner"));
  EXPECT_EQ(serve(request("try", nullptr)), error("exploration is not enabled on this runner"));
  EXPECT_EQ(serve(request("run", json{{"journey", "shop"}})), (json{{"ran", "shop"}}));
  EXPECT_EQ(serve(request("observe", nullptr)),
            error("this runner does not hold the session (it restarted, or the session expired)"));
  EXPECT_EQ(serve(request("close", nullptr)), json::object());
}

TEST_F(ExplorerTest, SessionsOpenServeCloseAndStayWithinTheLimit) {
  make(2);
  LogCapture logs;
  const auto a = new_id(), b = new_id(), c = new_id();
  auto first = serve(request("open", json{{"start_url", "https://user:secret@a.test/x"}, {"screenshot", true}}, a));
  EXPECT_EQ(first["result"], "passed") << first.dump();
  EXPECT_EQ(first["title"], "T");
  EXPECT_TRUE(first["screenshot"].is_string());
  EXPECT_FALSE(first.contains("app"));
  const std::string long_url = "https://a.test/" + std::string(3000, 'y');
  EXPECT_EQ(serve(request("open", json{{"start_url", long_url}}, b))["result"], "passed");

  // A third session, or a trial, would go beyond what the runner offers.
  const auto refused = error(capacity_refusal(2));
  EXPECT_EQ(serve(request("open", json{{"start_url", "https://a.test/z"}}, c)), refused);
  EXPECT_EQ(serve(request("try", json{{"journey", browser_journey_json()}})), refused);
  EXPECT_EQ(pages_.size(), 2u);

  auto done = serve(request("do", json{{"script", "print('hi');"}, {"screenshot", "true"}}, a));
  EXPECT_EQ(done["result"], "passed") << done.dump();
  EXPECT_EQ(done["output"], "hi\n");
  EXPECT_EQ(done["screenshot"], nullptr);
  auto checked = serve(request("do", json{{"script", "step(;"}}, a));
  EXPECT_EQ(checked["result"], "error");
  EXPECT_TRUE(checked["message"].get<std::string>().starts_with("script check: ")) << checked.dump();
  EXPECT_EQ(checked["snapshot"], "(empty page)\n");

  EXPECT_EQ(serve(request("close", nullptr, a)), json::object());
  EXPECT_EQ(page(0)->answers.count("close"), 1u);
  EXPECT_EQ(serve(request("close", nullptr, a)), json::object());
  EXPECT_EQ(page(0)->answers.count("close"), 1u);
  EXPECT_EQ(serve(request("open", json{{"start_url", "https://a.test/@z"}}, c))["result"], "passed");

  const auto text = logs.text();
  // An "@" of the path is no password's end.
  EXPECT_NE(text.find("session=" + c.text() + " start_url=\"https://a.test/@z\""), std::string::npos) << text;
  EXPECT_NE(text.find("exploration session opened session=" + a.text() + " start_url=\"https://a.test/x\" app=\"\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // An address is cut in the log line, which says how long it was.
  EXPECT_NE(text.find("session=" + b.text() + " start_url=\"" + long_url.substr(0, 1024) + "\"... (3015 bytes in all) app"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("exploration session stopped session=" + a.text()), std::string::npos);
  EXPECT_EQ(text.find("print("), std::string::npos);  // scripts are never logged

  // Sessions that a stop closes with everything else were stopped, not found idle or dead.
  block(reap_sessions(explorer_, true));
  EXPECT_EQ(session_of(c), nullptr);
  const auto after = logs.text();
  EXPECT_NE(after.find("exploration session stopped session=" + c.text()), std::string::npos) << after;
  EXPECT_EQ(after.find("(idle, expired or crashed)"), std::string::npos) << after;
}

TEST_F(ExplorerTest, AReplacedSessionIsClosedAndADeadOneRemovedAndClosed) {
  make(2);
  const auto a = new_id(), b = new_id();
  serve(request("open", json{{"start_url", "https://a.test/"}}, a));
  auto replaced = session_of(a);
  serve(request("open", json{{"start_url", "https://a.test/again"}}, a));
  EXPECT_TRUE(replaced->closed);
  EXPECT_EQ(page(0)->answers.count("close"), 1u);
  EXPECT_NE(session_of(a), replaced);
  // The replaced session's slot came back.
  EXPECT_EQ(serve(request("open", json{{"start_url", "https://a.test/"}}, b))["result"], "passed");

  page(1)->has_crashed = true;
  const auto asked = page(1)->answers.calls().size();
  EXPECT_EQ(serve(request("do", json{{"script", "app.click({ css: '#b' });"}, {"screenshot", true}}, a)),
            error("the page crashed, the browser stopped or the app's worker ended; open a new session"));
  EXPECT_EQ(session_of(a), nullptr);
  // A page known to have crashed is asked nothing but to close: neither the step's actions nor
  // the snapshot's stages, each of which would only run out its limit.
  const auto calls = page(1)->answers.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(asked), calls.end()),
            std::vector<std::string>{"close"});
  EXPECT_EQ(explorer_->slots.available(), 1u);
}

TEST_F(ExplorerTest, TheDesktopIsOneSessionAtATime) {
  make(3);
  const auto a = new_id();
  auto opened = serve(request("open", json{{"app", "notepad"}}, a));
  EXPECT_EQ(opened["app"], "notepad") << opened.dump();
  EXPECT_EQ(serve(request("open", json{{"app", "notepad"}})),
            error("the desktop of this runner is busy (another session or a desktop journey); try again shortly"));
  EXPECT_EQ(serve(request("try", json{{"journey", desktop_journey()}})), error("the desktop of this runner stayed busy"));

  // A trial waits for the session to close.
  auto trial = request("try", json{{"journey", desktop_journey()}});
  const auto trial_id = trial.id;
  auto waiting = serve_in_background(std::move(trial));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(serve(request("close", nullptr, a)), json::object());
  ASSERT_TRUE(eventually([&] { return server_.answer(trial_id).has_value(); }));
  auto record = *server_.answer(trial_id);
  EXPECT_EQ(record["journey"], "notes") << record.dump();
  EXPECT_EQ(record["result"], "passed") << record.dump();
  EXPECT_TRUE(drops_.empty());
  EXPECT_TRUE(try_engine_permit(*engines_).has_value());
}

TEST_F(ExplorerTest, AWorkerLeftOwingAnAnswerIsDroppedBeforeTheDesktopIsLent) {
  make(2);
  worker_->answers.set("open", fake::Answer::hang());
  EXPECT_EQ(serve(request("open", json{{"app", "notepad"}})), error("start: notepad did not open within 45s"));
  EXPECT_EQ(drops_, std::vector<std::string>{"permit held"});
  EXPECT_TRUE(try_engine_permit(*engines_).has_value());

  // A step that gave up on the worker: the worker goes when the session does.
  worker_->answers.set("open", fake::Answer::value(json{{"bounds", json{{"height", 1}, {"width", 1}, {"x", 0}, {"y", 0}}},
                                                        {"process", "notepad.exe"}, {"process_id", 4}, {"title", "N"}}));
  const auto a = new_id();
  ASSERT_EQ(serve(request("open", json{{"app", "notepad"}}, a))["app"], "notepad");
  session_of(a)->worker_owes_answer->store(true);
  EXPECT_EQ(serve(request("close", nullptr, a)), json::object());
  EXPECT_EQ(drops_, (std::vector<std::string>{"permit held", "permit held"}));
  EXPECT_TRUE(try_engine_permit(*engines_).has_value());
}

TEST_F(ExplorerTest, TrialAnswersTheRecordWithItsEvidenceInlined) {
  make(1);
  LogCapture logs;
  auto answer = serve(request("try", json{{"journey", browser_journey_json("app.step('one'); app.screenshot('first'); app.screenshot('last');")}}));
  EXPECT_EQ(answer["journey"], "shop") << answer.dump();
  EXPECT_EQ(answer["revision"], 0);
  ASSERT_TRUE(answer["evidence"].is_array());
  for (const auto& item : answer["evidence"]) EXPECT_TRUE(item.contains("data"));
  EXPECT_NE(logs.text().find("trial run finished journey=\"shop\" result="), std::string::npos) << logs.text();
  EXPECT_EQ(explorer_->slots.available(), 1u);
}

TEST_F(ExplorerTest, AnswersAreRetriedFiveTimesUnlessRefused) {
  make(1);
  LogCapture logs;
  auto r = request("try", json::object());
  const auto session = r.session;
  bool in_flight_at_post = true;
  server_.on_answer = [&](const std::string&) {
    std::lock_guard lock(explorer_->in_flight_mutex);
    in_flight_at_post = explorer_->in_flight.contains(session);
  };
  {
    std::lock_guard lock(explorer_->in_flight_mutex);
    explorer_->in_flight.insert(session);
  }
  server_.fail_answers(http_error(404, "nope"), 1);
  serve(r);
  EXPECT_FALSE(in_flight_at_post);
  EXPECT_EQ(server_.attempts(), 1u);
  EXPECT_NE(logs.text().find("exploration answer rejected: HTTP 404: nope request=" + r.id.text()), std::string::npos);
  EXPECT_TRUE(clock_->sleeps().empty());

  for (auto status : {429, 503}) {
    auto before = server_.attempts();
    auto sleeps = clock_->sleeps().size();
    server_.fail_answers(http_error(status, "later", 0), 5);
    auto again = request("close", nullptr);
    serve(again);
    EXPECT_EQ(server_.attempts() - before, 5u);
    EXPECT_FALSE(server_.answer(again.id).has_value());
    auto all = clock_->sleeps();
    std::vector<std::chrono::steady_clock::duration> waited(all.begin() + static_cast<long>(sleeps), all.end());
    EXPECT_EQ(waited, (std::vector<std::chrono::steady_clock::duration>{1s, 2s, 4s, 8s, 16s}));
  }
  const auto text = logs.text();
  std::size_t warnings = 0;
  for (auto at = text.find("exploration answer: HTTP"); at != std::string::npos; at = text.find("exploration answer: HTTP", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 10u);
}

TEST_F(ExplorerTest, PollCarriesTheCapacityLeftAndDispatchesEverything) {
  auto e = make(2, RunHook([](ExploreRequest) -> boost::asio::awaitable<json> { co_return json{{"ok", true}}; }));
  start_loop();
  until_polls(1);
  EXPECT_EQ(server_.polls()[0].capacity, 2u);
  EXPECT_TRUE(server_.polls()[0].sessions.empty());

  // "open" and "try" count as held from their dispatch, the other ops never.
  browser_gate_.emplace();
  auto open = request("open", json{{"start_url", "https://a.test/"}});
  auto trial = request("try", json{{"journey", browser_journey_json()}});
  server_.reply({open, trial, request("do", nullptr), request("run", nullptr), request("bogus", nullptr)});
  until_polls(2);
  auto second = server_.polls()[1];
  EXPECT_EQ(second.capacity, 0u);
  std::sort(second.sessions.begin(), second.sessions.end());
  std::vector<std::string> expected{open.session.text(), trial.session.text()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(second.sessions, expected);

  // More held than offered (an id in the table and in flight at once, say) offers nothing.
  browser_gate_->set(true);
  ASSERT_TRUE(eventually([&] { return server_.answer(open.id) && server_.answer(trial.id); }));
  {
    std::lock_guard lock(e->in_flight_mutex);
    e->in_flight.insert(open.session);
    e->in_flight.insert(new_id());
  }
  server_.reply(std::vector<ExploreRequest>{});
  until_polls(3);
  EXPECT_EQ(server_.polls()[2].capacity, 0u);
  EXPECT_EQ(server_.polls()[2].sessions.size(), 3u);
  {
    std::lock_guard lock(e->in_flight_mutex);
    e->in_flight.clear();
  }
}

// A server may send any number of requests at once: only so many are handled together, the
// loop polls again once there is room, and every request is still answered.
TEST_F(ExplorerTest, RequestsBeyondTheTaskBoundWaitForRoom) {
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> released{false};
  make(1, RunHook([&](ExploreRequest) -> boost::asio::awaitable<json> {
    const int now = ++running;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    while (!released.load()) co_await ql_core::sleep_for(5ms);
    --running;
    co_return json{{"ok", true}};
  }));
  start_loop();
  until_polls(1);
  std::vector<ExploreRequest> many;
  for (int i = 0; i < 100; ++i) many.push_back(request("run", nullptr));
  server_.reply(many);
  ASSERT_TRUE(eventually([&] { return running.load() == 64; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(running.load(), 64);
  EXPECT_EQ(server_.polls().size(), 1u);  // no poll while the answer's requests wait for room
  released = true;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : many)
      if (!server_.answer(r.id)) return false;
    return true;
  }));
  EXPECT_EQ(peak.load(), 64);
}

// A flood of commands on one busy session is refused beyond a few: the others' requests are
// still served and the loop keeps polling; the session's own commands run in their turn.
TEST_F(ExplorerTest, OneBusySessionLeavesTheOthersServed) {
  make(2);
  const auto a = new_id(), b = new_id();
  serve(request("open", json{{"start_url", "https://a.test/"}}, a));
  serve(request("open", json{{"start_url", "https://b.test/"}}, b));
  auto gate = std::make_shared<ql_core::OneShot<bool>>();
  page(0)->answers.push("evaluate", fake::Answer::gated(gate, "text"));
  start_loop();
  until_polls(1);
  std::vector<ExploreRequest> flood;
  for (int i = 0; i < 66; ++i) flood.push_back(request("do", json{{"script", "app.readText();"}}, a));
  auto observe = request("observe", nullptr, b);
  flood.push_back(observe);
  server_.reply(flood);
  EXPECT_TRUE(eventually([&] { return server_.answer(observe.id).has_value(); }));
  EXPECT_EQ(server_.answer(observe.id).value_or(json())["result"], "passed");
  EXPECT_TRUE(eventually([&] { return server_.polls().size() >= 2; }));
  const auto busy = error(session_busy_refusal(kCommandsPerSession));
  std::size_t refused = 0;
  for (int i = 0; i < 66; ++i)
    if (server_.answer(flood[i].id) == busy) ++refused;
  EXPECT_EQ(refused, 66u - kCommandsPerSession);
  gate->set(true);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : flood)
      if (!server_.answer(r.id)) return false;
    return true;
  }));
  EXPECT_EQ((*server_.answer(flood[0].id))["result"], "passed");
  EXPECT_EQ(serve(request("do", json{{"script", "1"}}, a))["result"], "passed");  // its count is back
}

// Only an open or a try puts its session in flight, and only it takes it out again.
TEST_F(ExplorerTest, AnotherRequestForAnIdInFlightLeavesItThere) {
  make(2);
  auto open = request("open", json{{"start_url", "https://a.test/"}});
  {
    std::lock_guard lock(explorer_->in_flight_mutex);
    explorer_->in_flight.insert(open.session);
  }
  auto other = request("do", json{{"script", "1"}});
  other.session = open.session;
  serve(other);
  std::lock_guard lock(explorer_->in_flight_mutex);
  EXPECT_TRUE(explorer_->in_flight.contains(open.session));
  explorer_->in_flight.clear();
}

TEST_F(ExplorerTest, ReapingSkipsBusySessionsAndClosesEachOnce) {
  auto e = make(3);
  LogCapture logs;
  const auto idle = new_id(), busy = new_id(), crashed = new_id();
  for (auto id : {idle, busy, crashed}) ASSERT_EQ(serve(request("open", json{{"start_url", "https://a.test/"}}, id))["result"], "passed");
  auto busy_held = [&] {
    std::lock_guard lock(e->table_mutex);
    return e->session_table.at(busy).held;
  }();
  auto guard = block(busy_held->lock.lock());
  // Both are past their idle limit; one is being worked on.
  clock_->advance(601s);
  page(2)->has_crashed = true;
  session_of(crashed)->closed = true;  // closed already: not closed again

  start_loop();
  until_polls(1);
  EXPECT_EQ(session_of(idle), nullptr);
  EXPECT_EQ(session_of(crashed), nullptr);
  EXPECT_NE(session_of(busy), nullptr);
  EXPECT_EQ(page(0)->answers.count("close"), 1u);
  EXPECT_EQ(page(2)->answers.count("close"), 0u);
  guard.unlock();
  server_.reply(std::vector<ExploreRequest>{});
  until_polls(2);
  EXPECT_EQ(session_of(busy), nullptr);
  EXPECT_EQ(page(1)->answers.count("close"), 1u);
  EXPECT_EQ(server_.polls()[1].capacity, 3u);
  const auto text = logs.text();
  EXPECT_NE(text.find("exploration session ended (idle, expired or crashed) session=" + busy.text()), std::string::npos);
}

// A stop closes a session a request is working on too: its run is ended, so the request lets
// go at once, and the session is closed and logged as stopped.
TEST_F(ExplorerTest, AStopEndsABusySessionsRunAndLogsItStopped) {
  make(2);
  LogCapture logs;
  const auto a = new_id(), idle = new_id();
  ASSERT_EQ(serve(request("open", json{{"start_url", "https://a.test/"}}, a))["result"], "passed");
  ASSERT_EQ(serve(request("open", json{{"start_url", "https://a.test/"}}, idle))["result"], "passed");
  const auto looked = page(0)->answers.count("evaluate");
  auto waiting = request("do", json{{"script", "app.readText();\napp.wait(9000);"}}, a);
  const auto waiting_id = waiting.id;
  auto running = serve_in_background(std::move(waiting));
  // The step runs: its script has read the page.
  ASSERT_TRUE(eventually([&] { return page(0)->answers.count("evaluate") > looked; }));

  block(stop_sessions(explorer_, std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(session_of(a), nullptr);
  EXPECT_EQ(session_of(idle), nullptr);
  EXPECT_EQ(page(0)->answers.count("close"), 1u);
  EXPECT_EQ(page(1)->answers.count("close"), 1u);
  ASSERT_TRUE(eventually([&] { return server_.answer(waiting_id).has_value(); }));
  auto answer = *server_.answer(waiting_id);
  EXPECT_EQ(answer["result"], "error") << answer.dump();
  EXPECT_EQ(answer["message"], "the runner stopped") << answer.dump();
  const auto text = logs.text();
  for (const auto& id : {a, idle})
    EXPECT_NE(text.find("exploration session stopped session=" + id.text()), std::string::npos) << text;
}

TEST_F(ExplorerTest, FailedPollsBackOffAndQuickEmptyPollsAreSpacedASecond) {
  make(1);
  LogCapture logs;
  start_loop();
  server_.reply(std::unexpected(ApiError::transport("connection refused")));
  server_.reply(std::unexpected(http_error(503, "busy", 0)));
  server_.reply(std::unexpected(http_error(503, "busy", 7)));
  server_.reply(std::unexpected(http_error(503, "busy", std::numeric_limits<std::uint64_t>::max())));
  for (int i = 0; i < 36; ++i) server_.reply(std::unexpected(http_error(500, "down")));
  server_.reply(std::vector<ExploreRequest>{});
  server_.reply(std::unexpected(http_error(500, "again")));
  until_polls(43);
  auto sleeps = clock_->sleeps();
  ASSERT_GE(sleeps.size(), 42u);
  EXPECT_EQ(sleeps[0], 2s);
  EXPECT_EQ(sleeps[1], 1s);  // Retry-After 0 still waits a second
  EXPECT_EQ(sleeps[2], 7s);
  EXPECT_EQ(sleeps[3], std::chrono::hours(1));  // a Retry-After beyond an hour is capped
  EXPECT_EQ(sleeps[4], 32s);  // the 5th failure
  EXPECT_EQ(sleeps[39], 32s);
  EXPECT_GT(sleeps[40], 900ms);  // an empty answer that came at once
  EXPECT_LE(sleeps[40], 1s);
  EXPECT_EQ(sleeps[41], 2s);  // the count starts again after a success

  const auto text = logs.text();
  std::vector<std::string> warned;
  for (auto at = text.find("exploration poll: "); at != std::string::npos; at = text.find("exploration poll: ", at + 1))
    warned.push_back(text.substr(at, text.find('\n', at) - at));
  // Every failure, and a Retry-After that was capped says so.
  std::vector<std::string> expected = {"exploration poll: connection refused", "exploration poll: HTTP 503: busy",
                                       "exploration poll: HTTP 503: busy",
                                       "exploration poll: HTTP 503: busy (Retry-After 18446744073709551615 s capped at 3600 s)"};
  expected.insert(expected.end(), 36, "exploration poll: HTTP 500: down");
  expected.push_back("exploration poll: HTTP 500: again");
  EXPECT_EQ(warned, expected);
}

}  // namespace
}  // namespace quenlore_agent::testing
