#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "ql_core/log.h"
#include "ql_core/process.h"
#include "ql_desktop/worker.h"
#include "ql_journey/browser/browser.h"
#include "ql_core/runtime.h"
#include "platform.h"
#include "quenlore_agent/windows/install.h"
#include "quenlore_agent/local.h"
#include "quenlore_agent/cli/main.h"
#include "quenlore_agent/explore/paired.h"
#include "quenlore_agent/service/config.h"
#include "quenlore_agent/service/loop.h"
#include "quenlore_agent/windows/winsvc.h"

namespace quenlore_agent {

namespace asio = boost::asio;

namespace {

std::optional<spdlog::level::level_enum> level_from_text(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto level = spdlog::level::from_str(text);
  // from_str answers "off" for every name it does not know.
  if (level == spdlog::level::off && text != "off") return std::nullopt;
  return level;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

void log_service_error(const std::string& message) { ql_core::logger("quenlore_agent")->error("{}", message); }

[[noreturn]] void end_now(int status) {
  ql_journey::release_all_browsers_now();
  ql_core::exit_process(status);
}

// `run`: the runner service in the console, until the process ends. Ctrl-C or a stop
// (SIGTERM; on Windows also Ctrl-Break or closing the console) stops it as the Windows
// service's stop control does (the runs under way get the stop's grace), then ends it with its
// browsers and their profiles and the shell's status for the signal. A second request, or a
// stop that outlasts its grace by far, ends it at once.
asio::awaitable<int> run_runner(RunArgs args) {
  auto config = load_run_config(std::move(args));
  if (!config) {
    std::fprintf(stderr, "error: %s\n", config.error().message().c_str());
    co_return 1;
  }
  // Chromium refuses its sandbox to root, so as root the switch is implied.
  if (ql_core::running_as_root()) config->no_sandbox = true;
  auto stop = std::make_shared<ServiceStop>();
  auto status = std::make_shared<std::atomic<int>>(0);
  // Named, not temporaries of the expression with the co_await: g++ 12 destroys such a
  // temporary twice, which released the captured pointers early when `run` ended with an error.
  const auto executor = co_await asio::this_coro::executor;
  const std::function<void(int)> on_stop = [stop, status](int signal_status) {
    if (int none = 0; !status->compare_exchange_strong(none, signal_status)) end_now(signal_status);
    stop->request();
    std::thread([signal_status] {
      std::this_thread::sleep_for(kStopGrace + std::chrono::seconds(10));
      end_now(signal_status);
    }).detach();
  };
  StopWatch watch(executor, on_stop);
  auto ended = co_await run_service(std::move(*config), {}, stop);
  if (!ended) {
    log_service_error(ended.error().message());
    co_return 1;
  }
  if (stop->requested()) end_now(status->load());
  co_return 0;
}

// `desktop-worker`: serves the worker protocol on standard input and output, without logging,
// so that standard output carries nothing but answers.
int desktop_worker_command(DesktopWorkerArgs args) {
  return ql_desktop::run_desktop_worker(args.paired, version_number());
}

std::span<char* const> g_arguments;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

asio::awaitable<int> dispatch(Commands command) {
  if (auto directive = log_default_for(command)) {
    init_console_logging(*directive);
    ql_core::logger("quenlore_agent")->debug("quenlore-agent {}: {}", version_text(), command_name(command));
  }
  if (auto* run = std::get_if<RunArgs>(&command)) co_return co_await run_runner(std::move(*run));
  if (auto* journeys = std::get_if<Journeys>(&command)) {
    co_return co_await journey_run_command(std::move(std::get<JourneyRunArgs>(*journeys)));
  }
  if (auto* explore = std::get_if<ExploreArgs>(&command)) co_return co_await explore_command(std::move(*explore));
  if (auto* desktop = std::get_if<DesktopCommands>(&command)) {
    if (auto* apps = std::get_if<DesktopAppsArgs>(desktop)) co_return co_await desktop_apps_command(*apps);
    co_return co_await desktop_inspect_command(std::move(std::get<DesktopInspectArgs>(*desktop)));
  }
  if (auto* worker = std::get_if<DesktopWorkerArgs>(&command)) co_return desktop_worker_command(*worker);
  if (auto* install = std::get_if<InstallArgs>(&command)) {
    auto done = install_service(std::move(*install));
    if (!done) print_error_chained(done.error());
    co_return done ? 0 : 1;
  }
  if (auto* uninstall = std::get_if<UninstallArgs>(&command)) {
    auto done = uninstall_service(uninstall->purge);
    if (!done) print_error_chained(done.error());
    co_return done ? 0 : 1;
  }
  auto& service = std::get<ServiceArgs>(command);
  co_return run_service_dispatcher(std::move(service.config));
}

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view text, spdlog::level::level_enum fallback) {
  LogFilter filter;
  filter.level = fallback;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = level_from_text(std::string(item));
      if (!level) return std::nullopt;
      filter.level = *level;
    } else {
      std::string_view target = trim(item.substr(0, eq));
      auto level = level_from_text(std::string(trim(item.substr(eq + 1))));
      if (target.empty() || !level) return std::nullopt;
      filter.targets[std::string(target)] = *level;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter console_log_filter(std::string_view default_directive, const std::optional<std::string>& env_value) {
  auto fallback = parse_log_filter(default_directive, spdlog::level::info).value_or(LogFilter{});
  if (env_value && is_valid_utf8(*env_value)) {
    if (auto from_env = parse_log_filter(*env_value, fallback.level)) return *from_env;
  }
  return fallback;
}

void init_console_logging(std::string_view default_directive) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    ql_core::exit_process(1);
  }
  std::optional<std::string> env_value;
  if (const char* v = std::getenv("SPDLOG_LEVEL")) env_value = v;
  LogFilter filter = console_log_filter(default_directive, env_value);

  // Colour on a terminal only: a log redirected to a file or a pipe gets plain lines (and on
  // Windows the colour sink's console calls would fail there, losing every line).
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = stderr_is_console() && !(no_color && *no_color);
  auto mode = colour ? spdlog::color_mode::always : spdlog::color_mode::never;
  install_log_filter({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode)}, filter);
}

void install_log_filter(std::vector<spdlog::sink_ptr> sinks, const LogFilter& filter) {
  ql_core::install_log_sinks(std::move(sinks), filter.level);
  // Per-target levels, for the loggers that exist and those made later.
  auto level = filter.level;
  spdlog::details::registry::instance().set_levels(
      spdlog::details::registry::log_levels(filter.targets.begin(), filter.targets.end()), &level);
}

std::optional<std::string_view> log_default_for(const Commands& command) {
  return std::visit(
      Overloaded{
          [](const RunArgs&) -> std::optional<std::string_view> { return "info"; },
          [](const Journeys&) -> std::optional<std::string_view> { return "warn"; },
          [](const ExploreArgs&) -> std::optional<std::string_view> { return "info"; },
          [](const DesktopCommands&) -> std::optional<std::string_view> { return "warn"; },
          [](const auto&) -> std::optional<std::string_view> { return std::nullopt; },
      },
      command);
}

std::string command_name(const Commands& command) {
  return std::visit(Overloaded{
                        [](const RunArgs&) -> std::string { return "run"; },
                        [](const Journeys&) -> std::string { return "journey run"; },
                        [](const ExploreArgs&) -> std::string { return "explore"; },
                        [](const DesktopCommands& d) -> std::string {
                          return std::holds_alternative<DesktopAppsArgs>(d) ? "desktop apps" : "desktop inspect";
                        },
                        [](const DesktopWorkerArgs&) -> std::string { return "desktop-worker"; },
                        [](const InstallArgs&) -> std::string { return "install"; },
                        [](const UninstallArgs&) -> std::string { return "uninstall"; },
                        [](const ServiceArgs&) -> std::string { return "service"; },
                    },
                    command);
}

void print_error_short(const ql_core::Error& error) {
  std::fprintf(stderr, "error: %s\n", error.message().c_str());
}

void print_error_chained(const ql_core::Error& error) {
  std::fprintf(stderr, "error: %s\n", error.chained().c_str());
}

std::span<char* const> process_arguments() { return g_arguments; }

asio::awaitable<void> run_main(std::vector<std::string> args) {
  Cli cli = parse_cli(args);
  int status = co_await dispatch(std::move(cli.command));
  ql_core::exit_process(status);
}

int process_entry(int argc, char** argv) {
  // Nothing may reach standard output through logging, whatever logs first.
  ql_core::install_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::off);
  // A closed pipe (a worker's or a browser's, or a reader of our output that went away) is
  // an error on the write, not the end of the process.
  prepare_process();

  std::vector<std::string> args = utf8_arguments(argc, argv);
  g_arguments = std::span<char* const>(argv, static_cast<std::size_t>(std::max(argc, 0)));
  // Small to begin with: most commands need no more, and `run` sizes it for its concurrency
  // once its configuration is read. Each idle thread still costs its stack and, once it has
  // allocated, an allocator arena.
  auto runtime = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message().c_str());
    ql_core::exit_process(1);
  }
  try {
    (*runtime)->block_on(run_main(std::move(args)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    ql_core::exit_process(1);
  }
  ql_core::exit_process(0);
}

}  // namespace quenlore_agent
