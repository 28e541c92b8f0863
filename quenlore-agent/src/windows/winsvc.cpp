#include "quenlore_agent/windows/winsvc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/pattern_formatter.h>
#include <fstream>
#include <stdexcept>
#include <spdlog/sinks/base_sink.h>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_journey/browser/browser.h"
#include "ql_winapi/os_error.h"
#include "ql_winapi/services.h"
#include "quenlore_agent/cli/main.h"
#include "quenlore_agent/service/loop.h"

namespace quenlore_agent {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quenlore_agent::winsvc";
constexpr std::chrono::seconds kShutdownLimit{5};
// A stop's whole time: the runs' grace, the browsers' time to go (one still starting included),
// and a moment for the loop's own steps between.
constexpr auto kStopLimit = kStopGrace + ql_journey::kBrowserReleaseLimit + std::chrono::seconds(1);
// UTC time, level, target, message; no colour.
constexpr const char* kLogPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

std::unique_ptr<spdlog::formatter> log_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::utc, "\n");
}

// agent.log: every line reaches the file as it is logged, so the log can be followed while the
// service runs and a service that is killed loses none of it.
class ServiceLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opened by its path, not a narrow name: on Windows a narrow name is read in the code page.
  explicit ServiceLogSink(const std::filesystem::path& path) : file_(path, std::ios::binary | std::ios::app) {
    if (!file_) throw std::runtime_error("cannot open the log");
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    file_.flush();
  }
  void flush_() override { file_.flush(); }

 private:
  std::ofstream file_;
};

// The --config path, written once before the dispatcher starts and only read afterwards.
std::optional<std::filesystem::path> g_config_path;
std::once_flag g_config_path_set;

void set_service_config_path(std::optional<std::filesystem::path> path) {
  std::call_once(g_config_path_set, [&] { g_config_path = std::move(path); });
}

// The runner service loop, until it gives up or is stopped.
asio::awaitable<ql_core::Status> runner_loop(ServiceConfig config, std::shared_ptr<ServiceStop> stop) {
  co_return co_await run_service(std::move(config), {}, std::move(stop));
}

ql_winapi::ServiceStatus running_status() {
  ql_winapi::ServiceStatus s;
  s.current_state = ql_winapi::kServiceRunning;
  s.controls_accepted = ql_winapi::kServiceAcceptStop | ql_winapi::kServiceAcceptShutdown;
  s.wait_hint = 10'000;
  return s;
}

// A failure of the service itself carries a service-specific exit code, so the manager's
// failure actions (restarts) act on it; a normal stop carries none.
ql_winapi::ServiceStatus stopped_status(bool failed) {
  ql_winapi::ServiceStatus s;
  s.current_state = ql_winapi::kServiceStopped;
  s.wait_hint = 10'000;
  if (failed) {
    s.win32_exit_code = ql_winapi::win32::kServiceSpecificError;
    s.service_specific_exit_code = 1;
  }
  return s;
}

// Lives for the process: the manager may deliver controls until it ends.
std::shared_ptr<StopChannel>& process_stop_channel() {
  static auto channel = std::make_shared<StopChannel>();
  return channel;
}

// agent.log of the state directory as the process's log, when it can be opened.
bool start_service_log(const std::filesystem::path& state_dir) {
  auto sink = open_service_log(state_dir);
  if (!sink) return false;
  std::optional<std::string> env_value;
  if (const char* v = std::getenv("SPDLOG_LEVEL")) env_value = v;
  install_log_filter({sink}, console_log_filter("info", env_value));
  // Loggers made from now on take the registry's formatter: make it this one.
  spdlog::set_formatter(log_formatter());
  return true;
}

void service_main(std::vector<std::string> /*start arguments, unused*/) {
  auto stop = process_stop_channel();
  auto handle = ql_winapi::register_service_ctrl_handler(kServiceName, handle_service_control, stop.get());
  if (!handle) return;
  auto report = [&](const ql_winapi::ServiceStatus& status) { (void)ql_winapi::set_service_status(*handle, status); };
  report(running_status());

  auto config = load_config_file(g_config_path);
  if (!config) {
    // A service's standard error goes nowhere: the reason goes to the log of the default state
    // directory (the configuration that names another is what could not be read), and the stop
    // is a failure, so the manager's recovery acts and the administrator sees it.
    const std::string reason = "config: " + config.error().message();
    std::fprintf(stderr, "%s\n", reason.c_str());
    std::fflush(stderr);
    start_service_log(default_data_dir());
    auto log = ql_core::logger(kTarget);
    log->error("{}", reason);
    log->flush();
    report(stopped_status(true));
    return;
  }

  // A state directory the service cannot use (a drive that is not there, a path through a
  // file) ends its start: the data folder's log says why.
  if (!start_service_log(config->state_dir)) (void)start_service_log(default_data_dir());
  auto log = ql_core::logger(kTarget);

  auto runtime = ql_core::Runtime::create();
  if (!runtime) {
    log->error("runtime: {}", runtime.error().message());
    report(stopped_status(true));
    return;
  }
  auto outcome = run_until_stopped(**runtime, std::move(*config), stop, runner_loop);
  // A loop that gave up leaves the stop waiter in its receive: released, the runtime ends at
  // once, and the manager (and an install watching the start) learns of the failure now.
  if (!outcome.stop_requested) stop->send();
  // A stop keeps to its time; what it leaves still running ends with the process.
  const auto left = [&](std::chrono::steady_clock::duration most) -> std::chrono::steady_clock::duration {
    if (!outcome.stop_requested) return most;
    return std::clamp<std::chrono::steady_clock::duration>(outcome.stop_by - std::chrono::steady_clock::now(),
                                                          std::chrono::steady_clock::duration::zero(), most);
  };
  ql_core::Runtime::shutdown(std::move(*runtime),
                             std::chrono::duration_cast<std::chrono::milliseconds>(left(kShutdownLimit)));
  // The abandoned loop's browsers go with the service, not with the process a moment later
  // (which would leave their profiles behind).
  ql_journey::release_all_browsers_now(left(ql_journey::kBrowserReleaseLimit));
  const bool failed = !outcome.stop_requested && !outcome.loop_result;
  log->flush();
  report(stopped_status(failed));
}

// The two ends of a service run: a stop request, and the loop's own end.
struct Ends {
  std::mutex mutex;
  std::condition_variable ready;
  bool stop_requested = false;
  std::optional<ql_core::Status> loop_result;

  void stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    ready.notify_all();
  }
  void loop_ended(ql_core::Status result) {
    std::lock_guard lock(mutex);
    loop_result = std::move(result);
    ready.notify_all();
  }
  // The first of the two.
  ServiceOutcome first() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return stop_requested || loop_result.has_value(); });
    if (stop_requested) return ServiceOutcome{true, {}};
    return ServiceOutcome{false, *loop_result};
  }
  // Whether the loop ended within `limit`.
  bool loop_ends_within(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, limit, [&] { return loop_result.has_value(); });
  }
};

}  // namespace

void StopChannel::send() {
  std::lock_guard lock(mutex_);
  ++pending_;
  ready_.notify_one();
}

void StopChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return pending_ > 0; });
  --pending_;
}

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t, void*, void* context) {
  switch (control) {
    case ql_winapi::kServiceControlStop:
    case ql_winapi::kServiceControlShutdown:
      if (context) static_cast<StopChannel*>(context)->send();
      return 0;
    case ql_winapi::kServiceControlInterrogate:
      return 0;
    default:
      return ql_winapi::win32::kCallNotImplemented;
  }
}

spdlog::sink_ptr open_service_log(const std::filesystem::path& state_dir) {
  const auto logs = state_dir / "logs";
  const auto file = logs / "agent.log";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (std::filesystem::is_regular_file(file, ec)) {
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kLogRotateBytes) std::filesystem::rename(file, logs / "agent.log.1", ec);
  }
  try {
    auto sink = std::make_shared<ServiceLogSink>(file);
    sink->set_formatter(log_formatter());
    return sink;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ServiceOutcome run_until_stopped(ql_core::Runtime& runtime, ServiceConfig config, std::shared_ptr<StopChannel> stop,
                                 ServiceLoop loop) {
  auto ends = std::make_shared<Ends>();
  // A blocking receive, on the blocking pool so that no runtime thread is held by it.
  asio::post(runtime.blocking(), [stop, ends] {
    stop->receive();
    ends->stop();
  });
  auto service_stop = std::make_shared<ServiceStop>();
  asio::co_spawn(runtime.io(), loop(std::move(config), service_stop),
                 [ends](std::exception_ptr e, ql_core::Status result) {
                   if (e) result = ql_core::fail("the service loop failed unexpectedly");
                   ends->loop_ended(std::move(result));
                 });
  auto outcome = ends->first();
  auto log = ql_core::logger(kTarget);
  if (outcome.stop_requested) {
    log->info("stopping");
    // The same stop as `run`'s: the runs under way get the stop's grace, what it cuts is
    // dropped and counted. A loop that does not end by then is abandoned where it waits.
    outcome.stop_by = std::chrono::steady_clock::now() + kStopLimit;
    service_stop->request();
    (void)ends->loop_ends_within(kStopLimit);
  } else if (!outcome.loop_result) {
    log->error("{}", outcome.loop_result.error().message());
  }
  return outcome;
}

int run_service_dispatcher(std::optional<std::filesystem::path> config) {
  set_service_config_path(std::move(config));
  auto dispatched = ql_winapi::start_service_ctrl_dispatcher(kServiceName, service_main);
  if (!dispatched) {
    std::fputs(
        "error: IO error in winapi call: `service` is started by Windows (quenlore-agent install); in a console "
        "use `quenlore-agent run`\n",
        stderr);
    return 1;
  }
  return 0;
}

}  // namespace quenlore_agent
