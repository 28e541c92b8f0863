#include "ql_journey/browser/browser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "browser/profile_platform.h"
#include "ql_core/file.h"
#include "ql_core/json.h"
#include "ql_core/utf8.h"
#include "ql_core/log.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_core/uuid.h"
#include "ql_journey/browser/page.h"
#include "ql_winapi/sessions.h"

namespace ql_journey {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDevtoolsPrefix = "DevTools listening on ";
constexpr std::size_t kKeptLines = 20;
constexpr std::size_t kMaxLine = 1 << 20;

const char* const kFixedFlags[] = {
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-sync",
    // Besides the usual: no renderers of the browser's own interface (a window's address-bar
    // pop-up preloads two) and no spare renderer kept warm for a next navigation, which a
    // page in a context of its own never takes. A run's page is then its one renderer.
    "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
    "InterestFeedContentSuggestions,WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
    "SpareRendererForSitePerProcess",
    "--disable-domain-reliability",
    "--disable-popup-blocking",
    "--metrics-recording-only",
    "--password-store=basic",
    "--use-mock-keychain",
    "--mute-audio",
    "--hide-scrollbars",
    "--force-color-profile=srgb",
    // WebRTC sends nothing outside the proxy: no UDP (STUN) at all, TURN only over TCP through
    // the context's host gate.
    "--webrtc-ip-handling-policy=disable_non_proxied_udp",
    // The browser's page for a failed navigation stays as it is: it would open that address
    // again a second after it shows, a navigation of the page's own as a step or the run's end
    // takes its evidence, and one more connection to a site that is down.
    "--disable-auto-reload",
};

// Variables that carry the agent's secrets; the browser never inherits them.

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether the browser has ended; never for one the system gave no process of (a Linux browser
// started under Wine, pid 0), which is left to its connection and the time limits.
bool watchable_exited(pid_t pid) { return pid != 0 && detail::process_exited(pid); }

void close_unheld_browser(const fs::path& dir);

// Kills the browser's whole group, then reaps it and removes the profile directory off the
// runtime's threads. `done` is told when the removal is over.
void release_process(ql_core::ChildProcess child, fs::path profile_dir,
                     std::shared_ptr<ReleaseDone> done = nullptr) {
  if (child.pid() > 0) {
    if (child.has_process_group()) detail::kill_process_group(child.pid());
    child.kill();
  }
  std::thread([child = std::move(child), dir = std::move(profile_dir),
               done = std::move(done)]() mutable {
    if (child.pid() > 0) child.wait();
    // Started, but with no process to kill (pid 0): a launch given up, a stop's, or a browser
    // that was closed already.
    if (child.pid() == 0 && !dir.empty()) close_unheld_browser(dir);
    if (!dir.empty()) remove_profile_dir(dir);
    if (done) done->finish();
  }).detach();
}

// What the browser appends to its temporary folder for its singleton socket, and the longest
// path a socket takes (the address's 108 bytes less the closing zero). A socket path beyond it
// ends the browser at its start.
constexpr std::string_view kSingletonSocketTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
constexpr std::size_t kMaxSocketPath = 107;

constexpr std::string_view kProfilePrefix = "quenlore-chromium-";
// A stop's polite close: each browser's answer, and all of them ending.
constexpr auto kStopAskLimit = 2s;
constexpr auto kStopCloseLimit = 5s;
// How long a browser still starting is given to tell its DevTools address, where asking it is
// the only way to end it.
constexpr auto kStartingAddressLimit = 10s;
// The profile's settings before the browser first starts. No network prediction: the browser
// would otherwise connect ahead to the host of every navigation it starts (a refused one too)
// and to hosts it expects next, and each such connection reached the host gate as a request
// it refused. No command-line switch turns that off; the setting does, for every context.
constexpr std::string_view kProfilePreferences = R"({"net":{"network_prediction_options":2}})";

// Held (flock) by the process that owns the profile for as long as the profile lives: a lock
// that can be taken tells a profile whose owner is gone.
constexpr std::string_view kOwnerLock = "owner.lock";

// The profiles this process owns, each with its held lock and, once started, its browser's
// process group and DevTools address: what a stop takes down before the process ends.
struct LiveProfile {
  ql_core::UniqueFd lock;
  bool started = false;  // its browser was started
  pid_t group = 0;
  std::string devtools_url;
};
std::mutex g_profiles_mu;
// Set for good by a stop (under the mutex): no profile is made and no browser started after it,
// so none outlives the process.
bool g_stopping = false;
// Removals under way off the list (a released browser's, on a thread of its own): a stop waits
// for them, so that the end of the process cuts none short and leaves half a profile behind.
int g_removing = 0;
std::condition_variable& removals_ended() {
  static auto* ended = new std::condition_variable();  // outlives every thread
  return *ended;
}
std::map<fs::path, LiveProfile>& live_profiles() {
  static auto* profiles = new std::map<fs::path, LiveProfile>();  // outlives every thread
  return *profiles;
}

// Up to 20 attempts, and none begun after `until` but the first.
void remove_dir_with_retries(const fs::path& dir,
                             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
  // A browser that could not close its socket (killed) leaves the socket's folder behind when
  // that lies outside the profile.
  detail::remove_socket_dir(dir);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    detail::remove_tree(dir, ec);
    if (!ec) return;
    if (!fs::exists(dir, ec) && !ec) return;
    if (std::chrono::steady_clock::now() + 250ms > until) return;
    std::this_thread::sleep_for(250ms);
  }
}

// Creates the profile directory readable by its owner only, with its owner lock held. It is
// made under a name the sweep does not look at and renamed once locked, so no sweep ever sees
// it unlocked.
ql_core::Result<fs::path> create_profile_dir(const fs::path& temp) {
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return ql_core::fail(ec.message());
  // Made and listed in one go, so that a stop either finds the profile or prevents it.
  std::lock_guard guard(g_profiles_mu);
  if (g_stopping) return ql_core::fail("the agent is stopping");
  // A short name, so that the browser's socket below its temporary folder stays within a
  // socket path's length in most temporary folders (48 random bits; a clash fails the mkdir).
  const std::string uuid = ql_core::new_uuid_v4();
  const std::string id = uuid.substr(0, 8) + uuid.substr(9, 4);
  const fs::path staging = temp / ("quenlore-staging-" + id);
  const fs::path dir = temp / (std::string(kProfilePrefix) + id);
  if (auto made = detail::make_private_dir(staging); !made) return std::unexpected(made.error());
  auto undo = [&](ql_core::Error error) {
    std::error_code remove_ec;
    fs::remove_all(staging, remove_ec);
    return ql_core::fail(std::move(error));
  };
  auto lock = detail::create_owner_lock(staging / kOwnerLock);
  if (!lock) return undo(lock.error());
  // The browser's own temporary files go inside its profile, so they go with it.
  if (auto made = detail::make_private_dir(browser_temp_dir(staging)); !made) return undo(made.error());
  if (auto made = detail::make_private_dir(staging / "home"); !made) return undo(made.error());
  if (auto made = detail::make_private_dir(staging / "Default"); !made) return undo(made.error());
  if (auto written = ql_core::write_file_atomic(staging / "Default" / "Preferences", kProfilePreferences); !written)
    return undo(written.error());
  fs::rename(staging, dir, ec);
  if (ec) return undo(ql_core::Error(ec.message()));
  live_profiles()[dir] = LiveProfile{std::move(*lock), 0};
  return dir;
}

// Starts the browser of a live profile and notes its process group, so that a stop can take it
// down; in one go, so that a stop either finds the browser or prevents it.
struct Started {
  ql_core::ChildProcess child;
  ql_core::UniqueFd stderr_fd;
};
template <class Spawn>
ql_core::Result<Started> spawn_in_profile(const fs::path& dir, Spawn spawn) {
  std::lock_guard guard(g_profiles_mu);
  auto it = live_profiles().find(dir);
  if (g_stopping || it == live_profiles().end()) return ql_core::fail("the agent is stopping");
  auto started = spawn();
  if (started) it->second.started = true;
  if (started && started->child.has_process_group()) it->second.group = started->child.pid();
  return started;
}

// Once the launch knows it: the way a stop asks the browser to close.
void note_devtools_url(const fs::path& dir, const std::string& url) {
  std::lock_guard guard(g_profiles_mu);
  if (auto it = live_profiles().find(dir); it != live_profiles().end()) it->second.devtools_url = url;
}

// The DevTools address of the profile's browser: as the launch noted it, else from the file the
// browser writes into its profile as it starts (once two reads agree: it is written while the
// browser starts). Waits for it until `deadline`; none at once when the profile is no longer
// listed (released by someone else).
std::optional<std::string> await_profile_devtools_url(const fs::path& dir,
                                                      std::chrono::steady_clock::time_point deadline) {
  std::optional<std::string> last;
  for (;;) {
    {
      std::lock_guard guard(g_profiles_mu);
      auto it = live_profiles().find(dir);
      if (it == live_profiles().end()) return std::nullopt;
      if (!it->second.devtools_url.empty()) return it->second.devtools_url;
    }
    auto url = read_devtools_active_port(dir);
    if (url && url == last) return url;
    last = std::move(url);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// Ends a browser the system gave no process of (a Linux browser started under Wine), which
// nothing but its own DevTools can end: once it tells its address (a browser still starting
// may not have yet), it is asked to close and given a moment for its port to shut. For a
// browser already closed this costs one refused connection.
void close_unheld_browser(const fs::path& dir) {
  const auto url = await_profile_devtools_url(dir, std::chrono::steady_clock::now() + kStartingAddressLimit);
  if (!url) return;
  close_browser_at(*url, kStopAskLimit);
  const auto deadline = std::chrono::steady_clock::now() + kStopCloseLimit;
  while (devtools_listening(*url) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

// Shared by a launch and its exit watcher; `done` is set under the mutex before the process
// can be reaped, so the watcher never signals a group whose number may have been reused.
struct LaunchWatch {
  std::mutex mu;
  bool done = false;
  void finish() {
    std::lock_guard lock(mu);
    done = true;
  }
};

// Owns what a launch has started until the launch succeeds: on every other exit (an error, or
// the caller abandoning the launch) the browser is killed and its directory removed.
struct LaunchGuard {
  ql_core::ChildProcess child;
  fs::path profile_dir;
  std::shared_ptr<LaunchWatch> watch = std::make_shared<LaunchWatch>();
  std::shared_ptr<ReleaseDone> released;  // told once a failed launch's leftovers are gone
  bool armed = true;
  explicit LaunchGuard(std::shared_ptr<ReleaseDone> done) : released(std::move(done)) {}
  LaunchGuard(const LaunchGuard&) = delete;
  LaunchGuard& operator=(const LaunchGuard&) = delete;
  ~LaunchGuard() {
    watch->finish();
    if (armed) release_process(std::move(child), std::move(profile_dir), std::move(released));
  }
};

// Processes the browser started may keep its standard error open after it has exited, which
// would hide the exit from the DevTools line reader until the 30 s limit. Once the browser
// itself has gone, the rest of its group goes too, and the reader sees the end of the output.
asio::awaitable<void> watch_early_exit(pid_t pid, std::shared_ptr<LaunchWatch> watch) {
  for (;;) {
    try {
      co_await ql_core::sleep_for(100ms);
    } catch (const std::exception&) {
      co_return;
    }
    std::lock_guard lock(watch->mu);
    if (watch->done) co_return;
    if (detail::process_exited(pid)) {
      detail::kill_process_group(pid);
      co_return;
    }
  }
}

asio::awaitable<void> log_chromium_stderr(std::shared_ptr<LineReader> reader) {
  auto log = ql_core::logger("chromium");
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await reader->next_line();
    } catch (const std::exception&) {
      break;
    }
    if (!line) break;
    log->trace("{}", *line);
  }
  // An unreadable line ends the logging, but the output is still read to its end: a pipe
  // nobody empties would stall the browser once it is full.
  try {
    co_await reader->drain();
  } catch (const std::exception&) {
  }
}

}  // namespace

ChromiumSearch windows_chromium_search(
    std::function<std::optional<std::string>(const std::string&)> env) {
  const fs::path chrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  const fs::path chromium = fs::path("Chromium") / "Application" / "chrome.exe";
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  ChromiumSearch s;
  s.env = std::move(env);
  s.installs = {{"ProgramFiles", chrome},      {"ProgramFiles", chromium},
                {"ProgramFiles(x86)", chrome}, {"ProgramFiles(x86)", chromium},
                {"LocalAppData", chrome},      {"LocalAppData", chromium},
                {"ProgramFiles(x86)", edge},   {"ProgramFiles", edge}};
  s.path_names = {"chrome.exe", "msedge.exe"};
  s.path_separator = ';';
  return s;
}

std::optional<fs::path> find_chromium(const std::optional<fs::path>& configured,
                                      const ChromiumSearch& search) {
  if (configured) {
    if (path_exists(*configured)) return configured;
    return std::nullopt;
  }
  for (const char* var : {"QUENLORE_CHROMIUM", "CHROME_PATH"}) {
    if (auto v = search.env(var); v && !v->empty() && path_exists(ql_core::path_from_utf8(*v))) return ql_core::path_from_utf8(*v);
  }
  for (const auto& c : search.installs) {
    fs::path p;
    if (c.env_var.empty()) {
      p = c.relative;
    } else {
      auto base = search.env(c.env_var);
      if (!base) continue;
      p = ql_core::path_from_utf8(*base) / c.relative;
    }
    if (path_exists(p)) return p;
  }
  if (auto path = search.env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      auto sep = rest.find(search.path_separator);
      std::string_view dir = rest.substr(0, sep);
      if (!dir.empty()) {
        for (const auto& name : search.path_names) {
          fs::path p = ql_core::path_from_utf8(std::string(dir)) / name;
          if (is_file(p)) return p;
        }
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_chromium(const std::optional<fs::path>& configured) {
  return find_chromium(configured, platform_chromium_search());
}

std::vector<std::string> chromium_arguments(const fs::path& profile_dir,
                                            const LaunchOptions& options,
                                            const std::string& proxy_server) {
  std::vector<std::string> args;
  args.reserve(32 + options.chromium_args.size());
  args.emplace_back("--remote-debugging-port=0");
  args.push_back("--user-data-dir=" + ql_core::path_to_utf8(profile_dir));
  for (const char* f : kFixedFlags) args.emplace_back(f);
  if (!proxy_server.empty()) {
    args.push_back("--proxy-server=" + proxy_server);
    args.push_back("--proxy-bypass-list=" + std::string(kGateBypassList));
  }
  if (!options.headed) {
    args.emplace_back("--headless");
    // No first window: every page opens in a context of its own, and a page in the default
    // context would be one more renderer doing nothing. A headed browser keeps it: there the
    // last window closing would end the browser.
    args.emplace_back("--no-startup-window");
  }
  if (options.no_sandbox || options.as_local_service) args.emplace_back("--no-sandbox");
  for (const auto& a : options.chromium_args) args.push_back(a);
  args.emplace_back("about:blank");
  return args;
}

std::string version_from_product(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("product");
  if (it == answer.end() || !it->is_string()) return {};
  const auto& product = it->get_ref<const std::string&>();
  auto slash = product.rfind('/');
  return slash == std::string::npos ? product : product.substr(slash + 1);
}

LineReader::LineReader(asio::any_io_executor ex, ql_core::UniqueFd fd)
    : stream_(ex, fd.release()), buffer_(kMaxLine) {}

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
  auto [ec, n] =
      co_await asio::async_read_until(stream_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) {
    // The last line may lack its line feed.
    if (ec != asio::error::eof || buffer_.size() == 0) co_return std::nullopt;
    n = buffer_.size();
  }
  std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n);
  buffer_.consume(n);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!ql_core::is_valid_utf8(line)) co_return std::nullopt;
  co_return line;
}

asio::awaitable<void> LineReader::drain() {
  buffer_.consume(buffer_.size());
  std::array<char, 16384> chunk;
  for (;;) {
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
  }
}

asio::awaitable<ql_core::Result<std::string>> read_devtools_url(LineReader& reader) {
  std::deque<std::string> kept;
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line) break;
    if (line->starts_with(kDevtoolsPrefix)) {
      std::string_view rest = std::string_view(*line).substr(kDevtoolsPrefix.size());
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())))
        rest.remove_suffix(1);
      co_return std::string(rest);
    }
    kept.push_back(std::move(*line));
    if (kept.size() > kKeptLines) kept.pop_front();
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  co_return ql_core::failf("chromium exited before listening: {}",
                           joined.empty() ? "it wrote nothing on its standard error" : joined);
}

std::optional<std::string> read_devtools_active_port(const fs::path& profile_dir) {
  auto text = ql_core::read_file(profile_dir / "DevToolsActivePort");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view port = rest.substr(0, end);
  std::string_view path = rest.substr(end + 1);
  if (port.ends_with('\r')) port.remove_suffix(1);
  if (const auto line_end = path.find_first_of("\r\n"); line_end != std::string_view::npos) path = path.substr(0, line_end);
  unsigned number = 0;
  const auto [after, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || after != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  if (!path.starts_with('/') || path.size() < 2) return std::nullopt;
  return fmt::format("ws://127.0.0.1:{}{}", number, path);
}

namespace {

// The standard error's answer; an output that ended without the line only once the browser
// has gone too, since a browser that still runs may yet write its file.
asio::awaitable<ql_core::Result<std::string>> devtools_url_from_stderr(LineReader& reader,
                                                                       std::function<bool()> exited) {
  auto url = co_await read_devtools_url(reader);
  if (url) co_return url;
  while (!exited()) co_await ql_core::sleep_for(100ms);
  co_return url;
}

// The file is written while the browser starts: it counts once two reads agree.
asio::awaitable<std::string> devtools_url_from_file(fs::path profile_dir) {
  std::optional<std::string> last;
  for (;;) {
    auto url = read_devtools_active_port(profile_dir);
    if (url && url == last) co_return *url;
    last = std::move(url);
    co_await ql_core::sleep_for(100ms);
  }
}

}  // namespace

asio::awaitable<ql_core::Result<std::string>> await_devtools_url(LineReader& reader, fs::path profile_dir,
                                                                 std::function<bool()> exited) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (devtools_url_from_stderr(reader, std::move(exited)) ||
                         devtools_url_from_file(std::move(profile_dir)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::get<1>(std::move(first));
}

BrowserProcess::BrowserProcess(BrowserChildKind kind, ql_core::ChildProcess child,
                               fs::path profile_dir, std::string version, CdpConnection connection,
                               bool spare_page)
    : kind_(kind),
      child_(std::move(child)),
      profile_dir_(std::move(profile_dir)),
      version_(std::move(version)),
      connection_(std::move(connection)),
      spare_(spare_page ? std::make_shared<SpareSlot>() : nullptr) {}

BrowserProcess::~BrowserProcess() {
  connection_ = CdpConnection();
  release_process(std::move(child_), std::move(profile_dir_), released_);
}

void ReleaseDone::finish() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

bool ReleaseDone::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, [this] { return done; });
}

void BrowserProcess::kill_now() {
  if (child_.pid() <= 0) return;
  if (child_.has_process_group()) detail::kill_process_group(child_.pid());
  child_.kill();
}

bool BrowserProcess::has_exited() const {
  return watchable_exited(child_.pid());
}

void remove_profile_dir(const fs::path& dir) {
  // The lock goes first: Windows removes no folder while a file in it is open.
  {
    std::lock_guard guard(g_profiles_mu);
    live_profiles().erase(dir);
    ++g_removing;
  }
  remove_dir_with_retries(dir);
  {
    std::lock_guard guard(g_profiles_mu);
    --g_removing;
  }
  removals_ended().notify_all();
}

void release_all_browsers_now(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct Browser {
    fs::path dir;
    pid_t group;
    std::string url;
  };
  std::vector<Browser> browsers;
  {
    std::lock_guard guard(g_profiles_mu);
    g_stopping = true;
    for (const auto& [dir, live] : live_profiles())
      if (live.started) browsers.push_back({dir, live.group, live.devtools_url});
  }
  // A browser still starting has told no address yet. One with a process group is killed below
  // all the same; one the system gave no process of (a Linux browser under Wine) ends only when
  // asked, so its address is waited for, within the stop's own time: one that stays silent is
  // left to a later call, its profile with it (the browser may yet write there).
  std::set<fs::path> unreached;
  for (auto& b : browsers) {
    if (!b.url.empty() || b.group > 0) continue;
    b.url = await_profile_devtools_url(b.dir, deadline).value_or("");
    if (b.url.empty()) unreached.insert(b.dir);
  }
  std::erase_if(browsers, [](const Browser& b) { return b.url.empty(); });
  // Asked to close first, then given a moment: a browser that ends itself lets go of its
  // profile's files and takes its own links out of it (which Wine cannot remove), and one the
  // system gave no process of (a Linux browser under Wine) has no other way to end.
  for (const auto& b : browsers)
    close_browser_at(b.url, std::min<std::chrono::steady_clock::duration>(
                                kStopAskLimit, std::max<std::chrono::steady_clock::duration>(
                                                   deadline - std::chrono::steady_clock::now(), 0ms)));
  const auto ended = [](const Browser& b) {
    return b.group > 0 ? detail::process_exited(b.group) : !devtools_listening(b.url);
  };
  while (std::chrono::steady_clock::now() < deadline && !std::all_of(browsers.begin(), browsers.end(), ended))
    std::this_thread::sleep_for(50ms);

  std::unique_lock guard(g_profiles_mu);
  for (const auto& [dir, live] : live_profiles())
    if (live.group > 0) detail::kill_process_group(live.group);
  for (auto it = live_profiles().begin(); it != live_profiles().end();) {
    if (unreached.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.lock.reset();  // Windows removes no folder while a file in it is open
    remove_dir_with_retries(it->first, deadline);
    std::error_code ec;
    // One that stays (Wine removes the links of a running browser's profile only once it ends)
    // is tried again by a later call.
    if (fs::exists(it->first, ec) || ec)
      ++it;
    else
      it = live_profiles().erase(it);
  }
  removals_ended().wait_until(guard, deadline, [] { return g_removing == 0; });
}

std::size_t sweep_stale_profiles(const fs::path& temp) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!ql_core::path_to_utf8(dir.filename()).starts_with(kProfilePrefix)) continue;
    if (!detail::is_own_dir(dir)) continue;
    {
      std::lock_guard guard(g_profiles_mu);
      if (live_profiles().contains(dir)) continue;
    }
    // Without a lock nothing tells whose it is: it stays.
    if (!detail::take_owner_lock(dir / kOwnerLock)) continue;
    remove_dir_with_retries(dir);
    ++removed;
  }
  return removed;
}

namespace {
// Once per process and folder: what earlier processes left behind.
void sweep_once(const fs::path& temp) {
  static std::mutex mu;
  static std::set<fs::path> swept;
  std::lock_guard guard(mu);
  if (!swept.insert(temp).second) return;
  if (auto removed = sweep_stale_profiles(temp))
    ql_core::logger("ql_journey::browser")->info("removed {} browser profiles left by ended processes in {}", removed,
                                                 ql_core::path_to_utf8(temp));
}
}  // namespace

namespace {

asio::awaitable<void> wait_released(asio::thread_pool& pool, std::shared_ptr<ReleaseDone> done);

// The launch; a failure tells `released` once what it started is reaped and what it made
// removed.
asio::awaitable<ql_core::Result<std::shared_ptr<BrowserProcess>>> launch_steps(
    LaunchOptions options, std::shared_ptr<ReleaseDone> released) {
  LaunchGuard guard(std::move(released));
  auto executable = find_chromium(options.chromium);
  if (!executable)
    co_return ql_core::failf("chromium not found (set {} or the chromium path in the config)",
                             "QUENLORE_CHROMIUM");

  fs::path temp;
  if (options.as_local_service) {
    temp = ql_winapi::local_service_temp_dir();
  } else {
    std::error_code ec;
    temp = fs::temp_directory_path(ec);
    if (ec) co_return ql_core::fail(ec.message());
  }
  sweep_once(temp);
  auto profile = create_profile_dir(temp);
  if (!profile) co_return std::unexpected(profile.error());
  guard.profile_dir = *profile;
  // What the browser fetches outside the agent's contexts goes to a gate that admits nothing.
  std::shared_ptr<const HostRules> rules;
  std::shared_ptr<HostGate> own_gate;
  if (!options.bench_without_host_gate) {
    rules = std::make_shared<const HostRules>(HostRules::from_arguments(options.chromium_args));
    auto started = HostGate::start(co_await asio::this_coro::executor, rules);
    if (!started) co_return std::unexpected(started.error());
    own_gate = std::move(*started);
  }
  auto args = chromium_arguments(detail::path_for_browser(*executable, *profile), options,
                                 own_gate ? own_gate->proxy_server() : "");

  // The browser's own temporary files go inside its profile, so they go with it.
  const fs::path temp_inside = browser_temp_dir(*profile);

  const BrowserChildKind kind = options.as_local_service ? BrowserChildKind::LocalService : BrowserChildKind::Own;
  auto started = spawn_in_profile(*profile, [&]() -> ql_core::Result<Started> {
    if (options.as_local_service) {
      auto spawned = ql_winapi::spawn_as_local_service(*executable, args, temp_inside);
      if (!spawned) return std::unexpected(std::move(spawned.error()));
      spawned->stdin_pipe.reset();
      spawned->stdout_pipe.reset();
      return Started{std::move(spawned->process), std::move(spawned->stderr_pipe)};
    }
    ql_core::ProcessSpec spec;
    spec.program = *executable;
    spec.args = args;
    spec.env = ql_core::environment_without_secrets();
    auto set_env = [&env = *spec.env](const std::string& name, std::string value) {
      std::erase_if(env, [&name](const auto& kv) { return kv.first == name; });
      env.emplace_back(name, std::move(value));
    };
    // The browser's own socket lives below its temporary folder, and a socket's path is short:
    // a folder too deep for it keeps the caller's, and a caller's too deep for it the system's
    // (the browser ends at its start otherwise; the socket's folder goes with the profile).
    auto fits = [](const std::string& dir) { return dir.size() + kSingletonSocketTail.size() <= kMaxSocketPath; };
    const auto browser_temp = ql_core::path_to_utf8(detail::path_for_browser(*executable, temp_inside));
    const auto callers = std::find_if(spec.env->begin(), spec.env->end(),
                                      [](const auto& kv) { return kv.first == "TMPDIR"; });
    if (fits(browser_temp))
      set_env("TMPDIR", browser_temp);
    else if (callers != spec.env->end() && !fits(callers->second))
      set_env("TMPDIR", "/tmp");
    // Nor does anything of the browser's land in the user's home.
    for (auto& [name, value] : detail::browser_home_env(detail::path_for_browser(*executable, *profile / "home")))
      set_env(name, std::move(value));
    spec.pipe_stderr = true;
    spec.new_process_group = true;
    spec.die_with_parent = true;  // no browser outlives the agent, however the agent ends
    auto spawned = ql_core::spawn(spec);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    auto stderr_fd = spawned->take_stderr();
    return Started{std::move(*spawned), std::move(stderr_fd)};
  });
  if (!started)
    co_return ql_core::failf("starting {}: {}", ql_core::path_to_utf8(*executable), started.error().chained());
  guard.child = std::move(started->child);
  ql_core::UniqueFd stderr_fd = std::move(started->stderr_fd);

  auto ex = co_await asio::this_coro::executor;
  if (guard.child.has_process_group())
    asio::co_spawn(ex, watch_early_exit(guard.child.pid(), guard.watch), asio::detached);
  auto reader = std::make_shared<LineReader>(ex, std::move(stderr_fd));
  auto url = co_await ql_core::race_deadline(
      await_devtools_url(*reader, *profile, [pid = guard.child.pid()] { return watchable_exited(pid); }),
      std::chrono::steady_clock::now() + 30s);
  if (!url) co_return ql_core::fail("chromium did not start within 30s");
  if (!*url) co_return std::unexpected(url->error());
  note_devtools_url(*profile, **url);
  asio::co_spawn(ex, log_chromium_stderr(reader), asio::detached);

  auto connection = co_await connect_cdp(**url);
  if (!connection) co_return ql_core::fail(connection.error().text());
  auto answer = co_await send_cdp_command(*connection, std::nullopt, "Browser.getVersion",
                                          nlohmann::json::object());
  if (!answer) co_return ql_core::fail(answer.error().text());
  if (auto attach = co_await attach_new_targets(*connection); !attach)
    co_return ql_core::fail(attach.error().text());
  guard.armed = false;
  guard.watch->finish();
  auto browser = std::make_shared<BrowserProcess>(kind, std::move(guard.child), *profile,
                                                  version_from_product(*answer), *connection,
                                                  options.spare_page);
  browser->set_gates(std::move(own_gate), std::move(rules));
  prepare_spare_page(*browser);
  co_return browser;
}

}  // namespace

asio::awaitable<ql_core::Result<std::shared_ptr<BrowserProcess>>> launch_chromium(
    LaunchOptions options) {
  auto released = std::make_shared<ReleaseDone>();
  auto launched = co_await launch_steps(std::move(options), released);
  // A failed launch's browser and profile are gone before it answers, so that a process that
  // ends on the failure leaves nothing behind.
  auto* rt = ql_core::Runtime::current();
  if (!launched && rt) {
    try {
      co_await wait_released(rt->blocking(), std::move(released));
    } catch (const std::exception&) {
    }
  }
  co_return launched;
}

namespace {
// Waits on a thread of the pool, so no runtime thread blocks; answers once the removal is
// over or the limit has passed.
asio::awaitable<void> wait_released(asio::thread_pool& pool, std::shared_ptr<ReleaseDone> done) {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  asio::post(pool, [done = std::move(done), signal] {
    done->wait_for(10s);
    signal->try_send(boost::system::error_code{});
  });
  co_await signal->async_receive(asio::use_awaitable);
}

// Up to `limit` for the browser's main process to end, without reaping it: a process
// descriptor of it tells at once (the process is still ours to wait for, so its number has
// not been reused); without one, a look every 100 ms.
asio::awaitable<void> wait_exited(const BrowserProcess& browser, std::chrono::steady_clock::duration limit) {
  if (browser.pid() > 0 && co_await detail::await_process_exit(browser.pid(), limit)) co_return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!browser.has_exited() && std::chrono::steady_clock::now() < deadline) co_await ql_core::sleep_for(100ms);
}

}  // namespace

asio::awaitable<void> close_browser(std::shared_ptr<BrowserProcess> browser) {
  if (!browser) co_return;
  try {
    // A browser that neither answers nor closes its socket must not hold the close up.
    co_await ql_core::with_timeout(send_cdp_command(browser->connection(), std::nullopt,
                                                    "Browser.close", nlohmann::json::object()),
                                   5s);
    co_await wait_exited(*browser, 5s);
  } catch (const std::exception&) {
    // Cancelled: the release below still ends the browser.
  }
  // The last holder's release removes the profile; wait (bounded) for that, so a process that
  // ends soon after leaves no folder behind.
  auto released = browser->release_signal();
  bool last = browser.use_count() == 1;
  browser.reset();
  auto* rt = ql_core::Runtime::current();
  if (!last || !rt) co_return;
  try {
    co_await wait_released(rt->blocking(), std::move(released));
  } catch (const std::exception&) {
  }
}

}  // namespace ql_journey
