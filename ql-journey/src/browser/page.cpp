#include "ql_journey/browser/page.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ql_core/log.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page_script.h"

namespace ql_journey {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kCleanupLimit = 5s;
// How often an opening waiting for its page's set-up looks for a crash or its caller leaving.
constexpr auto kOpeningPoll = 50ms;
// The browser answers whether a page's renderer is gone itself: an answer that does not come
// within this is taken for a live page.
constexpr auto kCrashCheckLimit = 2s;

// Every request pauses for the host guard, and every authentication challenge for an answer.
json intercept_all() {
  return json{{"handleAuthRequests", true},
              {"patterns", json::array({json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}};
}

json auto_attach() {
  return json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

std::string string_member(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json one_member(const char* key, json value) {
  json o = json::object();
  o[key] = std::move(value);
  return o;
}

json target_params(const std::string& context_id, Viewport viewport) {
  return json{{"url", "about:blank"},
              {"browserContextId", context_id},
              {"width", viewport.width},
              {"height", viewport.height}};
}

// A context whose every connection goes through its host gate (none only in benchmarks).
json context_params(const HostGate* gate) {
  if (!gate) return json{{"disposeOnDetach", true}};
  return json{{"disposeOnDetach", true},
              {"proxyServer", gate->proxy_server()},
              {"proxyBypassList", std::string(kGateBypassList)}};
}

json attach_params(const std::string& target_id) {
  return json{{"targetId", target_id}, {"flatten", true}};
}

std::vector<std::pair<std::string, json>> page_setup(Viewport viewport) {
  return {
      {"Page.enable", json::object()},
      {"Page.setLifecycleEventsEnabled", one_member("enabled", true)},
      {"DOM.enable", json::object()},
      {"Accessibility.enable", json::object()},
      // For the main document's own failures (a site that resets mid-answer): no body is
      // kept for the protocol to read.
      {"Network.enable", json{{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}}},
      {"Emulation.setDeviceMetricsOverride", json{{"width", viewport.width},
                                                  {"height", viewport.height},
                                                  {"deviceScaleFactor", 1},
                                                  {"mobile", false}}},
      // Not into the blank document the page opens on: a journey's clicks come after its first
      // navigation, and a world made there would only slow every opening down.
      {"Page.addScriptToEvaluateOnNewDocument", json{{"source", press_watch_script()},
                                                     {"worldName", std::string(press_watch_world())}}},
      {"Fetch.enable", intercept_all()},
      {"Target.setAutoAttach", auto_attach()},
  };
}

bool is_main_frame(const json& params, const std::string& target_id) {
  if (!params.is_object()) return false;
  auto it = params.find("frameId");
  return it != params.end() && it->is_string() && it->get_ref<const std::string&>() == target_id;
}

// No credentials are ever given. The page's own document is left to the browser, which fails
// its navigation at once; any other request is answered with the server's refusal, which the
// browser would otherwise keep waiting on.
json decline_challenge(const json& event_params, const std::string& target_id) {
  json request_id = nullptr;
  if (event_params.is_object())
    if (auto it = event_params.find("requestId"); it != event_params.end()) request_id = *it;
  bool own_document = string_member(event_params, "resourceType") == "Document" &&
                      is_main_frame(event_params, target_id);
  return json{{"requestId", std::move(request_id)},
              {"authChallengeResponse", json{{"response", own_document ? "Default" : "CancelAuth"}}}};
}

asio::awaitable<void> attach_child_target(CdpConnection connection, std::string session_id) {
  // Interception first, then the child's own children, then let it run.
  co_await send_cdp_command(connection, session_id, "Fetch.enable", intercept_all());
  co_await send_cdp_command(connection, session_id, "Target.setAutoAttach", auto_attach());
  co_await send_cdp_command(connection, session_id, "Runtime.runIfWaitingForDebugger",
                            json::object());
}

asio::awaitable<void> release_target(CdpConnection connection, std::string session_id) {
  co_await send_cdp_command(connection, session_id, "Runtime.runIfWaitingForDebugger",
                            json::object());
  co_await send_cdp_command(connection, std::nullopt, "Target.detachFromTarget",
                            one_member("sessionId", session_id));
}

asio::awaitable<void> ignore_answer(asio::awaitable<CdpResult> command) {
  co_await std::move(command);
}

asio::awaitable<void> dispatch_page_events(std::shared_ptr<EventQueue> queue,
                                           std::shared_ptr<std::atomic<bool>> stopped,
                                           std::string target_id, std::string session_id,
                                           CdpConnection connection,
                                           std::shared_ptr<PageState> state,
                                           std::shared_ptr<const std::vector<std::string>> allow,
                                           std::shared_ptr<RunControl> run,
                                           std::weak_ptr<HostGate> gate) {
  for (;;) {
    std::optional<CdpEvent> event;
    try {
      event = co_await queue->pop();
    } catch (const std::exception&) {
      break;
    }
    if (!event || stopped->load()) break;
    handle_page_event(*event, target_id, session_id, connection, *state, *allow, *run, gate.lock());
  }
}

// Closes what a failed or abandoned opening created, unless the opening succeeded.
struct OpeningGuard {
  CdpConnection connection;
  std::string session_id, target_id, context_id;
  PageEvents events;
  bool armed = true;
  ~OpeningGuard() {
    if (!armed || !connection.valid() || context_id.empty()) return;
    asio::co_spawn(connection.executor(),
                   discard_page(connection, session_id, target_id, context_id, events),
                   asio::detached);
  }
};

}  // namespace

std::uint64_t WatchedCounter::value() const {
  std::lock_guard lock(mu_);
  return value_;
}

void WatchedCounter::increment() {
  std::vector<std::shared_ptr<Wake>> woken;
  {
    std::lock_guard lock(mu_);
    ++value_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->try_send(boost::system::error_code{});
}

asio::awaitable<std::uint64_t> WatchedCounter::changed(std::uint64_t seen) {
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mu_);
      if (value_ != seen) co_return value_;
      wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
      waiters_.push_back(wake);
    }
    try {
      co_await wake->async_receive(asio::use_awaitable);
    } catch (...) {
      std::lock_guard lock(mu_);
      std::erase(waiters_, wake);
      throw;
    }
  }
}

void MainFrameNavigations::requested(const std::string& id, std::string url) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  auto at = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == id; });
  if (at != requests_.end()) {
    at->failure.url = std::move(url);  // redirected
    return;
  }
  if (requests_.size() == kKept) requests_.pop_front();
  requests_.push_back(Request{id, Failure{std::move(url), {}, Clock::now()}});
  ++asked_;
}

void MainFrameNavigations::failed(const std::string& id, std::string error, bool canceled) {
  std::lock_guard lock(mu_);
  auto at = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == id; });
  if (at == requests_.end()) return;
  at->ended = true;
  if (canceled || error.empty() || error == "net::ERR_ABORTED" || at->failed) return;
  at->failure.error = std::move(error);
  at->failed = true;
}

void MainFrameNavigations::finished(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& r : requests_)
    if (r.id == id) r.ended = true;
}

void MainFrameNavigations::committed(std::string loader_id, std::string url, std::string unreachable_url) {
  std::lock_guard lock(mu_);
  for (auto& r : requests_)
    if (r.id == loader_id) r.committed = true;
  shown_loader_ = std::move(loader_id);
  shown_url_ = std::move(url);
  shown_unreachable_ = std::move(unreachable_url);
}

void MainFrameNavigations::moved_within_document(std::string url) {
  std::lock_guard lock(mu_);
  shown_url_ = std::move(url);
}

std::string MainFrameNavigations::committed_url() const {
  std::lock_guard lock(mu_);
  return shown_url_;
}

std::optional<std::string> MainFrameNavigations::url_of(const std::string& loader_id) const {
  std::lock_guard lock(mu_);
  for (const auto& r : requests_)
    if (r.id == loader_id) return r.failure.url;
  return std::nullopt;
}

std::optional<MainFrameNavigations::Failure> MainFrameNavigations::failure_of(const std::string& loader_id) const {
  std::lock_guard lock(mu_);
  for (const auto& r : requests_)
    if (r.id == loader_id && r.failed) return r.failure;
  return std::nullopt;
}

std::optional<MainFrameNavigations::Failure> MainFrameNavigations::shown_failure() const {
  std::lock_guard lock(mu_);
  // A document that began to show and then failed; else the error page's own navigation, the
  // latest to that URL.
  for (auto r = requests_.rbegin(); r != requests_.rend(); ++r)
    if (r->id == shown_loader_ && r->failed) return r->failure;
  if (shown_unreachable_.empty()) return std::nullopt;
  for (auto r = requests_.rbegin(); r != requests_.rend(); ++r)
    if (r->failure.url == shown_unreachable_) return r->failed ? std::optional(r->failure) : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> MainFrameNavigations::pending() const {
  std::lock_guard lock(mu_);
  if (requests_.empty() || requests_.back().ended || requests_.back().committed) return std::nullopt;
  return requests_.back().failure.url;
}

bool MainFrameNavigations::latest_failed() const {
  std::lock_guard lock(mu_);
  return !requests_.empty() && requests_.back().failed;
}

std::uint64_t MainFrameNavigations::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

void PageEvents::stop() const {
  if (!queue_) return;
  stopped_->store(true);
  queue_->close();
}

void note_page_crash(PageState& state, RunControl& run, const CdpConnection& connection,
                     const std::string& session_id) {
  state.crashed.store(true);
  // While it opens, the opening sees the crash and fails; after, the run ends.
  if (!state.opening.load())
    run.end(EndReason{"the page crashed", std::nullopt, false, ql_core::RunResult::Error});
  // Only then: a command failed by it finds the run already ended. The browser never answers
  // the commands of a page without a renderer, so whatever waits on them (a click that aims,
  // the release after it) would hold the run to its time-out.
  end_session_commands(connection, session_id, "the page crashed");
}

void handle_page_event(const CdpEvent& event, const std::string& target_id,
                       const std::string& session_id, const CdpConnection& connection, PageState& state,
                       const std::vector<std::string>& allow_hosts, RunControl& run,
                       std::shared_ptr<HostGate> gate) {
  const auto& m = event.method;
  const auto& p = event.params;
  if (m == "Fetch.requestPaused") {
    guard_paused_request(event, target_id, allow_hosts, run, connection, std::move(gate));
  } else if (m == "Network.requestWillBeSent") {
    if (is_main_frame(p, target_id) && string_member(p, "type") == "Document")
      if (auto request = p.find("request"); request != p.end())
        state.navigations.requested(string_member(p, "requestId"), string_member(*request, "url"));
  } else if (m == "Network.loadingFailed") {
    if (string_member(p, "type") == "Document") {
      auto canceled = p.find("canceled");
      state.navigations.failed(string_member(p, "requestId"), string_member(p, "errorText"),
                               canceled != p.end() && *canceled == true);
    }
  } else if (m == "Network.loadingFinished") {
    state.navigations.finished(string_member(p, "requestId"));
  } else if (m == "Page.frameNavigated") {
    // The main frame's own document: its frame has no parent.
    if (auto frame = p.find("frame"); frame != p.end() && frame->is_object() &&
                                      string_member(*frame, "id") == target_id && !frame->contains("parentId"))
      // The browser tells of a document's address without its fragment, and of the fragment
      // apart.
      state.navigations.committed(string_member(*frame, "loaderId"),
                                  string_member(*frame, "url") + string_member(*frame, "urlFragment"),
                                  string_member(*frame, "unreachableUrl"));
  } else if (m == "Page.navigatedWithinDocument") {
    if (is_main_frame(p, target_id)) state.navigations.moved_within_document(string_member(p, "url"));
  } else if (m == "Fetch.authRequired") {
    asio::co_spawn(connection.executor(),
                   ignore_answer(send_cdp_command(connection, event.session_id,
                                                  "Fetch.continueWithAuth", decline_challenge(p, target_id))),
                   asio::detached);
  } else if (m == "Page.lifecycleEvent") {
    if (!is_main_frame(p, target_id)) return;
    auto name = string_member(p, "name");
    if (name == "init") {
      state.loading.store(true);
      state.documents.fetch_add(1);
    } else if (name == "load") {
      state.loading.store(false);
      state.loads.increment();
    }
  } else if (m == "Page.loadEventFired") {
    state.loads.increment();
  } else if (m == "Page.frameStartedLoading") {
    if (is_main_frame(p, target_id)) state.loading.store(true);
  } else if (m == "Page.frameStoppedLoading") {
    if (is_main_frame(p, target_id)) state.loading.store(false);
  } else if ((m == "Inspector.targetCrashed" && event.session_id == session_id) ||
             (m == "Target.targetCrashed" && string_member(p, "targetId") == target_id)) {
    // The page's own renderer. Its children's sessions (a pop-up, a frame of another site, a
    // worker) are told of their own renderers going, which leaves the page as it is.
    note_page_crash(state, run, connection, session_id);
  } else if (m == "Target.attachedToTarget") {
    if (p.is_object()) {
      auto it = p.find("sessionId");
      if (it == p.end() || !it->is_string()) return;
      // The browser's own attachment of this very page (announced late, after the page took
      // its context) is a second session on it: released and let go, not guarded twice.
      auto info = p.find("targetInfo");
      if (info != p.end() && string_member(*info, "targetId") == target_id) {
        asio::co_spawn(connection.executor(), release_target(connection, it->get<std::string>()),
                       asio::detached);
        return;
      }
      if (info != p.end() && string_member(*info, "type") == "page") state.opened_page.store(true);
      asio::co_spawn(connection.executor(),
                     attach_child_target(connection, it->get<std::string>()), asio::detached);
    }
  } else if (m == "Page.javascriptDialogOpening") {
    // Every dialog is accepted at once; no prompt text is sent.
    asio::co_spawn(
        connection.executor(),
        ignore_answer(send_cdp_command(connection, event.session_id, "Page.handleJavaScriptDialog",
                                       one_member("accept", true))),
        asio::detached);
  }
}

asio::awaitable<void> discard_page(CdpConnection connection, std::string session_id,
                                   std::string target_id, std::string browser_context_id,
                                   PageEvents events) {
  if (!session_id.empty()) unsubscribe_session(connection, session_id);
  events.stop();
  try {
    if (!target_id.empty())
      co_await ql_core::with_timeout(
          send_cdp_command(connection, std::nullopt, "Target.closeTarget",
                           one_member("targetId", target_id)),
          kCleanupLimit);
    if (!browser_context_id.empty())
      co_await ql_core::with_timeout(
          send_cdp_command(connection, std::nullopt, "Target.disposeBrowserContext",
                           one_member("browserContextId", browser_context_id)),
          kCleanupLimit);
  } catch (const std::exception&) {
  }
}

namespace {

// Whether the target of the session has lost its renderer (a spare page that crashed or was
// killed while it waited): commands to it would wait for a renderer that never comes. The
// browser answers "Inspector.enable" itself, after telling such a session of the crash.
asio::awaitable<bool> renderer_gone(const CdpConnection& connection, const std::string& session_id) {
  auto queue = std::make_shared<EventQueue>(connection.executor());
  subscribe_session(connection, session_id, std::make_shared<EventSink>(queue));
  co_await send_cdp_command(connection, session_id, "Inspector.enable", json::object());
  unsubscribe_session(connection, session_id);
  while (auto event = queue->try_pop())
    if (event->method == "Inspector.targetCrashed") co_return true;
  co_return false;
}

// Asks the page's target on a session of its own, so that the page's events are left as they
// are. The session and its route go again however the question ends (its caller's limit may
// drop it part-way).
asio::awaitable<bool> target_renderer_gone(CdpConnection connection, std::string target_id) {
  auto attached = co_await send_cdp_command(connection, std::nullopt, "Target.attachToTarget",
                                            attach_params(target_id));
  if (!attached) co_return false;
  struct Asking {
    CdpConnection connection;
    std::string session_id;
    ~Asking() {
      if (session_id.empty()) return;
      unsubscribe_session(connection, session_id);
      asio::co_spawn(connection.executor(),
                     ignore_answer(send_cdp_command(connection, std::nullopt, "Target.detachFromTarget",
                                                    one_member("sessionId", session_id))),
                     asio::detached);
    }
  };
  const Asking asking{connection, string_member(*attached, "sessionId")};
  if (asking.session_id.empty()) co_return false;
  co_return co_await renderer_gone(connection, asking.session_id);
}

// The page's set-up commands in order; the first failure, or none.
asio::awaitable<void> set_up_page(CdpConnection connection, std::string session_id,
                                  std::vector<std::pair<std::string, json>> setup,
                                  ql_core::OneShot<std::optional<CdpError>> done) {
  // Sent at once: the browser runs a session's commands in order, and the page is used only
  // once every one has answered, so none needs to wait a round trip for the one before it.
  auto results = co_await send_cdp_commands(connection, session_id, std::move(setup));
  for (auto& r : results) {
    if (!r) {
      done.set(r.error());
      co_return;
    }
  }
  done.set(std::nullopt);
}

asio::awaitable<OpResult<Page>> open_page_steps(CdpConnection connection, Viewport viewport,
                                                std::vector<std::string> allow_hosts,
                                                std::shared_ptr<RunControl> run,
                                                std::optional<SparePage> spare,
                                                std::shared_ptr<const HostRules> rules,
                                                std::shared_ptr<const std::atomic<bool>> abandoned) {
  auto fail = [](const CdpError& e) {
    return std::unexpected(OpError::error("browser: " + e.text()));
  };
  OpeningGuard guard;
  guard.connection = connection;
  std::shared_ptr<HostGate> gate;
  auto allow = std::make_shared<const std::vector<std::string>>(std::move(allow_hosts));
  // No host rules: a browser launched without gates (benchmarks only).
  if (spare && (spare->gate || !rules)) {
    guard.context_id = spare->context_id;
    guard.target_id = spare->target_id;
    gate = spare->gate;
    if (gate) gate->admit(allow, run);
  } else {
    if (rules) {
      auto started = HostGate::start(connection.executor(), rules);
      if (!started) co_return op_error("browser: " + started.error().message());
      gate = std::move(*started);
      gate->admit(allow, run);
    }
    auto context = co_await send_cdp_command(connection, std::nullopt,
                                             "Target.createBrowserContext", context_params(gate.get()));
    if (!context) co_return fail(context.error());
    guard.context_id = string_member(*context, "browserContextId");

    auto target = co_await send_cdp_command(connection, std::nullopt, "Target.createTarget",
                                            target_params(guard.context_id, viewport));
    if (!target) co_return fail(target.error());
    guard.target_id = string_member(*target, "targetId");
  }

  auto attached = co_await send_cdp_command(connection, std::nullopt, "Target.attachToTarget",
                                            attach_params(guard.target_id));
  if (!attached) co_return fail(attached.error());
  guard.session_id = string_member(*attached, "sessionId");
  if (spare && co_await renderer_gone(connection, guard.session_id))
    co_return op_error("browser: the spare page crashed");

  // The route and the event task exist before any domain is enabled: no event is lost.
  auto queue = std::make_shared<EventQueue>(connection.executor());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  subscribe_session(connection, guard.session_id, std::make_shared<EventSink>(queue));
  subscribe_context(connection, guard.context_id, guard.session_id);
  guard.events = PageEvents(queue, stopped);
  auto state = std::make_shared<PageState>();
  state->opening.store(true);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      dispatch_page_events(queue, stopped, guard.target_id, guard.session_id, connection, state, allow, run, gate),
      asio::detached);

  // A renderer that dies now never answers the set-up: its crash (or the caller giving up)
  // fails the opening at once, and the guard closes what was made. The set-up's own task ends
  // when the closed target's session fails its commands.
  ql_core::OneShot<std::optional<CdpError>> setup_done;
  asio::co_spawn(ex, set_up_page(connection, guard.session_id, page_setup(viewport), setup_done),
                 asio::detached);
  for (;;) {
    auto done = co_await ql_core::with_timeout(setup_done.wait(), kOpeningPoll);
    if (done) {
      if (state->crashed.load()) co_return op_error("browser: the page crashed");
      if (!*done) co_return op_error("browser: " + CdpError::closed().text());
      if (**done) co_return fail(***done);
      break;
    }
    if (state->crashed.load()) co_return op_error("browser: the page crashed");
    if (abandoned && abandoned->load()) co_return op_error("browser: the opening was abandoned");
  }
  // A crash seen from here on ends the run; one seen before fails the opening.
  state->opening.store(false);
  if (state->crashed.load()) co_return op_error("browser: the page crashed");

  guard.armed = false;
  Page page;
  page.session_id = guard.session_id;
  page.browser_context_id = guard.context_id;
  page.target_id = guard.target_id;
  page.connection = std::move(connection);
  page.state = std::move(state);
  page.allow_hosts = std::move(allow);
  page.run = std::move(run);
  page.events = guard.events;
  page.gate = std::move(gate);
  co_return page;
}

void discard_detached(const Page& page) {
  asio::co_spawn(page.connection.executor(),
                 discard_page(page.connection, page.session_id, page.target_id,
                              page.browser_context_id, page.events),
                 asio::detached);
}

// The opening runs as a task of its own, so that a caller who gives up part-way cannot leave
// a context, target or session behind: whoever comes second (the caller abandoning, or the
// task finishing) closes what was created.
struct Opening {
  std::mutex mu;
  bool abandoned = false;
  // The same, read by the opening without the lock: it stops waiting for the set-up.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ql_core::OneShot<OpResult<Page>> result;
};

}  // namespace

namespace {

asio::awaitable<OpResult<Page>> open_page_on(CdpConnection connection, Viewport viewport,
                                             std::vector<std::string> allow_hosts,
                                             std::shared_ptr<RunControl> run,
                                             std::optional<SparePage> spare,
                                             std::shared_ptr<const HostRules> rules) {
  auto opening = std::make_shared<Opening>();
  auto ex = co_await asio::this_coro::executor;
  auto task = [](std::shared_ptr<Opening> o, CdpConnection c, Viewport v,
                 std::vector<std::string> a, std::shared_ptr<RunControl> r,
                 std::optional<SparePage> sp,
                 std::shared_ptr<const HostRules> hr) -> asio::awaitable<void> {
    std::optional<OpResult<Page>> page;
    if (sp) {
      // A spare whose target went away fails its attach, or its session is detached and the
      // commands waiting on it fail: then it is closed and the page opened afresh. No time
      // limit of its own, which a loaded machine would overrun; the caller's limit holds.
      page = co_await open_page_steps(c, v, a, r, sp, hr, o->gone);
      if (!*page) {
        ql_core::logger("ql_journey::browser")->debug("spare page not taken: {}", page->error().message);
        page.reset();
        if (o->gone->load()) co_return;  // nobody waits for a fresh one
      }
    }
    if (!page)
      page = co_await open_page_steps(std::move(c), v, std::move(a), std::move(r), std::nullopt,
                                      std::move(hr), o->gone);
    std::lock_guard lock(o->mu);
    if (o->abandoned) {
      if (*page) discard_detached(**page);
      co_return;
    }
    o->result.set(std::move(*page));
  };
  asio::co_spawn(ex,
                 task(opening, std::move(connection), viewport, std::move(allow_hosts),
                      std::move(run), std::move(spare), std::move(rules)),
                 asio::detached);
  try {
    auto page = co_await opening->result.wait();
    if (!page) co_return op_error("browser: " + CdpError::closed().text());
    co_return std::move(*page);
  } catch (...) {
    std::lock_guard lock(opening->mu);
    opening->abandoned = true;
    opening->gone->store(true);
    if (opening->result.is_set()) {
      auto page = opening->result.wait_blocking();  // already set: does not block
      if (page && *page) discard_detached(**page);
    }
    throw;
  }
}

asio::awaitable<void> make_spare(CdpConnection connection, std::shared_ptr<SpareSlot> slot,
                                 Viewport viewport, std::shared_ptr<const HostRules> rules) {
  std::string context_id, target_id;
  std::shared_ptr<HostGate> gate;
  auto started = rules ? HostGate::start(connection.executor(), std::move(rules))
                       : ql_core::Result<std::shared_ptr<HostGate>>(nullptr);
  if (started) {
    gate = std::move(*started);
    auto context = co_await send_cdp_command(connection, std::nullopt,
                                             "Target.createBrowserContext", context_params(gate.get()));
    if (context) context_id = string_member(*context, "browserContextId");
  }
  if (!context_id.empty()) {
    auto target = co_await send_cdp_command(connection, std::nullopt, "Target.createTarget",
                                            target_params(context_id, viewport));
    if (target) target_id = string_member(*target, "targetId");
  }
  bool kept = false;
  {
    std::lock_guard lock(slot->mu);
    slot->preparing = false;
    if (!target_id.empty() && !slot->spare) {
      slot->spare = SparePage{context_id, target_id, viewport, gate};
      kept = true;
    }
  }
  if (!kept && !context_id.empty())
    co_await discard_page(connection, "", target_id, context_id, PageEvents());
}

}  // namespace

asio::awaitable<bool> page_renderer_gone(const Page& page) {
  if (page.state->crashed.load()) co_return true;
  auto gone = co_await ql_core::with_timeout(target_renderer_gone(page.connection, page.target_id),
                                             kCrashCheckLimit);
  if (!gone || !*gone) co_return false;
  note_page_crash(*page.state, *page.run, page.connection, page.session_id);
  co_return true;
}

asio::awaitable<CdpResult> attach_new_targets(const CdpConnection& connection) {
  // Pages (pop-ups among them) and shared workers have no parent that attaches them; frames,
  // dedicated and service workers are attached by their page's own session.
  json params = auto_attach();
  params["filter"] = json::array({json{{"type", "page"}}, json{{"type", "shared_worker"}}});
  co_return co_await send_cdp_command(connection, std::nullopt, "Target.setAutoAttach", params);
}

void prepare_spare_page(const BrowserProcess& browser) {
  const auto& slot = browser.spare_slot();
  if (!slot || browser.connection().is_closed()) return;
  Viewport viewport;
  {
    std::lock_guard lock(slot->mu);
    if (slot->spare || slot->preparing) return;
    slot->preparing = true;
    viewport = slot->next_viewport;
  }
  const auto& connection = browser.connection();
  asio::co_spawn(connection.executor(), make_spare(connection, slot, viewport, browser.host_rules()),
                 asio::detached);
}

asio::awaitable<OpResult<Page>> open_page(CdpConnection connection, Viewport viewport,
                                          std::vector<std::string> allow_hosts,
                                          std::shared_ptr<RunControl> run) {
  co_return co_await open_page_on(std::move(connection), viewport, std::move(allow_hosts),
                                  std::move(run), std::nullopt, nullptr);
}

asio::awaitable<OpResult<Page>> open_page(std::shared_ptr<BrowserProcess> browser,
                                          Viewport viewport, std::vector<std::string> allow_hosts,
                                          std::shared_ptr<RunControl> run) {
  if (!browser) co_return op_error("browser: " + CdpError::closed().text());
  std::optional<SparePage> spare, stale;
  if (const auto& slot = browser->spare_slot()) {
    std::lock_guard lock(slot->mu);
    slot->next_viewport = viewport;
    if (slot->spare) {
      // A spare of another size goes: the next one is made with this size.
      if (slot->spare->viewport == viewport)
        spare = std::move(slot->spare);
      else
        stale = std::move(slot->spare);
      slot->spare.reset();
    }
  }
  if (stale)
    asio::co_spawn(
        browser->connection().executor(),
        discard_page(browser->connection(), "", stale->target_id, stale->context_id, PageEvents()),
        asio::detached);
  auto page = co_await open_page_on(browser->connection(), viewport, std::move(allow_hosts),
                                    std::move(run), std::move(spare), browser->host_rules());
  // The next spare is made once this opening no longer competes with it.
  prepare_spare_page(*browser);
  co_return page;
}

}  // namespace ql_journey
