#include "ql_journey/explore/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ql_core/base64.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/run/evidence.h"
#include "ql_journey/script/check.h"

namespace ql_journey {

using nlohmann::json;
using ql_core::RunRecord;

namespace {

constexpr const char* kNoSnapshot = "(no snapshot: the page did not answer)\n";
constexpr const char* kDeadSurface = "the page crashed, the browser stopped or the app's worker ended";

// The session's worker, noting every request whose answer was not waited for (a time-out
// abandoned it): the worker may still act on it later.
class TrackedDesktop final : public DesktopOps {
 public:
  TrackedDesktop(std::shared_ptr<DesktopOps> inner, std::shared_ptr<std::atomic<bool>> owes)
      : inner_(std::move(inner)), owes_(std::move(owes)) {}

  asio::awaitable<OpResult<json>> request(std::string op, json fields) override {
    struct Pending {
      std::atomic<bool>& owes;
      bool answered = false;
      ~Pending() {
        if (!answered) owes.store(true);
      }
    } pending{*owes_};
    auto answer = co_await inner_->request(std::move(op), std::move(fields));
    pending.answered = true;
    co_return answer;
  }
  bool is_alive() const override { return inner_->is_alive(); }

 private:
  std::shared_ptr<DesktopOps> inner_;
  std::shared_ptr<std::atomic<bool>> owes_;
};

JourneyEntry session_journey(const OpenOptions& options) {
  JourneyEntry j;
  j.name = "explore";
  if (options.app) {
    j.target = JourneyTarget{DesktopTarget{*options.app}};
  } else {
    j.target = JourneyTarget{BrowserTarget{options.start_url, options.allow_hosts, options.viewport}};
  }
  j.timeout = kSessionRunWindow;
  return j;
}

constexpr auto kBacklogPoll = std::chrono::milliseconds(50);

template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  co_return co_await ql_core::race_deadline(std::move(op), Clock::now() + limit);
}

// Whether the session's page answers a trivial evaluation within `limit` (a desktop session
// always does here). Any answer counts, a failure too: only silence marks the page.
asio::awaitable<bool> page_answers(ExploreSession& session, std::chrono::milliseconds limit) {
  auto* page = session.surface.page();
  if (!page) co_return true;
  json params = json::object();
  params["expression"] = "1";
  params["returnByValue"] = true;
  co_return (co_await within(page->page_command("Runtime.evaluate", std::move(params)), limit)).has_value();
}

// Waits, at most `limit`, until the page has answered the snapshot commands given up on.
asio::awaitable<void> page_backlog_cleared(ExploreSession& session, Clock::duration limit) {
  const Instant until = Clock::now() + limit;
  while (session.page_backlog->load() > 0 && Clock::now() < until) co_await ql_core::sleep_for(kBacklogPoll);
}

template <class T, class Op>
asio::awaitable<void> run_page_stage(Surface surface, Op op, typename ql_core::OneShot<T>::Setter answer,
                                     std::shared_ptr<std::atomic<std::uint32_t>> backlog) {
  struct Answered {
    std::atomic<std::uint32_t>& backlog;
    ~Answered() { backlog.fetch_sub(1); }
  } answered{*backlog};
  answer.set(co_await op(surface));
}

// One stage of a snapshot, given up on at `deadline` (nothing is asked once that has passed).
// The browser works on a page's command until it has answered it, whoever still waits: a page
// stage runs as a task of its own, counted in the page's backlog until its answer comes. A
// desktop stage given up on is dropped (the worker notes the answer it still owes).
template <class T, class Op>
asio::awaitable<std::optional<T>> take_stage(ExploreSession& session, Op op, Instant deadline) {
  if (Clock::now() >= deadline) co_return std::nullopt;
  if (!session.surface.page()) co_return co_await ql_core::race_deadline(op(session.surface), deadline);
  ql_core::OneShot<T> answer;
  session.page_backlog->fetch_add(1);
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_page_stage<T>(session.surface, std::move(op), answer.setter(), session.page_backlog),
                 asio::detached);
  auto got = co_await ql_core::race_deadline(answer.wait(), deadline);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

ExploreAnswer still_silent() {
  ExploreAnswer answer;
  answer.result = ql_core::RunResult::Error;
  answer.message = kStillSilent;
  answer.snapshot = kNoSnapshot;
  return answer;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<OpenedSession, SessionOpenError>> open_session(EngineRef engine,
                                                                            OpenOptions options,
                                                                            ExploreTuning tuning) {
  auto control = RunControl::create(kSessionRunWindow);
  auto* browser = std::get_if<EngineRef::Browser>(&engine.value);
  auto* desktop = std::get_if<EngineRef::Desktop>(&engine.value);
  if (options.app.has_value() != (desktop != nullptr)) {
    co_return std::unexpected(SessionOpenError{"runner: the session's target does not match the engine"});
  }

  auto session = std::make_shared<ExploreSession>();
  session->journey = session_journey(options);
  session->control = control;
  session->tuning = tuning;

  if (browser) {
    const Viewport viewport = options.viewport.value_or(kDefaultViewport);
    auto allow = effective_allow_hosts(options.start_url, options.allow_hosts);
    auto opened = co_await within(browser->opener->open_page(std::move(allow), viewport, control),
                                  tuning.page_open_limit);
    if (!opened) co_return std::unexpected(SessionOpenError{"browser: opening a page timed out"});
    if (!*opened) co_return std::unexpected(SessionOpenError{browser_open_failure(opened->error())});
    session->surface = Surface{PageSurface{std::move(**opened)}};
  } else {
    auto client = track_worker_answers(desktop->client, session->worker_owes_answer);
    auto opened = co_await within(open_desktop_app(client, *options.app, kSessionContext, control),
                                  tuning.app_open_limit);
    if (!opened || !*opened) {
      SessionOpenError error;
      error.message = !opened ? "start: " + *options.app + " did not open within 45s"
                              : "start: " + open_error_text(opened->error());
      error.worker_owes_answer = session->worker_owes_answer->load();
      co_return std::unexpected(std::move(error));
    }
    session->surface = Surface{std::move(**opened)};
  }
  session->opened = session->last_use = Clock::now();

  RunRecord first = co_await run_session_step(*session, std::string(), true);
  ExploreAnswer answer = co_await snapshot_for_assistant(first, *session, options.screenshot);
  co_return OpenedSession{std::move(session), std::move(answer)};
}

asio::awaitable<RunRecord> run_session_step(ExploreSession& session, std::string script, bool navigate_first) {
  session.control->restart(session.tuning.step_window);
  JourneyEntry step = session.journey;
  step.script = std::move(script);
  RunRecord record = error_run(step, "");
  const RunLimits limits;  // the session step's bounds are the defaults, without full evidence
  co_return co_await run_steps(std::move(record), Clock::now(), session.surface, session.control, step, limits,
                               navigate_first, session.tuning.run);
}

asio::awaitable<ExploreAnswer> run_session_command(ExploreSession& session, std::string script, bool screenshot) {
  session.last_use = Clock::now();
  if (session.closed) {
    ExploreAnswer closed;
    closed.result = ql_core::RunResult::Error;
    closed.message = "the session is closed";
    co_return closed;
  }
  if (session.unresponsive && !session_is_dead(session)) {
    if (!co_await page_answers(session, session.tuning.probe_limit)) co_return still_silent();
    session.unresponsive = false;
  }
  // The step's commands would only queue behind them, and its waits run out on them.
  if (!session_is_dead(session)) co_await page_backlog_cleared(session, session.tuning.step_window.to_chrono());
  std::optional<std::string> refusal;  // the script is not run
  if (session_is_dead(session)) {
    // Its page crashed or its worker ended: nothing would answer the script.
    refusal = kDeadSurface;
  } else if (script.size() > kSessionScriptLimit) {
    refusal = "script check: script is larger than 256 KiB";
  } else if (auto problems = check_script(script); !problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    refusal = "script check: " + joined;
  }
  RunRecord record;
  if (refusal) {
    JourneyEntry step = session.journey;
    record = error_run(step, *refusal);
  } else {
    record = co_await run_session_step(session, std::move(script), false);
  }
  co_return co_await snapshot_for_assistant(record, session, screenshot);
}

namespace {

// The page info, the tree and, when asked, the screenshot, each within the stage limit and all
// of it within the snapshot limit; the limit of the probe a silent page let run out. A page is
// first asked whether it answers at all, so that a frozen one costs the probe, not a stage;
// one that loaded a document since the last snapshot may still be laying it out (a large
// page, a loaded machine), and is given the snapshot's whole limit to answer. A stage that
// runs out is dropped, as a run drops a capture that runs out: the page answered, it is only
// slow to take in whole. On a page the stages after it are dropped too, since they would wait
// behind it.
asio::awaitable<std::optional<std::chrono::milliseconds>> take_snapshot_stages(ExploreSession& session,
                                                                              bool screenshot,
                                                                              ExploreAnswer& answer) {
  const auto& tuning = session.tuning;
  const Instant end = Clock::now() + tuning.snapshot_limit;
  const auto stage_end = [&] { return std::min(Clock::now() + tuning.stage_limit, end); };
  const auto* page_ops = session.surface.page();
  const bool page = page_ops != nullptr;
  const std::uint64_t documents = page ? page_ops->documents() : 0;
  const bool loaded = documents != session.documents_seen;
  session.documents_seen = documents;
  const auto probe = loaded ? tuning.snapshot_limit : std::min(tuning.probe_limit, tuning.snapshot_limit);
  if (!co_await page_answers(session, probe)) co_return probe;

  auto info = co_await take_stage<json>(session, [](const Surface& s) { return surface_info(s); }, stage_end());
  if (!info && page) co_return std::nullopt;
  if (info && info->is_object()) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = info->find(key);
      return it != info->end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    answer.url = text("url").value_or("");
    answer.title = text("title").value_or("");
    answer.app = text("app");
  }

  auto tree = co_await take_stage<OpResult<json>>(session, [](const Surface& s) { return accessibility_tree(s); },
                                                  stage_end());
  if (!tree && page) co_return std::nullopt;
  if (tree && *tree) answer.snapshot = redact_secrets(session.journey.secrets.values, render_snapshot_tree(**tree));

  if (screenshot) {
    co_await pause(tuning.screenshot_pause);
    auto shot = co_await take_stage<OpResult<CapturedImage>>(
        session, [](const Surface& s) { return capture_screenshot(s, ImageFormat::png()); }, stage_end());
    if (shot && *shot) {
      const auto& bytes = (*shot)->bytes;
      answer.screenshot = ql_core::base64_encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
  }
  co_return std::nullopt;
}

std::string silent_page_message(std::chrono::milliseconds limit) {
  return "the page did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

}  // namespace

asio::awaitable<ExploreAnswer> snapshot_for_assistant(const RunRecord& record, ExploreSession& session,
                                                      bool screenshot) {
  session.control->restart(kSnapshotRunWindow);
  ExploreAnswer answer;
  answer.snapshot = kNoSnapshot;
  // A surface known to be gone would only let each stage run out its limit.
  std::optional<std::chrono::milliseconds> silent;
  if (!session_is_dead(session)) silent = co_await take_snapshot_stages(session, screenshot, answer);
  if (silent) session.unresponsive = true;

  for (auto it = record.steps.rbegin(); it != record.steps.rend(); ++it) {
    if (it->line) {
      answer.line = it->line;
      break;
    }
  }
  answer.output = record.output;
  if (answer.output && answer.output->find(kHostGuardMarker) != std::string::npos) {
    *answer.output += kHostGuardAdvice;
  }
  answer.result = record.result;
  answer.message = record.message;
  // A step that passed on a page that no longer answers did not show the page working.
  if (silent && answer.result == ql_core::RunResult::Passed) {
    answer.result = ql_core::RunResult::Failed;
    answer.message = silent_page_message(*silent);
  }
  co_return answer;
}

std::shared_ptr<DesktopOps> track_worker_answers(std::shared_ptr<DesktopOps> inner,
                                                 std::shared_ptr<std::atomic<bool>> owes) {
  return std::make_shared<TrackedDesktop>(std::move(inner), std::move(owes));
}

Instant session_deadline(const ExploreSession& session) {
  return std::min(session.last_use + kSessionIdleLimit, session.opened + kSessionLifeLimit);
}

bool session_is_dead(const ExploreSession& session) {
  if (session.closed) return true;
  if (const auto* desktop = session.surface.desktop()) return !desktop->client || !desktop->client->is_alive();
  if (const auto* page = session.surface.page()) return page->crashed() || page->connection_closed();
  return false;
}

asio::awaitable<void> close_session(ExploreSession& session) {
  if (session.closed) co_return;
  session.closed = true;
  co_await close_surface(session.surface, session.tuning.run);
}

}  // namespace ql_journey
