/*
 * Holds the shared end-of-run state of a journey and turns a journey's spec into the entry that is
 * run. A run ends through an explicit end, a stop, or a deadline noticed by polling, and all three
 * meet in one place where the first reason wins. The time window, blocked hosts, end reason and
 * waiting callback each have their own mutex, while the ended and stopped flags are atomics. A
 * restart opens a new window on the same object and wipes what the last one recorded.
 */
#include "ql_journey/run/control.h"

#include <algorithm>

#include "de_dudu/objects.h"
#include "ql_core/sha256.h"
#include "ql_core/text.h"
#include "ql_core/uuid.h"

namespace ql_journey {

namespace {

// Clamps to the latest instant, since a very long time-out added to the current time would
// overflow and could put the deadline in the past.
Instant add_saturating(Instant now, ql_core::Duration d) {
  auto span = std::chrono::duration_cast<Clock::duration>(d.to_chrono());
  if (span > Instant::max() - now) return Instant::max();
  return now + span;
}

}  // namespace

std::string timeout_message(ql_core::Duration timeout) {
  // Whole seconds and nanoseconds become one number: 1 s and 500000000 ns give 1.5.
  double secs = static_cast<double>(timeout.secs) + static_cast<double>(timeout.nanos) / 1e9;
  return "timeout: the run did not finish within " + ql_core::decimal_text(secs) + "s";
}

RunControl::RunControl(ql_core::Duration timeout)
    : deadline_(add_saturating(Clock::now(), timeout)), timeout_(timeout) {}

std::shared_ptr<RunControl> RunControl::create(ql_core::Duration timeout) {
  return std::make_shared<RunControl>(timeout);
}

Instant RunControl::deadline() const {
  std::lock_guard lock(window_mu_);
  return deadline_;
}

ql_core::Duration RunControl::timeout() const {
  std::lock_guard lock(window_mu_);
  return timeout_;
}

// Returns whether the run had already ended before this restart. The new window is set before the
// ended flag clears, so a poll that sees the run as live again does not measure it against the old
// deadline.
bool RunControl::restart(ql_core::Duration timeout) {
  {
    std::lock_guard lock(window_mu_);
    deadline_ = add_saturating(Clock::now(), timeout);
    timeout_ = timeout;
  }
  {
    std::lock_guard lock(hosts_mu_);
    hosts_.clear();
    unlisted_.clear();
  }
  // The reason and the flag are cleared together so that an end landing meanwhile is
  // either wiped by this restart or fully kept after it, never left half-recorded.
  std::lock_guard lock(reason_mu_);
  reason_.reset();
  stopped_.store(false);
  return ended_.exchange(false, std::memory_order_seq_cst);
}

void RunControl::note_blocked_host(std::string host) {
  std::lock_guard lock(hosts_mu_);
  if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return;
  // The first hosts are kept by name; later ones only as hashes up to a second cap, so a page that
  // tries endless hosts cannot grow this without limit.
  if (hosts_.size() < kListedBlockedHosts) {
    hosts_.push_back(std::move(host));
  } else if (unlisted_.size() < kCountedBlockedHosts) {
    unlisted_.insert(std::hash<std::string>{}(host));
  }
}

std::size_t RunControl::unlisted_blocked_hosts() const {
  std::lock_guard lock(hosts_mu_);
  return unlisted_.size();
}

std::vector<std::string> RunControl::blocked_hosts() const {
  std::lock_guard lock(hosts_mu_);
  return hosts_;
}

// The flag is set even when a reason is already there, but only the first reason is kept; false
// tells the caller that its own was dropped.
bool RunControl::end(EndReason reason) {
  std::lock_guard lock(reason_mu_);
  ended_.store(true, std::memory_order_seq_cst);
  if (reason_) return false;
  reason_ = std::move(reason);
  return true;
}

bool RunControl::stop(EndReason reason) {
  // Ended first: a waiter that saw the deadline pulled in before the reason would record a
  // time-out in its place.
  const bool stored = end(std::move(reason));
  stopped_.store(true);
  std::lock_guard lock(window_mu_);
  // Pulling the deadline in reaches waiters that watch only the deadline; the minimum keeps one
  // that has already passed.
  deadline_ = std::min(deadline_, Clock::now());
  return stored;
}

void RunControl::replace_end_reason(EndReason reason) {
  std::lock_guard lock(reason_mu_);
  reason_ = std::move(reason);
}

std::optional<EndReason> RunControl::end_reason() const {
  std::lock_guard lock(reason_mu_);
  return reason_;
}

bool RunControl::time_out(std::optional<std::uint32_t> line) {
  ql_core::Duration window;
  {
    std::lock_guard lock(window_mu_);
    window = timeout_;
  }
  WaitingOn waiting_on;
  {
    std::lock_guard lock(waiting_mu_);
    // Copied out so that the callback runs with no lock held and may itself use this object.
    waiting_on = waiting_on_;
  }
  std::string message = timeout_message(window);
  if (waiting_on && !ended())
    if (auto detail = waiting_on()) message += ": " + *detail;
  return end(EndReason{std::move(message), line, false, ql_core::RunResult::Failed});
}

void RunControl::set_waiting_on(WaitingOn waiting_on) {
  std::lock_guard lock(waiting_mu_);
  waiting_on_ = std::move(waiting_on);
}

bool RunControl::is_over() {
  if (ended_.load(std::memory_order_seq_cst)) return true;
  Instant deadline;
  {
    std::lock_guard lock(window_mu_);
    deadline = deadline_;
  }
  if (Clock::now() < deadline) return false;
  // The window lock is released by now, as this call takes it again. Its result is ignored: if
  // another end got in first, that reason stands and the run is over either way.
  time_out(std::nullopt);
  return true;
}

JourneyTarget browser_target(const de_dudu::Browser& browser) {
  BrowserTarget b;
  b.start_url = browser.start_url;
  b.allow_hosts = browser.allow_hosts;
  // Without a viewport in the spec, the target keeps its own default.
  if (browser.viewport) b.viewport = Viewport{browser.viewport->width, browser.viewport->height};
  return JourneyTarget{std::move(b)};
}

JourneyTarget desktop_target(const de_dudu::Desktop& desktop) { return JourneyTarget{DesktopTarget{desktop.app}}; }

ql_core::Result<JourneyEntry> journey_from_spec(std::string name, const de_dudu::Journey& journey,
                                                JourneySecrets secrets) {
  JourneyEntry e;
  e.name = std::move(name);
  e.script_hash = ql_core::sha256_hex(journey.script);
  e.script = journey.script;
  // The target is resolved before the time-out is read: a journey with both faults reports
  // the target.
  if (journey.browser.has_value() == journey.desktop.has_value()) {
    // Equal flags mean both targets were given or neither was, so exactly one is present below.
    return ql_core::fail("a journey has either browser or desktop");
  }
  e.target = journey.browser ? browser_target(*journey.browser) : desktop_target(*journey.desktop);
  auto timeout = ql_core::parse_duration(journey.timeout);
  if (!timeout) return ql_core::fail(std::move(timeout.error()));
  e.timeout = *timeout;
  e.secrets = std::move(secrets);
  e.revision = 0;
  e.evidence = journey.evidence;
  return e;
}

// Builds the record of a run that ended in an error without running for any time: a fresh id, zero
// duration, and the entry's revision and script hash to tie it to the script it was meant for.
ql_core::RunRecord error_run(const JourneyEntry& entry, std::string message) {
  ql_core::RunRecord r;
  r.run_id = ql_core::new_uuid_v4();
  r.journey = entry.name;
  r.revision = entry.revision;
  r.script_hash = entry.script_hash;
  r.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  r.duration_ms = 0;
  r.skipped_since_last = 0;
  r.result = ql_core::RunResult::Error;
  r.message = std::move(message);
  return r;
}

}  // namespace ql_journey
