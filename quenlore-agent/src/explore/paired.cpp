#include "quenlore_agent/explore/paired.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_core/runtime.h"
#include "ql_winapi/console.h"
#include "quenlore_agent/cli/main.h"
#include "quenlore_agent/explore/explorer.h"
#include "quenlore_agent/service/loop.h"
#include "quenlore_agent/service/runner_token.h"
#include "ql_desktop/client.h"
#include "platform.h"

namespace quenlore_agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

auto log() { return ql_core::logger("quenlore_agent::paired"); }

void log_checkin_failed(const std::string& error) { log()->warn("checkin: {}", error); }

constexpr std::string_view kInvalidCode =
    "the pairing code is invalid, used or expired; create a new one on the Journeys page";
constexpr std::string_view kNotPaired = "not paired with --desktop";
constexpr int kInterruptedStatus = 130;

// A task spawned on a strand of its own that can be cancelled and waited for.
class Task {
 public:
  Task(asio::any_io_executor executor, asio::awaitable<void> body)
      : strand_(asio::make_strand(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(signal_->slot(), [done = done_](std::exception_ptr) mutable { done.set(true); }));
  }
  // Cancels the task and waits until it has ended.
  asio::awaitable<void> cancel() {
    asio::post(strand_, [s = signal_] { s->emit(asio::cancellation_type::terminal); });
    co_await done_.wait();
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  ql_core::OneShot<bool> done_;
};

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs on a strand of its own, so that the winner cancels the loser on the same strand.
template <class T>
asio::awaitable<std::optional<T>> press_race(CtrlCPresses& presses, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ex0, value, ex1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred),
                                                       asio::co_spawn(ex, presses.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)ex1;
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return std::move(value);
  }
  if (!ex0 && value) co_return std::move(value);  // finished as the press came: keep it
  co_return std::nullopt;
}

// `op`, unless a Ctrl-C press comes first (then nullopt, `op` cancelled).
template <class T>
asio::awaitable<std::optional<T>> unless_pressed(CtrlCPresses& presses, asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await ql_core::detail::await_on_strand(strand, press_race(presses, std::move(op)));
}

void print_banner(std::uint32_t sessions, bool desktop) {
  std::printf("Paired: this computer is your exploration runner (%u sessions at once, %s).\n", sessions,
              desktop ? "pages and apps" : "pages");
  std::fputs("The assistant and `quenctl journey explore` use it now. Stop with Ctrl-C.\n", stdout);
  std::fflush(stdout);
}

void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void print_unpair_failed(const std::string& error) {
  std::fprintf(stderr, "unpairing failed (%s); the server removes the runner after an hour\n", error.c_str());
}

// Closes what the command started: the sessions (those a request works on once it lets go),
// the engines, and a browser a request still holds, with its whole process group; then waits
// for the requests to let go, so that the browser's profile folder goes with its last holder.
// The waits for sessions and requests share 10 s.
asio::awaitable<void> close_everything(std::shared_ptr<Engines> engines, std::shared_ptr<Explorer> explorer) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (explorer) co_await stop_sessions(explorer, deadline);
  std::weak_ptr<ql_journey::BrowserProcess> browser;
  std::shared_ptr<ql_journey::ReleaseDone> released;
  {
    auto guard = co_await engines->browser_mutex.lock();
    if (engines->browser) {
      browser = engines->browser;
      released = engines->browser->release_signal();
    }
  }
  co_await close_engines(engines);
  // Not released yet: a request still holds the browser.
  if (released && !released->wait_for(std::chrono::seconds(0))) {
    if (auto held = browser.lock()) held->kill_now();
  }
  if (explorer)
    co_await wait_requests_done(explorer, std::max<std::chrono::steady_clock::duration>(
                                              deadline - std::chrono::steady_clock::now(), 0s));
  // The profile folder goes with the browser's release: wait for it, bounded.
  for (int i = 0; released && i < 100 && !released->wait_for(std::chrono::seconds(0)); ++i)
    co_await ql_core::sleep_for(100ms);
}

asio::awaitable<int> fail_after_start(const ql_core::Error& error, std::shared_ptr<Engines> engines) {
  co_await close_everything(std::move(engines), nullptr);
  print_error_chained(error);
  co_return 1;
}

}  // namespace

bool desktop_stop_requested(Engines& engines) { return engines.desktop && engines.desktop->stop_requested(); }

void forget_pairing_code(const std::string& code) {
  if (code.empty()) return;
  auto blank = [&](char* text) {
    for (char* at = std::strstr(text, code.c_str()); at; at = std::strstr(at + code.size(), code.c_str()))
      std::memset(at, '*', code.size());
  };
  for (char* arg : process_arguments()) {
    if (arg) blank(arg);
  }
  if (char* value = std::getenv("QUENLORE_PAIRING_CODE")) blank(value);
  unset_environment_variable("QUENLORE_PAIRING_CODE");
}

asio::awaitable<void> paired_checkin(ApiClient client, std::string token, std::shared_ptr<Engines> engines,
                                     std::uint32_t session_limit, std::shared_ptr<ServiceClock> clock) {
  for (;;) {
    CheckinRequest body;
    body.version = std::string(kAgentVersion);
    body.health = "healthy";
    body.browser = browser_status(*engines);
    auto desktop = desktop_status(*engines);
    if (desktop.enabled) body.desktop = std::move(desktop);
    body.results_dropped = 0;
    body.explore = ExploreStatus{session_limit};
    auto answered = co_await post_checkin(client, token, std::move(body));
    if (!answered) log_checkin_failed(answered.error().text());
    co_await clock->sleep_for(60s);
  }
}

asio::awaitable<PairedStop> wait_paired_stop(std::shared_ptr<Engines> engines, CtrlCPresses& presses,
                                             StopRequested stop_requested) {
  auto tray = [](std::shared_ptr<Engines> held, StopRequested asked) -> asio::awaitable<bool> {
    for (;;) {
      co_await ql_core::sleep_for(500ms);
      auto guard = co_await held->desktop_mutex.lock();
      if (held->desktop && asked(*held)) co_return true;
    }
  };
  auto stopped = co_await unless_pressed(presses, tray(std::move(engines), std::move(stop_requested)));
  co_return stopped ? PairedStop::Tray : PairedStop::CtrlC;
}

asio::awaitable<int> explore_command(ExploreArgs args) {
  const std::uint32_t sessions = std::max<std::uint32_t>(args.sessions, 1);
  const std::string given = std::move(args.pair);
  forget_pairing_code(given);
  // Before anything starts: a code the server would refuse as pasted is told apart from one it
  // refuses as used.
  auto cleaned = pairing_code(given);
  if (!cleaned) {
    print_error_chained(cleaned.error());
    co_return 1;
  }
  const std::string code = std::move(*cleaned);

  // Listening for Ctrl-C from the start, so that a press at any point closes what started.
  CtrlCPresses presses;
  auto handler = ql_winapi::install_ctrl_c_handler([&presses] { presses.press(); });
  if (!handler) {
    print_error_chained(handler.error());
    co_return 1;
  }

  TlsFiles tls;
  if (args.ca_cert) tls.ca_cert = ql_core::path_to_utf8(*args.ca_cert);
  auto client = build_http_client(args.server_url, tls);
  if (!client) {
    print_error_chained(client.error());
    co_return 1;
  }

  ql_journey::LaunchOptions launch;
  launch.chromium = args.chromium;
  launch.headed = args.headed;
  launch.no_sandbox = args.no_sandbox;
  DesktopMode mode{DesktopMode::Disabled{std::string(kNotPaired)}};
  if (args.desktop) mode = DesktopMode{DesktopMode::Local{true}};
  std::vector<std::string> apps;
  if (args.desktop) apps.push_back("*");
  auto engines = Engines::create(co_await asio::this_coro::executor, launch, sessions, std::move(mode), std::move(apps));

  auto browser = co_await unless_pressed(presses, start_browser_engine(engines));
  if (!browser) {
    co_await close_everything(engines, nullptr);
    // The interrupted launch's profile is going on a thread of its own, which the end of the
    // process would cut short.
    ql_journey::release_all_browsers_now();
    co_return kInterruptedStatus;
  }
  // The browser's path and its last lines on standard error, escaped as the server's words are.
  if (!*browser) {
    const auto why = browser->error().chained();
    co_return co_await fail_after_start(ql_core::Error(ql_core::log_text(why, why.size())), engines);
  }
  browser->value().reset();
  if (args.desktop) {
    auto desktop = co_await unless_pressed(presses, start_desktop_engine(engines));
    if (!desktop) {
      co_await close_everything(engines, nullptr);
      co_return kInterruptedStatus;
    }
    if (!*desktop) co_return co_await fail_after_start(ql_core::Error(desktop_context(desktop->error().message())), engines);
  }

  EnrollRequest request;
  request.hostname = hostname_text();
  request.browser = browser_status(*engines);
  if (auto desktop = desktop_status(*engines); desktop.enabled) request.desktop = std::move(desktop);
  auto enrolled = co_await unless_pressed(presses, enroll(*client, code, std::move(request)));
  if (!enrolled) {
    co_await close_everything(engines, nullptr);
    co_return kInterruptedStatus;
  }
  if (!*enrolled) {
    const auto& e = enrolled->error();
    std::string message = e.text();
    if (e.is_status(401)) message = std::string(kInvalidCode);
    co_return co_await fail_after_start(ql_core::Error(std::move(message)), engines);
  }
  const std::string token = std::move(enrolled->value().token);

  print_banner(sessions, args.desktop);
  auto explorer = create_explorer(*client, token, engines, sessions, std::nullopt);
  const auto executor = co_await asio::this_coro::executor;
  Task poll(executor, poll_explore(explorer));
  Task checkin(executor, paired_checkin(*client, token, engines, sessions));

  const auto stop = co_await wait_paired_stop(engines, presses);
  if (stop == PairedStop::Tray) print_line("Sharing stopped from the tray icon.\n");
  co_await poll.cancel();
  co_await checkin.cancel();
  print_line("Unpairing…\n");

  // A further Ctrl-C gives up on the server rather than wait for it.
  auto unpaired = co_await unless_pressed(presses, unpair(*client, token));
  if (!unpaired) {
    print_unpair_failed("interrupted");
  } else if (!*unpaired) {
    print_unpair_failed(unpaired->error().text());
  }
  co_await close_everything(engines, explorer);
  co_return 0;
}

}  // namespace quenlore_agent
