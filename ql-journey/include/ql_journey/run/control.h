#pragma once
// The records every journey run is driven by: the runnable journey, the bounds its caller
// sets, the shared control block (deadline, why the run ended, hosts the guard blocked)
// and the failure of one journey API call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ql_core/duration.h"
#include "ql_core/error.h"
#include "ql_core/types.h"

namespace de_dudu {
struct Journey;
struct Browser;
struct Desktop;
}

namespace ql_journey {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Viewport&) const = default;
};

struct BrowserTarget {
  std::string start_url;                 // startUrl
  std::vector<std::string> allow_hosts;  // allowHosts, in the journey's order
  std::optional<Viewport> viewport;      // absent: the run's default size
  bool operator==(const BrowserTarget&) const = default;
};

struct DesktopTarget {
  std::string app;
  bool operator==(const DesktopTarget&) const = default;
};

// What a journey drives: JourneyTarget::Browser or JourneyTarget::Desktop.
struct JourneyTarget {
  using Browser = BrowserTarget;
  using Desktop = DesktopTarget;
  std::variant<Browser, Desktop> value;

  bool is_browser() const { return std::holds_alternative<Browser>(value); }
  bool is_desktop() const { return std::holds_alternative<Desktop>(value); }
  const Browser* browser() const { return std::get_if<Browser>(&value); }
  const Desktop* desktop() const { return std::get_if<Desktop>(&value); }
  bool operator==(const JourneyTarget&) const = default;
};

struct JourneySecrets {
  std::map<std::string, std::string> values;  // name -> value, names the script may use
  std::set<std::string> withheld;             // declared names without a value in this run
  bool operator==(const JourneySecrets&) const = default;
};

struct JourneyEntry {
  std::string name;
  std::string script;
  std::string script_hash;  // SHA-256 of the script, 64 lower-case hex digits
  JourneyTarget target;
  ql_core::Duration timeout;
  std::int64_t revision = 0;
  JourneySecrets secrets;
  bool evidence = false;
};

struct RunLimits {
  std::optional<std::string> stop_after;
  ql_core::Duration max_timeout{60, 0};
  ql_core::Duration max_waits{10, 0};
  std::uint64_t max_output = 65536;
  std::uint64_t max_evidence = 2 * 1024 * 1024;
  std::uint32_t max_actions = 512;
  std::uint64_t skipped_since_last = 0;
  bool full_evidence = false;
};

// The fixed times and ceilings of a run. Everyone runs with the defaults; tests shorten them.
struct RunTuning {
  std::chrono::milliseconds element_wait{10'000};    // an action's wait for its element
  std::chrono::milliseconds page_poll{100};          // element and URL polls on a page
  std::chrono::milliseconds desktop_poll{150};       // element and window polls on a desktop
  std::chrono::milliseconds wait_slice{50};          // slices of an explicit wait
  std::chrono::milliseconds desktop_settle{250};     // pause after a desktop action
  std::chrono::milliseconds capture_limit{10'000};   // each screenshot or snapshot
  std::chrono::milliseconds capture_grace{3'000};    // how far past the run's deadline a capture may go
  std::chrono::milliseconds page_open_limit{15'000}; // opening a run's page
  std::chrono::milliseconds loop_margin{15'000};     // the call loop's limit past the deadline
  std::chrono::milliseconds script_end_wait{5'000};  // the script's outcome once calls stop
  std::chrono::milliseconds close_limit{10'000};     // closing a desktop application
  // Evidence kept in memory by a full-evidence run, whose budget is otherwise unbounded.
  std::uint64_t full_evidence_ceiling = 64ull * 1024 * 1024;
};

struct EndReason {
  std::string message;
  std::optional<std::uint32_t> line;
  bool stop = false;
  ql_core::RunResult result = ql_core::RunResult::Error;
  bool operator==(const EndReason&) const = default;
};

enum class OpErrorKind : std::uint8_t { Fail = 0, Error = 1, RunOver = 2 };

// The failure of one journey API call on the runner side.
struct OpError {
  OpErrorKind kind = OpErrorKind::Error;
  std::string message;

  static OpError fail(std::string m) { return {OpErrorKind::Fail, std::move(m)}; }
  static OpError error(std::string m) { return {OpErrorKind::Error, std::move(m)}; }
  static OpError run_over(std::string m = "the run has ended") {
    return {OpErrorKind::RunOver, std::move(m)};
  }
  bool operator==(const OpError&) const = default;
};

template <typename T>
using OpResult = std::expected<T, OpError>;
using OpStatus = std::expected<void, OpError>;

inline std::unexpected<OpError> op_fail(std::string m) {
  return std::unexpected<OpError>(OpError::fail(std::move(m)));
}
inline std::unexpected<OpError> op_error(std::string m) {
  return std::unexpected<OpError>(OpError::error(std::move(m)));
}

// A hostile page can make up hosts without end: a run lists this many blocked hosts and only
// counts the further distinct ones, up to the second bound (beyond it they are not told apart).
inline constexpr std::size_t kListedBlockedHosts = 50;
inline constexpr std::size_t kCountedBlockedHosts = 4096;

// The control block of one run, shared (std::shared_ptr) by the run's task, the script
// thread's interrupt check, the page's event handler, waiting actions and exploration.
// Every operation may be called from any thread; none holds two locks at once.
class RunControl {
 public:
  static std::shared_ptr<RunControl> create(ql_core::Duration timeout);

  Instant deadline() const;
  ql_core::Duration timeout() const;
  // Starts a new window; answers whether the run had ended before.
  bool restart(ql_core::Duration timeout);
  void note_blocked_host(std::string host);
  // The first kListedBlockedHosts distinct hosts, in the order first blocked.
  std::vector<std::string> blocked_hosts() const;
  // Distinct blocked hosts past the listed ones (at most kCountedBlockedHosts).
  std::size_t unlisted_blocked_hosts() const;
  // Ends the run; the first reason offered is kept. Answers whether this one was stored.
  bool end(EndReason reason);
  void replace_end_reason(EndReason reason);
  std::optional<EndReason> end_reason() const;
  // Ends the run for a stop from outside it (Ctrl-C, SIGTERM): as end(), and the run's window
  // closes now, so that every wait bounded by the deadline (its closing evidence among them)
  // ends with it instead of waiting on a page that may not answer.
  bool stop(EndReason reason);
  // Whether stop() ended the run.
  bool stopped() const { return stopped_.load(); }
  // Ends the run with "timeout: the run did not finish within {}s", followed by ": " and what
  // the run was waiting on, when it waits on something that can say so.
  bool time_out(std::optional<std::uint32_t> line = std::nullopt);
  // What the run waits on until cleared (none): a time-out recorded meanwhile, by whoever
  // notices it first, is named after it ("the page is still opening {}") when it answers a
  // text. Called without any lock of the block held.
  using WaitingOn = std::function<std::optional<std::string>()>;
  void set_waiting_on(WaitingOn waiting_on);
  // Whether the run has ended or its deadline has passed (ending it by time-out then).
  bool is_over();
  // The ended flag alone, without looking at the clock.
  bool ended() const { return ended_.load(std::memory_order_seq_cst); }

  explicit RunControl(ql_core::Duration timeout);  // use create()
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

 private:
  mutable std::mutex hosts_mu_;
  std::vector<std::string> hosts_;
  std::unordered_set<std::size_t> unlisted_;  // hashes of the hosts past the list
  mutable std::mutex reason_mu_;
  std::optional<EndReason> reason_;
  mutable std::mutex window_mu_;
  Instant deadline_;
  ql_core::Duration timeout_;
  mutable std::mutex waiting_mu_;
  WaitingOn waiting_on_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
};

// How often an action, or the start page, looks whether the run has ended or its window has
// closed meanwhile: a page command that gets no answer has no poll of its own to notice it.
inline constexpr std::chrono::milliseconds kRunEndPoll{50};

// "timeout: the run did not finish within {}s" for a window of this length.
std::string timeout_message(ql_core::Duration timeout);

// The run's target from a journey's browser or desktop record (spec documents and served
// configurations alike).
JourneyTarget browser_target(const de_dudu::Browser& browser);
JourneyTarget desktop_target(const de_dudu::Desktop& desktop);

// Builds the runnable journey of a local run from a spec document's journey.
ql_core::Result<JourneyEntry> journey_from_spec(std::string name, const de_dudu::Journey& journey,
                                                JourneySecrets secrets);

// The record of a run that ends in error with `message` (also every run's starting record).
ql_core::RunRecord error_run(const JourneyEntry& entry, std::string message);

}  // namespace ql_journey
