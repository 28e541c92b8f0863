#include "quenlore_agent/service/loop.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_core/process.h"
#include "ql_core/runtime.h"
#include "ql_core/text.h"
#include "ql_desktop/client.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/run/control.h"
#include "ql_winapi/sessions.h"
#include "ql_winapi/system.h"
#include "quenlore_agent/explore/explorer.h"
#include "quenlore_agent/service/schedule.h"
#include "quenlore_agent/service/state.h"
#include "quenlore_agent/service/uploader.h"

namespace quenlore_agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using steady_duration = std::chrono::steady_clock::duration;

std::string hostname_text() { return ql_winapi::computer_name(); }

DesktopMode service_desktop_mode(const std::optional<std::string>& desktop_user) {
  if (desktop_user) return DesktopMode{DesktopMode::Session{*desktop_user}};
  return DesktopMode{DesktopMode::Disabled{"desktop_user is not set in agent.toml"}};
}

bool missing_secrets(const QuenloreAgentConfig& config) {
  for (const auto& journey : config.journeys)
    for (const auto& [name, reference] : journey.secrets)
      if (!config.secrets.contains(secret_ref_name(reference))) return true;
  return false;
}

namespace {

auto log() { return ql_core::logger("quenlore_agent::service"); }

// Log lines live outside the coroutines: g++ 12 cannot keep a format string's literal in a
// coroutine frame.
void log_invalid_journey(const std::string& name, const std::string& reason) {
  log()->error("invalid journey in config: {} journey={}", ql_core::log_text(reason), ql_core::log_quoted(name));
}
void log_repeated_journey(const std::string& name) {
  log()->warn("the config names a journey twice; only the later one runs journey={}", ql_core::log_quoted(name));
}
// Escaped, not cut: a failed start ends with the browser's last lines on its standard error.
void log_chromium(const std::string& e) { log()->error("chromium: {}", ql_core::log_text(e, e.size())); }
void log_enrolled(const std::string& id) { log()->info("enrolled instance_id={}", ql_core::log_text(id)); }
// An identity this start did not obtain from the server: only resumed.
void log_resumed(const std::string& id, const std::string& from) {
  log()->info("resumed the enrollment from {} instance_id={}", from, ql_core::log_text(id));
}
void log_token_unused(const std::string& reason) {
  log()->warn("{}; the enrollment token is not needed, as this runner is enrolled", reason);
}
void log_exploration(std::uint32_t n) { log()->info("exploration enabled sessions={}", n); }
void log_resuming(const std::string& artifact, std::size_t n) {
  log()->info("resuming the applied config artifact={} journeys={}", ql_core::quoted(artifact), n);
}
void log_applied_warning(const std::string& e) { log()->warn("applied config: {}", e); }
void log_desktop_worker(const std::string& e) { log()->warn("desktop worker: {}", e); }
void log_no_journeys() { log()->info("no journeys for this runner"); }
void log_applying(const std::string& artifact, std::int64_t revision, std::size_t n) {
  log()->info("applying config artifact={} revision={} journeys={}", ql_core::quoted(artifact), revision, n);
}
void log_missing_secrets() {
  log()->warn("the config names secrets this runner did not receive; those journeys report errors");
}
void log_save_applied(const std::string& e) { log()->warn("saving the applied config: {}", e); }
void log_not_served(const std::string& note) {
  log()->info("config not served: pending approval or quarantined{}", note);
}
void log_pull_failed(const std::string& e, const std::string& note) { log()->warn("pulling the config: {}{}", e, note); }
void log_checkin_rejected(const std::string& note) {
  log()->error("checkin rejected: the runner token is not valid (re-enroll by removing state.json){}", note);
}
// state.json holds what the environment gave: removing it alone brings the same identity back.
void log_environment_identity_rejected(const std::string& note) {
  log()->error(
      "checkin rejected: the runner token is not valid (the identity of QUENLORE_AGENT_TOKEN and "
      "QUENLORE_INSTANCE_ID: give this runner one the server knows, or unset both and remove state.json to "
      "enroll){}",
      note);
}
void log_checkin_failed(const std::string& e, const std::string& note) { log()->warn("checkin: {}{}", e, note); }
void log_other_server(const std::string& enrolled, const std::string& configured) {
  log()->warn("enrolled with a different server URL; the stored token is not used enrolled={} configured={}",
              ql_core::quoted(shown_url(enrolled)), ql_core::quoted(shown_url(configured)));
}
void log_state_save(const std::string& e) { log()->warn("state: {}", e); }
void log_awaiting_approval() { log()->info("enrolled; awaiting approval"); }
std::unexpected<ql_core::Error> enroll_save_failed(const std::string& dir, const std::string& e) {
  return ql_core::failf("saving the enrollment state to {}: {}", dir, e);
}
void log_enroll_failed(const std::string& e, const std::string& note) { log()->error("enrollment: {}{}", e, note); }

// The wait after a failed call: the server's Retry-After (never less than 1 s, so no answer
// makes a loop spin, and at most an hour, so none silences it), else the back-off.
steady_duration failure_pause(std::optional<std::uint64_t> retry_after, std::uint32_t failures, std::uint64_t cap,
                              ServiceClock& clock) {
  if (retry_after) return std::max<steady_duration>(retry_after_wait(*retry_after), 1s);
  return retry_delay(failures, cap, clock.utc_now());
}

// A variable's value cleaned as a pasted token is (read as UTF-8 on every platform); none when
// unset or nothing is left.
std::optional<std::string> env_text(std::string_view name) {
  auto v = ql_core::environment_variable(name);
  if (!v) return std::nullopt;
  const auto cleaned = clean_pasted_token(*v);
  if (cleaned.empty()) return std::nullopt;
  return std::string(cleaned);
}

// Nothing can give an identity later: the configuration and the environment are read once, and
// state.json is this runner's alone. A token file that holds none is named.
ql_core::Status no_enrollment_token(const std::optional<TokenProblem>& problem) {
  if (problem && problem->empty) return ql_core::fail("not enrolled and no enrollment token configured: " + problem->reason);
  return ql_core::fail(
      "not enrolled and no enrollment token configured (enrollment_token, --enrollment-token or "
      "QUENLORE_ENROLLMENT_TOKEN)");
}

std::optional<DesktopStatus> enabled_desktop(const Engines& engines) {
  auto status = desktop_status(engines);
  if (!status.enabled) return std::nullopt;
  return status;
}

// Identity from state.json of this server, else from the environment, else none; logged as
// resumed. A state.json that cannot be read is an error: enrolling in its place would make a
// new runner of this one at every start. So is an identity in the environment that cannot be
// used, which the operator meant this runner to have. `from_environment`: the identity is the
// environment's, taken now or at an earlier start.
ql_core::Result<std::optional<State>> known_identity(const ServiceConfig& config, bool& from_environment) {
  auto stored = read_state(config.state_dir);
  if (!stored) return ql_core::fail("state: " + stored.error().message());
  auto token = env_text("QUENLORE_AGENT_TOKEN");
  auto instance = env_text("QUENLORE_INSTANCE_ID");
  if (*stored) {
    // An identity of another server is not used: its token would be sent where it does not
    // belong. The same server spelt another way is no other.
    if (same_server_url((*stored)->server_url, config.server_url)) {
      log_resumed((*stored)->instance_id, "state.json");
      from_environment = token == (*stored)->token;
      return *stored;
    }
    log_other_server((*stored)->server_url, config.server_url);
  }
  if (token) {
    if (auto fault = token_fault(*token, kRunnerTokenPrefix))
      return ql_core::fail("QUENLORE_AGENT_TOKEN " + token_fault_text(*fault, kRunnerTokenPrefix) +
                           ": it is not a runner token");
  }
  if (token.has_value() != instance.has_value())
    return ql_core::fail(std::string(token ? "QUENLORE_AGENT_TOKEN is set without QUENLORE_INSTANCE_ID"
                                           : "QUENLORE_INSTANCE_ID is set without QUENLORE_AGENT_TOKEN") +
                         ": a runner identity in the environment needs both");
  if (token && instance) {
    State state{config.server_url, *instance, *token};
    if (auto saved = write_state(config.state_dir, state); !saved) log_state_save(saved.error().message());
    log_resumed(state.instance_id, "the environment");
    from_environment = true;
    return std::optional<State>(std::move(state));
  }
  return std::optional<State>();
}

// With the configuration's enrollment token. An identity that cannot be saved ends it: the
// runner would enroll anew at its next start.
asio::awaitable<ql_core::Result<State>> enroll_until_done(const ServiceConfig& config, const ApiClient& api,
                                                          const Engines& engines, ServiceClock& clock) {
  std::uint32_t failures = 0;
  for (;;) {
    EnrollRequest request;
    request.hostname = hostname_text();
    request.browser = browser_status(engines);
    request.desktop = enabled_desktop(engines);
    auto answer = co_await enroll(api, *config.enrollment_token, std::move(request));
    // A token that is not a runner token is neither kept nor sent: the enrollment failed.
    if (answer) {
      if (auto usable = check_runner_token(answer->token); !usable)
        answer = std::unexpected(ApiError::transport("the server's answer is unusable: " + usable.error().message()));
    }
    if (!answer) {
      ++failures;
      const auto retry_after = answer.error().status_retry_after();
      log_enroll_failed(answer.error().text(), retry_after_note(retry_after));
      co_await clock.sleep_for(failure_pause(retry_after, failures, 300, clock));
      continue;
    }
    if (answer->pending_approval) log_awaiting_approval();
    State state{config.server_url, answer->instance_id, answer->token};
    log_enrolled(state.instance_id);
    if (auto saved = write_state(config.state_dir, state); !saved)
      co_return enroll_save_failed(ql_core::log_path(config.state_dir), saved.error().message());
    co_return state;
  }
}

ql_core::RunRecord invalid_journey_record(const QuenloreAgentJourney& journey, std::int64_t revision,
                                          const std::string& reason) {
  ql_journey::JourneyEntry minimal;
  minimal.name = journey.name;
  minimal.script_hash = journey.script_hash;
  minimal.revision = revision;
  return ql_journey::error_run(minimal, "invalid journey in config: " + reason);
}

// What the service loop owns.
struct Loop {
  ServiceConfig config;
  ApiClient api;
  std::shared_ptr<ServiceClock> clock;
  std::shared_ptr<Engines> engines;
  asio::any_io_executor executor;
  State identity;
  bool identity_from_environment = false;
  std::shared_ptr<ServiceShared> shared;
  ql_core::TaskSet scheduler_tasks;
  ql_core::TaskSet uploader;  // dropped with the loop
  ql_core::TaskSet explore_poll;  // likewise; request tasks already started run on
  RunHook run_hook;
  std::optional<std::string> applied_artifact;
  bool refetch_config = false;
  // A configuration call answered with a Retry-After is not made again before then.
  std::optional<std::chrono::steady_clock::time_point> config_not_before;
};

void resume(Loop& loop) {
  auto applied = read_applied(loop.config.state_dir);
  if (!applied) {
    log_applied_warning(applied.error().message());
    return;
  }
  if (!*applied) return;
  auto& a = **applied;
  if (a.server_url && !same_server_url(*a.server_url, loop.config.server_url)) {
    log_applied_warning("it was served by " + shown_url(*a.server_url) + ", not by " +
                        shown_url(loop.config.server_url) + "; not resumed");
    return;
  }
  log_resuming(a.artifact, a.config.journeys.size());
  loop.refetch_config = missing_secrets(a.config);
  apply_config(loop.scheduler_tasks, loop.shared, a.config, loop.executor);
  loop.applied_artifact = a.artifact;
}

void use_config(Loop& loop, const std::string& artifact, const QuenloreAgentConfig& config) {
  log_applying(artifact, config.revision, config.journeys.size());
  loop.refetch_config = missing_secrets(config);
  if (loop.refetch_config) log_missing_secrets();
  apply_config(loop.scheduler_tasks, loop.shared, config, loop.executor);
  if (auto saved = write_applied(loop.config.state_dir, Applied{artifact, config, loop.config.server_url}); !saved)
    log_save_applied(saved.error().message());
  loop.applied_artifact = artifact;
}

void clear_config(Loop& loop) {
  log_no_journeys();
  apply_config(loop.scheduler_tasks, loop.shared, QuenloreAgentConfig{}, loop.executor);
  loop.applied_artifact.reset();
  loop.refetch_config = false;
  (void)write_applied(loop.config.state_dir, std::nullopt);
}

asio::awaitable<void> refresh_desktop(Loop& loop) {
  refresh_desktop_session(*loop.engines);
  if (!std::holds_alternative<DesktopMode::Session>(loop.engines->desktop_mode.value)) co_return;
  if (!desktop_status(*loop.engines).available) co_return;
  // A live worker is left as it is: one with a request in flight belongs to a run or session
  // that is using it, and only those replace a worker that owes an answer.
  auto started = co_await start_desktop_engine(loop.engines, true);
  if (!started) log_desktop_worker(started.error().message());
  refresh_desktop_session(*loop.engines);
}

std::uint64_t dropped_snapshot(ServiceShared& shared) {
  std::lock_guard lock(shared.result_queue.mutex);
  return shared.result_queue.contents.dropped;
}

void lower_dropped(ServiceShared& shared, std::uint64_t reported) {
  std::lock_guard lock(shared.result_queue.mutex);
  auto& dropped = shared.result_queue.contents.dropped;
  dropped -= std::min(dropped, reported);
}

asio::awaitable<void> fetch_and_apply(Loop& loop, const std::string& artifact) {
  auto config = co_await get_config(loop.api, loop.identity.token);
  if (!config) {
    const auto retry_after = config.error().status_retry_after();
    if (retry_after) loop.config_not_before = loop.clock->steady_now() + retry_after_wait(*retry_after);
    if (config.error().is_status(403))
      log_not_served(retry_after_note(retry_after));
    else
      log_pull_failed(config.error().text(), retry_after_note(retry_after));
    co_return;
  }
  loop.config_not_before.reset();
  use_config(loop, artifact, *config);
}

asio::awaitable<void> checkin_loop(Loop& loop) {
  std::uint32_t failures = 0;
  auto& clock = *loop.clock;
  for (;;) {
    const auto snapshot = dropped_snapshot(*loop.shared);
    co_await refresh_desktop(loop);
    const auto health = compute_health(*loop.shared, snapshot);
    CheckinRequest request;
    request.applied_artifact = loop.applied_artifact;
    request.health = health.status;
    request.message = health.message;
    request.browser = browser_status(*loop.engines);
    request.desktop = enabled_desktop(*loop.engines);
    request.results_dropped = snapshot;
    if (loop.config.explore_sessions != 0) request.explore = ExploreStatus{loop.config.explore_sessions};
    auto answer = co_await post_checkin(loop.api, loop.identity.token, std::move(request));
    if (!answer) {
      ++failures;
      const auto retry_after = answer.error().status_retry_after();
      if (answer.error().is_status(401) && loop.identity_from_environment)
        log_environment_identity_rejected(retry_after_note(retry_after));
      else if (answer.error().is_status(401))
        log_checkin_rejected(retry_after_note(retry_after));
      else
        log_checkin_failed(answer.error().text(), retry_after_note(retry_after));
      co_await clock.sleep_for(failure_pause(retry_after, failures, 60, clock));
      continue;
    }
    failures = 0;
    lower_dropped(*loop.shared, snapshot);
    if (answer->desired_artifact) {
      const auto& desired = *answer->desired_artifact;
      const bool wanted = !loop.applied_artifact || *loop.applied_artifact != desired || loop.refetch_config;
      if (wanted && (!loop.config_not_before || clock.steady_now() >= *loop.config_not_before))
        co_await fetch_and_apply(loop, desired);
    } else if (loop.applied_artifact) {
      clear_config(loop);
    }
    const auto next = std::clamp<std::uint64_t>(answer->next_checkin_s, 1, 3600);
    co_await clock.sleep_for(std::chrono::seconds(static_cast<std::int64_t>(next)));
  }
}

}  // namespace

void apply_config(ql_core::TaskSet& scheduler_tasks, const std::shared_ptr<ServiceShared>& shared,
                  const QuenloreAgentConfig& config, const asio::any_io_executor& executor) {
  scheduler_tasks.abort_all();
  {
    std::lock_guard lock(shared->journeys_mutex);
    shared->journeys.clear();
  }
  const bool any_listed = std::any_of(config.journeys.begin(), config.journeys.end(),
                                      [](const QuenloreAgentJourney& j) { return !j.secrets.empty(); });
  if (!config.secrets.empty() || !any_listed) {
    std::lock_guard lock(shared->secrets_mutex);
    shared->secrets = config.secrets;
  }
  std::map<std::string, std::string> secrets;
  {
    std::lock_guard lock(shared->secrets_mutex);
    secrets = shared->secrets;
  }
  // A name given twice: only the later journey runs.
  std::map<std::string, std::size_t, std::less<>> last_of;
  for (std::size_t i = 0; i < config.journeys.size(); ++i) last_of[config.journeys[i].name] = i;

  JourneyKinds kinds;
  for (std::size_t i = 0; i < config.journeys.size(); ++i) {
    const auto& journey = config.journeys[i];
    const bool desktop = journey.desktop.has_value() && !journey.desktop->is_null();
    (desktop ? kinds.any_desktop : kinds.any_browser) = true;
    if (last_of[journey.name] != i) {
      log_repeated_journey(journey.name);
      continue;
    }
    auto made = journey_from_config(journey, config.revision, &secrets);
    if (!made) {
      const auto reason = made.error().message();
      log_invalid_journey(journey.name, reason);
      queue_result(*shared, invalid_journey_record(journey, config.revision, reason));
      continue;
    }
    const auto period = made->interval.to_chrono();
    {
      std::lock_guard lock(shared->journeys_mutex);
      shared->journeys.insert_or_assign(journey.name, ScheduledJourney{made->entry, period});
    }
    scheduler_tasks.spawn(executor, run_scheduler(std::move(made->entry), period, shared));
  }
  std::lock_guard lock(shared->journey_kinds_mutex);
  shared->journey_kinds = kinds;
}

// Threads for `concurrency` runs at once: the io threads serve every run's browser and calls;
// a closing browser holds a blocking thread while its profile is removed, and one is left for
// the rest. More io threads than the machine has would only wait.
static void size_runtime(std::uint32_t concurrency) {
  auto* runtime = ql_core::Runtime::current();
  if (!runtime) return;
  const unsigned hardware = std::max(2u, std::thread::hardware_concurrency());
  const unsigned io = std::clamp<unsigned>(concurrency, 2, hardware);
  const unsigned blocking = static_cast<unsigned>(std::min<std::uint32_t>(concurrency, 126)) + 2;
  if (auto grown = runtime->grow(io, blocking); !grown)
    log()->warn("runtime: {}", grown.error().message());
}

namespace {

// Everything after the server client: start-up, identity, the tasks, and the check-ins. It ends
// only when no identity can be had.
asio::awaitable<ql_core::Status> serve(std::shared_ptr<Loop> loop, LoopSeams seams) {
  const auto& cfg = loop->config;
  // An identity is known before the browser starts, and without one nor a token to enroll with
  // there is nothing to start it for. Enrolling waits for it: the request reports the browser.
  auto found = known_identity(cfg, loop->identity_from_environment);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto known = std::move(*found);
  if (!known) {
    const auto& problem = cfg.enrollment_token_problem;
    if (problem && !problem->empty) co_return ql_core::fail(problem->reason);
    if (!cfg.enrollment_token) co_return no_enrollment_token(problem);
    if (auto writable = check_state_dir_writable(cfg.state_dir); !writable) co_return writable;
    // A runner whose enrollment could not be saved would enroll anew at every start.
    if (auto replaceable = check_state_replaceable(cfg.state_dir); !replaceable) co_return replaceable;
  } else if (cfg.enrollment_token_problem && !cfg.enrollment_token_problem->file_missing &&
             !cfg.enrollment_token_problem->empty) {
    // A token file removed once the runner enrolled is no news; one that is there but of no
    // use is worth a word, as enrolling again would need it.
    log_token_unused(cfg.enrollment_token_problem->reason);
  }
  size_runtime(cfg.concurrency);

  ql_journey::LaunchOptions launch;
  launch.chromium = cfg.chromium;
  launch.chromium_args = cfg.chromium_args;
  launch.no_sandbox = cfg.no_sandbox;
  launch.as_local_service = ql_winapi::is_system_profile();
  loop->engines = Engines::create(loop->executor, std::move(launch), cfg.concurrency,
                                  service_desktop_mode(cfg.desktop_user), cfg.desktop_apps);
  if (seams.prepare_engines) seams.prepare_engines(*loop->engines);
  if (auto browser = co_await start_browser_engine(loop->engines); !browser)
    log_chromium(browser.error().message());
  refresh_desktop_session(*loop->engines);

  if (known) {
    loop->identity = std::move(*known);
  } else {
    auto enrolled = co_await enroll_until_done(cfg, loop->api, *loop->engines, *loop->clock);
    if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
    loop->identity = std::move(*enrolled);
  }

  loop->shared = std::make_shared<ServiceShared>(loop->identity.instance_id, loop->engines,
                                                 cfg.concurrency, loop->clock);
  if (seams.run_seams) loop->shared->seams = seams.run_seams;
  if (seams.on_shared) seams.on_shared(*loop->shared);
  loop->uploader.spawn(loop->executor,
                       upload_result(results_poster(loop->api, loop->identity.token), loop->shared));
  // Manual runs for exploration's "run" requests.
  loop->run_hook = make_run_hook(results_poster(loop->api, loop->identity.token), loop->shared);
  if (cfg.explore_sessions != 0) log_exploration(cfg.explore_sessions);
  // The poll loop runs with exploration off too: it then offers no capacity, refuses sessions
  // and trials, and still serves manual runs.
  auto explore_seams = default_explore_seams(loop->api, loop->identity.token);
  explore_seams.clock = loop->clock;
  auto explorer = create_explorer(loop->api, loop->identity.token, loop->engines, cfg.explore_sessions,
                                  loop->run_hook, std::move(explore_seams));
  loop->explore_poll.spawn(loop->executor, poll_explore(std::move(explorer)));

  resume(*loop);
  co_await checkin_loop(*loop);
  co_return ql_core::Status{};
}

// How serving ended other than by the stop.
struct ServeFailure {
  std::exception_ptr thrown;
  std::optional<ql_core::Error> error;
};

// Serves until cancelled by the stop. Anything else that ends it becomes a stop of its own,
// with the failure kept for the caller.
asio::awaitable<void> serve_until_stopped(std::shared_ptr<Loop> loop, LoopSeams seams,
                                          std::shared_ptr<ServiceStop> stop, std::shared_ptr<ServeFailure> failure,
                                          ql_core::OneShot<bool>::Setter /*closed as this ends*/) {
  try {
    auto served = co_await serve(std::move(loop), std::move(seams));
    if (!served && !stop->requested()) failure->error = std::move(served.error());
  } catch (...) {
    if (!stop->requested()) failure->thrown = std::current_exception();
  }
  stop->request();
}

// Nothing new starts: no check-in, no schedule, no poll; then the runs' stop; then the
// uploader goes too.
asio::awaitable<void> stop_loop(Loop& loop) {
  loop.scheduler_tasks.abort_all();
  loop.explore_poll.abort_all();
  if (loop.shared) co_await stop_runs(*loop.shared, kStopGrace);
  loop.uploader.abort_all();
}

}  // namespace

bool ServiceStop::request() {
  if (requested_.exchange(true)) return false;
  signal_.set(true);
  return true;
}

asio::awaitable<void> ServiceStop::wait() { (void)co_await signal_.wait(); }

asio::awaitable<ql_core::Status> run_service(ServiceConfig config, LoopSeams seams,
                                             std::shared_ptr<ServiceStop> stop) {
  // Before anything reads or writes state: two runners on one state directory would share one
  // identity and run every journey twice, and a runner without its folder would enroll anew at
  // every start. A lock that cannot be taken, whatever the reason, ends the start.
  auto state_lock = lock_state_dir(config.state_dir);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));
  TlsFiles tls;
  if (config.client_cert) tls.client_cert = ql_core::path_to_utf8(*config.client_cert);
  if (config.client_key) tls.client_key = ql_core::path_to_utf8(*config.client_key);
  if (config.ca_cert) tls.ca_cert = ql_core::path_to_utf8(*config.ca_cert);
  auto api = build_http_client(config.server_url, tls);
  if (!api) co_return std::unexpected(std::move(api.error()));

  auto loop = std::make_shared<Loop>();
  loop->config = std::move(config);
  loop->api = std::move(*api);
  loop->clock = seams.clock ? seams.clock : real_clock();
  loop->executor = co_await asio::this_coro::executor;
  if (!stop) co_return co_await serve(loop, std::move(seams));
  auto failure = std::make_shared<ServeFailure>();
  {
    ql_core::OneShot<bool> served;
    ql_core::TaskSet main;
    main.spawn(loop->executor, serve_until_stopped(loop, std::move(seams), stop, failure, served.setter()));
    co_await stop->wait();
    main.abort_all();
    // The loop is left alone until its task has wound down.
    (void)co_await served.wait();
  }
  co_await stop_loop(*loop);
  // The browsers go now, while their owners live: a browser released with its last owner is
  // taken down on a thread of its own, which the end of the process may cut short, leaving its
  // profile behind.
  ql_journey::release_all_browsers_now();
  if (failure->thrown) std::rethrow_exception(failure->thrown);
  if (failure->error) co_return std::unexpected(std::move(*failure->error));
  co_return ql_core::Status{};
}

}  // namespace quenlore_agent
