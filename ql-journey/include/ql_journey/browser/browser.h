#pragma once
// Finding, launching and closing the browser. Each browser runs in a throw-away profile
// directory, in its own process group, and is driven over one DevTools connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/streambuf.hpp>

#include "ql_core/error.h"
#include "ql_core/pipe_stream.h"
#include "ql_core/process.h"
#include "ql_journey/browser/cdp.h"
#include "ql_journey/browser/gate.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

struct LaunchOptions {
  std::optional<std::filesystem::path> chromium;  // when given, nothing else is searched
  std::vector<std::string> chromium_args;         // passed unchanged after the fixed flags
  bool headed = false;
  bool no_sandbox = false;
  bool as_local_service = false;  // implies --no-sandbox
  // Keep one blank page (its own browser context and target, no session) made ahead of need,
  // so that opening a page does not wait for the browser to start a renderer. Costs one idle
  // renderer process.
  bool spare_page = true;
  // Benchmarks only, to measure what the host gate costs: no gate, the request interception
  // alone guards. Nothing read from the command line, a configuration or the server sets it.
  bool bench_without_host_gate = false;
};

// A browser context holding one blank target, made ahead of need.
struct SparePage {
  std::string context_id;
  std::string target_id;
  Viewport viewport;
  std::shared_ptr<HostGate> gate;  // the context's gate, refusing everything until admitted
};

// Where a browser keeps its spare page; shared with the task that prepares it.
struct SpareSlot {
  std::mutex mu;
  std::optional<SparePage> spare;
  bool preparing = false;
  Viewport next_viewport{1280, 800};  // the size the next spare is made with
};

// One place where a browser may be installed: `env_var`'s value (when set) joined with
// `relative`; with an empty `env_var`, `relative` is an absolute path on its own.
struct InstallCandidate {
  std::string env_var;
  std::filesystem::path relative;
};

// Where find_chromium looks after the configured path and the two variables.
struct ChromiumSearch {
  std::function<std::optional<std::string>(const std::string&)> env;  // variable lookup
  std::vector<InstallCandidate> installs;                             // in order
  std::vector<std::string> path_names;  // file names tried in each "PATH" directory, in order
  char path_separator = ':';
};

// This platform's install places and names, reading the real environment.
ChromiumSearch platform_chromium_search();
// The Windows install table (Chrome, Chromium, Edge under ProgramFiles, ProgramFiles(x86) and
// LocalAppData) and its search-path names, with the given variable lookup.
ChromiumSearch windows_chromium_search(
    std::function<std::optional<std::string>(const std::string&)> env);

std::optional<std::filesystem::path> find_chromium(
    const std::optional<std::filesystem::path>& configured, const ChromiumSearch& search);
std::optional<std::filesystem::path> find_chromium(
    const std::optional<std::filesystem::path>& configured);

// The browser's argument list for a profile directory (without the program itself). A
// `proxy_server` is the browser's own, for everything outside the agent's contexts.
std::vector<std::string> chromium_arguments(const std::filesystem::path& profile_dir,
                                            const LaunchOptions& options,
                                            const std::string& proxy_server = {});

// The version in a "Browser.getVersion" answer: the text after the last "/" of "product".
std::string version_from_product(const nlohmann::json& answer);

// Reads a child's output line by line; lines end at "\n", a trailing "\r" is dropped.
class LineReader {
 public:
  LineReader(asio::any_io_executor ex, ql_core::UniqueFd fd);
  // The next line; none at the end of the output, on a read error or on a line that is not
  // valid UTF-8. Cancellation is passed on as an exception.
  asio::awaitable<std::optional<std::string>> next_line();
  // Reads and discards the rest of the output until its end (or a read error).
  asio::awaitable<void> drain();

 private:
  ql_core::PipeStream stream_;
  asio::streambuf buffer_;
};

// Waits for "DevTools listening on " and answers the address after it; fails with
// "chromium exited before listening: {}" (the last 20 other lines) when the output ends first.
asio::awaitable<ql_core::Result<std::string>> read_devtools_url(LineReader& reader);

// The DevTools address from the "DevToolsActivePort" file the browser writes into its profile
// (its port, a line end, the browser's path): nothing while the file is missing or not whole.
std::optional<std::string> read_devtools_active_port(const std::filesystem::path& profile_dir);

// The DevTools address: from the browser's standard error first (read_devtools_url), else
// from its profile's "DevToolsActivePort" file, for a browser whose standard error never
// reaches the pipe (a Linux browser started by a Windows program under Wine). Fails as
// read_devtools_url once the output has ended and `exited` answers true with no file written.
asio::awaitable<ql_core::Result<std::string>> await_devtools_url(LineReader& reader,
                                                                 std::filesystem::path profile_dir,
                                                                 std::function<bool()> exited);

enum class BrowserChildKind : std::uint8_t { Own, LocalService };

// Told when a released browser's process is reaped and its profile directory removed.
struct ReleaseDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish();
  // Whether it was told within the limit.
  bool wait_for(std::chrono::steady_clock::duration limit);
};

// One launched browser. Releasing it (its destructor) kills the browser's process group and
// removes the profile directory on a thread of its own.
class BrowserProcess {
 public:
  BrowserProcess(BrowserChildKind kind, ql_core::ChildProcess child,
                 std::filesystem::path profile_dir, std::string version, CdpConnection connection,
                 bool spare_page = false);
  // The gate of the browser's own traffic (it admits nothing) and the host mapping every
  // context's gate applies.
  void set_gates(std::shared_ptr<HostGate> own_gate, std::shared_ptr<const HostRules> rules) {
    own_gate_ = std::move(own_gate);
    host_rules_ = std::move(rules);
  }
  // None for a browser launched without gates (benchmarks only): its contexts get none.
  const std::shared_ptr<const HostRules>& host_rules() const { return host_rules_; }
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  const std::string& version() const { return version_; }
  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  const CdpConnection& connection() const { return connection_; }
  BrowserChildKind kind() const { return kind_; }
  // The spare page slot; none when the browser keeps no spare page.
  const std::shared_ptr<SpareSlot>& spare_slot() const { return spare_; }
  pid_t pid() const { return child_.pid(); }
  // Whether the browser's main process has ended (it is not reaped here).
  bool has_exited() const;
  const std::shared_ptr<ReleaseDone>& release_signal() const { return released_; }
  // Kills the browser at once (its process group on Linux, its job on Windows), for a holder
  // that does not let go in time; the release still comes with the last holder.
  void kill_now();

 private:
  BrowserChildKind kind_;
  ql_core::ChildProcess child_;
  std::filesystem::path profile_dir_;
  std::string version_;
  CdpConnection connection_;
  std::shared_ptr<SpareSlot> spare_;
  std::shared_ptr<ReleaseDone> released_ = std::make_shared<ReleaseDone>();
  std::shared_ptr<HostGate> own_gate_;
  // Gated unless the launch said otherwise: only set_gates can take the rules away.
  std::shared_ptr<const HostRules> host_rules_ = std::make_shared<const HostRules>();
};

// Starts a browser and opens its DevTools connection. The error text is the one the engines
// show as their browser status.
asio::awaitable<ql_core::Result<std::shared_ptr<BrowserProcess>>> launch_chromium(
    LaunchOptions options);

// "Browser.close" (bounded), up to 5 s for the process to end, then the release; from the
// last holder it also waits (bounded, off the runtime's threads) for the profile's removal.
asio::awaitable<void> close_browser(std::shared_ptr<BrowserProcess> browser);

// The browser's temporary folder inside its profile.
inline std::filesystem::path browser_temp_dir(const std::filesystem::path& profile_dir) {
  return profile_dir / "t";
}

// Up to 20 attempts, 250 ms apart, to remove the directory; stops once it is gone. A profile
// of this process is then no longer its own.
void remove_profile_dir(const std::filesystem::path& dir);

// How long a stop gives the browsers to go, one still starting included.
inline constexpr std::chrono::seconds kBrowserReleaseLimit{5};

// For a process about to end: kills every browser this process launched and removes every
// profile it owns, within `limit` (a removal is tried once at least), waiting within it for
// removals already under way on other threads, and no browser starts after it. A browser the
// system gave no process of (a Linux browser started under Wine) ends only when asked, so one
// still starting is waited for until it tells its address; one that has not told it within the
// limit runs on, and its profile stays listed for a later call.
void release_all_browsers_now(std::chrono::steady_clock::duration limit = kBrowserReleaseLimit);

// Removes the profile directories in `temp` whose owning process is gone (their owner lock can
// be taken); answers how many. Launching sweeps its folder once per process.
std::size_t sweep_stale_profiles(const std::filesystem::path& temp);

}  // namespace ql_journey
