#include "ql_journey/run/runner.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "ql_core/log.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_core/text.h"
#include "ql_core/uuid.h"
#include "ql_desktop/records.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/explore/session.h"
#include "ql_journey/run/actions.h"
#include "ql_journey/run/evidence.h"
#include "ql_journey/script/api.h"
#include "ql_journey/script/check.h"
#include "ql_journey/script/engine.h"

namespace ql_journey {

using ql_core::RunRecord;
using ql_core::RunResult;
using ql_core::StepRecord;
using ql_core::StepResult;
using nlohmann::json;

namespace {

constexpr const char* kRunEnded = "the run has ended";
// How long a page is given to give up a navigation it is still making when the run ends.
constexpr auto kStopLoadingWait = std::chrono::seconds(1);

std::shared_ptr<spdlog::logger> log() {
  static auto logger = ql_core::logger("ql_journey::runner");
  return logger;
}

// The run's worker. It serves one request at a time, so once the run has ended (its deadline
// passed with a request out, say) while the worker still owes it an answer, every later
// request would only queue behind that one: the closing evidence and the close are refused at
// once instead of each waiting out its own limit past the run's time-out. (Whoever holds a
// worker that owes an answer ends it; the next open ends the app.) While the run goes on,
// requests wait their turn as usual.
class RunDesktop final : public DesktopOps {
 public:
  RunDesktop(std::shared_ptr<DesktopOps> inner, std::shared_ptr<RunControl> control)
      : owes_(std::make_shared<std::atomic<bool>>(false)),
        inner_(track_worker_answers(std::move(inner), owes_)),
        control_(std::move(control)) {}

  asio::awaitable<OpResult<json>> request(std::string op, json fields) override {
    if (owes_->load() && control_->ended())
      co_return op_error("desktop: the worker has not answered an earlier request");
    co_return co_await inner_->request(std::move(op), std::move(fields));
  }
  bool is_alive() const override { return inner_->is_alive(); }

 private:
  std::shared_ptr<std::atomic<bool>> owes_;
  std::shared_ptr<DesktopOps> inner_;
  std::shared_ptr<RunControl> control_;
};

// Returns once the run has ended (a stop, a crash, the host guard) or its deadline has passed.
// A page whose own navigation is pending answers no script, so an action or the start page
// waiting on it would otherwise hold a stopped run until its own limit.
asio::awaitable<void> until_run_over(std::shared_ptr<RunControl> control) {
  return ql_core::until_passed(
      [control = std::move(control)] { return control->ended() ? Instant() : control->deadline(); },
      kRunEndPoll);
}

// While the run waits on its page (an action, the start page, the run's end), a time-out names
// the address the page is still opening, whoever notices the deadline first: the browser answers
// none of the page's scripts until that navigation ends, which is what held the run.
class WaitingOnPage {
 public:
  WaitingOnPage(const Surface& surface, RunControl& control) {
    const auto* on = std::get_if<PageSurface>(&surface.value);
    if (!on || !on->page) return;
    control_ = &control;
    control.set_waiting_on([page = on->page]() -> std::optional<std::string> {
      auto opening = page->pending_navigation();
      if (!opening) return std::nullopt;
      return std::string(kStillOpening) + *opening;
    });
  }
  ~WaitingOnPage() {
    if (control_) control_->set_waiting_on(nullptr);
  }
  WaitingOnPage(const WaitingOnPage&) = delete;
  WaitingOnPage& operator=(const WaitingOnPage&) = delete;

 private:
  RunControl* control_ = nullptr;
};

Instant saturating_add(Instant at, Clock::duration d) {
  return at > Instant::max() - d ? Instant::max() : at + d;
}

StepResult step_result(RunResult r) {
  switch (r) {
    case RunResult::Passed: return StepResult::Passed;
    case RunResult::Failed: return StepResult::Failed;
    case RunResult::Error: return StepResult::Error;
  }
  return StepResult::Error;
}

std::string text_argument(const std::vector<json>& args) {
  return !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
}

void open_step(RunState& st, std::string name) {
  const auto now = Clock::now();
  StepRecord step;
  step.name = std::move(name);
  step.offset_ms = ql_core::whole_millis(now - st.run_start);
  st.steps.push_back(std::move(step));
  st.step_start = now;
  st.step_open = true;
  st.screenshots = 0;
}

void ensure_step(RunState& st) {
  if (st.step_open) return;
  if (!st.steps.empty()) {
    st.step_open = true;
    return;
  }
  open_step(st, "start");
}

void attach_end_line(RunControl& control, std::optional<std::uint32_t> line) {
  if (!line) return;
  auto reason = control.end_reason();
  if (!reason || reason->line) return;
  reason->line = line;
  control.replace_end_reason(std::move(*reason));
}

// What the call loop keeps beside the run state.
struct Loop {
  RunState& st;
  std::uint32_t step_calls = 0;
};

asio::awaitable<HostAnswer> serve_step(Loop& loop, const HostCall& call) {
  auto& st = loop.st;
  std::string name = text_argument(call.args);
  if (name.empty()) {
    co_return std::unexpected(fail_op(st, "step", OpError::error("a step needs a name"), call.line));
  }
  // Steps are no actions, but each one grows the record: they get a bound of their own.
  if (++loop.step_calls > st.limits->max_actions) {
    std::string bound = "bounds: more than " + std::to_string(st.limits->max_actions) + " steps";
    st.control->end(EndReason{bound, call.line, false, RunResult::Error});
    co_return std::unexpected(std::move(bound));
  }
  if (st.step_open) {
    std::string closed = st.steps.back().name;
    co_await collect_evidence(st, StepResult::Passed, std::nullopt, std::nullopt);
    if (st.limits->stop_after && *st.limits->stop_after == closed) {
      st.control->end(EndReason{"stopped after step " + closed, std::nullopt, true, RunResult::Passed});
      co_return std::unexpected(kRunEnded);
    }
  }
  open_step(st, std::move(name));
  co_return json();
}

HostAnswer serve_secret(RunState& st, const HostCall& call) {
  std::string name = text_argument(call.args);
  const auto& secrets = st.journey->secrets;
  if (secrets.withheld.contains(name)) {
    return std::unexpected(fail_op(st, "secret",
                                   OpError::error(quoted_argument(name) +
                                                  " has no value here: trial runs and exploration get no "
                                                  "secrets; run the journey locally with --secrets, or deployed"),
                                   call.line));
  }
  if (secrets.values.contains(name)) return json();
  return std::unexpected(
      fail_op(st, "secret", OpError::error(quoted_argument(name) + " is not one of the journey's secrets"), call.line));
}

asio::awaitable<HostAnswer> serve_action(RunState& st, HostCall& call) {
  ensure_step(st);
  if (++st.actions > st.limits->max_actions) {
    st.actions = std::max(st.actions, st.limits->max_actions + 1);  // never wraps back
    std::string bound = "bounds: more than " + std::to_string(st.limits->max_actions) + " actions";
    st.control->end(EndReason{bound, call.line, false, RunResult::Error});
    co_return std::unexpected(std::move(bound));
  }
  auto& control = *st.control;
  // An explicit wait waits on nothing of the page's.
  std::optional<WaitingOnPage> waiting;
  if (call.op != "wait") waiting.emplace(*st.surface, control);
  auto done = co_await ql_core::race_limit(perform_action(st, call.op, call.args), until_run_over(st.control));
  if (!done) {
    // The deadline passed, or the run ended from elsewhere (whose reason stands).
    control.time_out(call.line);
    attach_end_line(control, call.line);
    co_return std::unexpected(kRunEnded);
  }
  if (!*done) {
    std::string text = fail_op(st, call.op, std::move(done->error()), call.line);
    attach_end_line(control, call.line);
    co_return std::unexpected(std::move(text));
  }
  if (control.ended()) {
    attach_end_line(control, call.line);
    co_return std::unexpected(kRunEnded);
  }
  co_return std::move(**done);
}

asio::awaitable<void> serve(Loop& loop, HostCall call) {
  auto& st = loop.st;
  auto& control = *st.control;
  // The op alone: arguments can hold typed text and secret values.
  log()->trace("run {}: call {}", st.run_id, call.op);
  if (Clock::now() >= control.deadline()) control.time_out(call.line);
  if (control.ended()) {
    call.reply.error(kRunEnded);
    co_return;
  }
  HostAnswer answer;
  if (call.op == "step") {
    answer = co_await serve_step(loop, call);
  } else if (call.op == "print") {
    append_output(st, text_argument(call.args));
    answer = json();
  } else if (call.op == "assert") {
    ensure_step(st);
    std::string message = !call.args.empty() && call.args[0].is_string() ? call.args[0].get<std::string>()
                                                                          : std::string("assertion failed");
    control.end(EndReason{message, call.line, false, RunResult::Failed});
    answer = std::unexpected(std::move(message));
  } else if (call.op == "secret") {
    answer = serve_secret(st, call);
  } else {
    answer = co_await serve_action(st, call);
  }
  // Page texts go back to the script without any secret value the page was given. (A refusal
  // ends the run, so its message reaches nothing the script could still do.)
  if (answer) redact_json(st.journey->secrets.values, *answer);
  call.reply.answer(std::move(answer));
}

// The next call, or nothing once the script has finished or the loop's limit passed (then
// `timed_out` is set).
asio::awaitable<std::optional<HostCall>> next_call(HostQueue& queue, Instant limit, bool& timed_out) {
  if (auto ready = queue.try_receive()) co_return ready;
  auto call = co_await ql_core::race_deadline(queue.receive(), limit);
  if (!call) {
    timed_out = true;
    co_return std::nullopt;
  }
  co_return std::move(*call);
}

// Stopped after a named step, or ended by a stop (which moves the deadline in) or a time-out:
// the run's end waits for nothing.
bool run_is_hurried(RunControl& control) {
  auto reason = control.end_reason();
  return (reason && reason->stop) || Clock::now() >= control.deadline();
}

// The page's last navigation, which no step waited for: a run about to pass waits for one still
// under way (within the evidence's time, counted from `began`, when the run's end began) and
// fails when it failed; a failed run's page that has just failed one is given a moment to show
// its error page, which loads at once, as evidence of a page between two documents is blank or
// none. A stop or a time-out waits for nothing here. Whatever ended the run, a navigation still
// under way is then stopped: the browser answers none of the page's scripts until it ends, and
// the evidence would wait out its own limits.
asio::awaitable<void> end_on_the_last_navigation(RunState& st, PageOps& page, bool script_failed, Instant began) {
  auto& control = *st.control;
  WaitingOnPage waiting(*st.surface, control);
  auto reason = control.end_reason();
  const bool hurried = run_is_hurried(control);
  if (!hurried && !reason && !script_failed) {
    Instant until = std::min(control.deadline(), began + st.tuning.capture_limit);
    // A failed one is read once its error page has loaded, as its evidence shows it. One whose
    // site is still being connected (a site that drops packets) holds the wait until that
    // connection is given up, as the gate does well within the browser's own limit, and the
    // usual wait counts from then: the failure still has to reach the page and its error page
    // to load, which a loaded machine takes more than a moment for. So the page fails alike
    // however its site is down. One that reached its site and waits for a slow answer is let go.
    while ((page.pending_navigation() || page.failing_navigation()) && !control.is_over()) {
      if (page.connecting_navigation())
        until = std::max(until, std::min(control.deadline(), Clock::now() + st.tuning.capture_limit));
      if (Clock::now() >= until) break;
      co_await ql_core::sleep_for(st.tuning.page_poll);
    }
    if (!control.end_reason())
      if (auto failed = page.failed_navigation(st.run_start))
        control.end(EndReason{std::move(*failed), std::nullopt, false, RunResult::Failed});
  } else if (!hurried) {
    const Instant until = Clock::now() + kStopLoadingWait;
    while (page.failing_navigation() && Clock::now() < std::min(until, control.deadline()))
      co_await ql_core::sleep_for(st.tuning.page_poll);
  }
  if (page.pending_navigation())
    co_await ql_core::with_timeout(page.page_command("Page.stopLoading", json::object()), kStopLoadingWait);
}

// Closes the last step with the run's outcome (none: passed) and takes its evidence.
asio::awaitable<std::optional<EndReason>> close_last_step(RunState& st,
                                                          const std::optional<ScriptFailure>& script_failure) {
  std::optional<EndReason> reason = st.control->end_reason();
  if (!reason && script_failure) {
    reason = EndReason{"script error: " + script_failure->message, script_failure->line, false, RunResult::Error};
  }
  if (!reason || reason->stop) {
    if (st.step_open) co_await collect_evidence(st, StepResult::Passed, std::nullopt, std::nullopt);
  } else {
    ensure_step(st);
    co_await collect_evidence(st, step_result(reason->result), reason->message, reason->line);
  }
  co_return reason;
}

}  // namespace

// A desktop application opened for the run: the worker's answer must be a window.
asio::awaitable<OpResult<DesktopSurface>> open_desktop_app(std::shared_ptr<DesktopOps> client, std::string app,
                                                           std::string context, std::shared_ptr<RunControl> control) {
  json fields = json::object();
  fields["app"] = app;
  fields["context"] = std::move(context);
  auto answer = co_await client->request("open", std::move(fields));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto window = ql_desktop::window_from_value(*answer); !window) {
    co_return op_error("desktop: unexpected answer: " + window.error().message());
  }
  co_return DesktopSurface{std::move(app), std::move(client), std::move(control)};
}

std::string open_error_text(const OpError& e) {
  return e.kind == OpErrorKind::RunOver ? std::string("aborted") : e.message;
}

std::string browser_open_failure(const OpError& e) {
  std::string text = open_error_text(e);
  return text.starts_with("browser: ") ? text : "browser: " + text;
}

std::string fail_op(RunState& state, std::string_view op, OpError error, std::optional<std::uint32_t> line) {
  if (error.kind == OpErrorKind::RunOver) {
    if (Clock::now() >= state.control->deadline()) state.control->time_out(line);
    return kRunEnded;
  }
  std::string text = std::string(op) + ": " + error.message;
  const RunResult result = error.kind == OpErrorKind::Fail ? RunResult::Failed : RunResult::Error;
  state.control->end(EndReason{text, line, false, result});
  return text;
}

asio::awaitable<RunRecord> run_steps(RunRecord record, Instant run_start, Surface& surface,
                                     std::shared_ptr<RunControl> control, const JourneyEntry& journey,
                                     const RunLimits& limits, bool open_start_page, RunTuning tuning) {
  RunState st(run_start, surface, control, journey, limits, record.run_id);
  st.tuning = tuning;
  const Instant deadline = control->deadline();

  if (open_start_page && journey.target.is_browser()) {
    WaitingOnPage waiting(surface, *control);
    auto nav = co_await ql_core::race_limit(navigate(surface, journey.target.browser()->start_url),
                                            until_run_over(control));
    if (!nav) {
      ensure_step(st);
      control->time_out();
    } else if (!*nav) {
      ensure_step(st);
      fail_op(st, "start", std::move(nav->error()), std::nullopt);
    }
  }

  std::optional<ScriptFailure> script_failure;
  if (!control->end_reason()) {
    auto queue = HostQueue::create(co_await asio::this_coro::executor);
    auto task = spawn_script(journey.script, queue, control);
    const Instant limit = saturating_add(deadline, tuning.loop_margin);
    Loop loop{st};
    bool timed_out = false;
    while (auto call = co_await next_call(*queue, limit, timed_out)) co_await serve(loop, std::move(*call));
    if (timed_out) control->time_out();
    // From here on the engine answers the script's calls itself.
    queue->close();
    auto outcome = co_await ql_core::race_deadline(task->outcome(), Clock::now() + tuning.script_end_wait);
    if (!outcome) {
      control->time_out();
    } else if (!*outcome) {
      script_failure = std::move(outcome->error());
    }
  }

  std::optional<EndReason> reason;
  if (auto* page = surface.page()) {
    const Instant began = Clock::now();
    co_await end_on_the_last_navigation(st, *page, script_failure.has_value(), began);
    // The page may begin another navigation as its evidence is taken (a handler that sets the
    // address a moment after the last click): one found once it is taken is looked at as one
    // under way when the end began, and the evidence is taken again of the page it leaves (but
    // for a stop or a time-out meanwhile).
    const bool step_open = st.step_open;
    const std::size_t kept = st.evidence.size();
    st.end_looked_at = page->navigations();
    st.end_looks_again = !run_is_hurried(*control);
    reason = co_await close_last_step(st, script_failure);
    if (st.end_looks_again && page->navigations() != *st.end_looked_at && !run_is_hurried(*control)) {
      drop_evidence_from(st, kept);
      st.step_open = step_open;
      co_await end_on_the_last_navigation(st, *page, script_failure.has_value(), began);
      st.end_looked_at = page->navigations();
      st.end_looks_again = false;
      reason = co_await close_last_step(st, script_failure);
    }
  } else {
    reason = co_await close_last_step(st, script_failure);
  }
  if (!reason || reason->stop) {
    record.result = RunResult::Passed;
    record.message = reason ? std::optional<std::string>(reason->message) : std::nullopt;
  } else {
    record.result = reason->result;
    record.message = reason->message;
  }

  // Declared steps the run never reached, matched one for one against those it ran.
  std::vector<std::string> pool;
  pool.reserve(st.steps.size());
  for (const auto& s : st.steps) pool.push_back(s.name);
  for (auto& name : list_declared_steps(journey.script)) {
    if (auto it = std::find(pool.begin(), pool.end(), name); it != pool.end()) {
      pool.erase(it);
      continue;
    }
    StepRecord never;
    never.name = std::move(name);
    never.result = StepResult::NotRun;
    st.steps.push_back(std::move(never));
  }

  record.duration_ms = ql_core::whole_millis(Clock::now() - run_start);
  if (auto hosts = control->blocked_hosts(); !hosts.empty()) {
    std::string line = "host guard blocked requests to: ";
    for (std::size_t i = 0; i < hosts.size(); ++i) line += (i ? ", " : "") + hosts[i];
    if (auto more = control->unlisted_blocked_hosts(); more > 0)
      line += (more < kCountedBlockedHosts ? " and " : " and at least ") + std::to_string(more) +
              " more";
    append_output(st, line);
  }
  record.output = st.output.empty() ? std::nullopt : std::optional<std::string>(std::move(st.output));
  record.steps = std::move(st.steps);
  record.evidence = std::move(st.evidence);
  redact_run(record, journey.secrets.values);
  co_return record;
}

asio::awaitable<RunRecord> run_journey(EngineRef engine, const JourneyEntry& journey, const RunLimits& limits,
                                       RunTuning tuning) {
  const auto started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const Instant run_start = Clock::now();
  RunRecord record = error_run(journey, "");
  record.run_id = ql_core::new_uuid_v4();
  record.started_at = ql_core::UtcTime(started_at.time_since_epoch());
  record.skipped_since_last = limits.skipped_since_last;

  if (auto problems = check_script(journey.script); !problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    record.message = "script check: " + joined;
    co_return record;
  }

  const auto timeout = std::min(journey.timeout, limits.max_timeout);
  auto control = RunControl::create(timeout);
  auto* browser = std::get_if<EngineRef::Browser>(&engine.value);
  auto* desktop = std::get_if<EngineRef::Desktop>(&engine.value);
  std::optional<Surface> surface;

  if (const auto* target = journey.target.browser(); target && browser) {
    const Viewport viewport = target->viewport.value_or(kDefaultViewport);
    auto allow = effective_allow_hosts(target->start_url, target->allow_hosts);
    auto opened = co_await ql_core::race_deadline(browser->opener->open_page(std::move(allow), viewport, control),
                                                  Clock::now() + tuning.page_open_limit);
    if (!opened || !*opened) {
      record.message = !opened ? std::string("browser: opening a page timed out")
                               : browser_open_failure(opened->error());
      record.duration_ms = ql_core::whole_millis(Clock::now() - run_start);
      co_return record;
    }
    surface.emplace(Surface{PageSurface{std::move(**opened)}});
  } else if (const auto* app = journey.target.desktop(); app && desktop) {
    auto opened = co_await ql_core::race_deadline(
        open_desktop_app(std::make_shared<RunDesktop>(desktop->client, control), app->app, "journey " + journey.name, control),
        control->deadline());
    if (!opened || !*opened) {
      if (!opened) {
        record.result = RunResult::Failed;
        record.message = "start: " + app->app + " did not open within the run's timeout";
      } else {
        record.result = opened->error().kind == OpErrorKind::Fail ? RunResult::Failed : RunResult::Error;
        record.message = "start: " + open_error_text(opened->error());
      }
      record.duration_ms = ql_core::whole_millis(Clock::now() - run_start);
      co_return record;
    }
    surface.emplace(Surface{std::move(**opened)});
  } else {
    record.message = "runner: the journey's target does not match the engine";
    co_return record;
  }

  record = co_await run_steps(std::move(record), run_start, *surface, control, journey, limits, true, tuning);
  co_await close_surface(*surface, tuning);
  log()->debug("run {} of {}: {}", record.run_id, journey.name, ql_core::to_text(record.result));
  co_return record;
}

void thin_trial_evidence(RunRecord& record) {
  std::optional<std::size_t> last_shot;
  for (std::size_t i = 0; i < record.evidence.size(); ++i) {
    if (record.evidence[i].kind == ql_core::EvidenceKind::Screenshot) last_shot = i;
  }
  constexpr auto kDropped = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> moved_to(record.evidence.size(), kDropped);
  std::vector<ql_core::EvidenceRecord> kept;
  for (std::size_t i = 0; i < record.evidence.size(); ++i) {
    if (record.evidence[i].kind == ql_core::EvidenceKind::Snapshot || i == last_shot) {
      moved_to[i] = kept.size();
      kept.push_back(std::move(record.evidence[i]));
    }
  }
  record.evidence = std::move(kept);
  for (auto& step : record.steps) {
    std::vector<std::uint64_t> list;
    for (auto at : step.evidence) {
      if (at < moved_to.size() && moved_to[at] != kDropped) list.push_back(moved_to[at]);
    }
    step.evidence = std::move(list);
  }
}

asio::awaitable<RunRecord> run_trial(EngineRef engine, const JourneyEntry& journey, RunTuning tuning) {
  RunLimits limits;
  limits.full_evidence = true;
  RunRecord record = co_await run_journey(std::move(engine), journey, limits, tuning);
  redact_run(record, journey.secrets.values);
  thin_trial_evidence(record);
  co_return record;
}

}  // namespace ql_journey
