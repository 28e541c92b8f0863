#pragma once
// An exploration session: a page in a browser context of its own, or a desktop application,
// kept open between the assistant's requests. Each request runs its script as one step of the
// session's own journey ("explore") through the journey runner, then the assistant is shown
// a snapshot of what the surface looks like now. Whoever holds a session serialises its use
// (one command at a time); nothing here locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ql_core/types.h"
#include "ql_journey/explore/answer.h"
#include "ql_journey/explore/open_options.h"
#include "ql_journey/run/runner.h"
#include "ql_journey/surface.h"

namespace ql_journey {

// Limits of a session.
inline constexpr std::chrono::seconds kSessionIdleLimit{600};
inline constexpr std::chrono::seconds kSessionLifeLimit{1800};
inline constexpr ql_core::Duration kSessionRunWindow{30, 0};
inline constexpr ql_core::Duration kSnapshotRunWindow{15, 0};
// A "do" script above this size is refused before it is checked.
inline constexpr std::size_t kSessionScriptLimit = 262144;
inline constexpr const char* kSessionContext = "exploration session";
// The answer's message while the session's page stays silent.
inline constexpr const char* kStillSilent =
    "the page still does not answer (a script on it may never end); try again later or open a new session";

// Fixed times of sessions and snapshots; tests shorten them.
struct ExploreTuning {
  std::chrono::milliseconds page_open_limit{15'000};
  std::chrono::milliseconds app_open_limit{45'000};
  std::chrono::milliseconds stage_limit{10'000};  // page info, tree and screenshot, each
  // The whole snapshot, the probe and every stage: stages that each nearly run out must not
  // add up to half a minute.
  std::chrono::milliseconds snapshot_limit{15'000};
  std::chrono::milliseconds screenshot_pause{400};
  // How long a page is given to answer a trivial evaluation before a snapshot, and once it
  // has not, before each later request is answered with its silence. A page that loaded a
  // document since the last snapshot is given the whole snapshot's limit instead.
  std::chrono::milliseconds probe_limit{5'000};
  ql_core::Duration step_window = kSessionRunWindow;  // each step's run window
  RunTuning run;
};

struct ExploreSession {
  JourneyEntry journey;  // "explore": the session's target, no script, 30 s, no secrets
  Surface surface;
  Instant opened;
  Instant last_use;
  std::shared_ptr<RunControl> control;
  bool closed = false;
  // The page did not answer the probe (frozen in a script, say): each later request first
  // asks it cheaply whether it answers again, and is answered with its silence while it does
  // not.
  bool unresponsive = false;
  // The page's documents as the last snapshot found them: a page with a document started since
  // (opened, navigated) may still be busy laying it out, which is slow, not silent.
  std::uint64_t documents_seen = 0;
  // Snapshot commands given up on that the page has not answered yet (a tree too large for
  // the stage's time). The browser works on them all the same, and holds every later command
  // of the page behind them.
  std::shared_ptr<std::atomic<std::uint32_t>> page_backlog = std::make_shared<std::atomic<std::uint32_t>>(0);
  ExploreTuning tuning;
  // Set once a request to the desktop worker was abandoned before its answer came: the worker
  // may still act on it, so its owner should not lend it out again.
  std::shared_ptr<std::atomic<bool>> worker_owes_answer = std::make_shared<std::atomic<bool>>(false);
};

struct OpenedSession {
  std::shared_ptr<ExploreSession> session;
  ExploreAnswer answer;  // the first snapshot
};

struct SessionOpenError {
  std::string message;  // answered to the assistant unchanged
  bool worker_owes_answer = false;  // the app's opening was abandoned before the worker answered
};

// Opens the surface, runs the first (empty) step, which loads the start page, and takes the
// first snapshot. A start page that fails to load still gives a session.
asio::awaitable<std::expected<OpenedSession, SessionOpenError>> open_session(EngineRef engine,
                                                                            OpenOptions options,
                                                                            ExploreTuning tuning = {});

// One script as one step of the session, in a fresh 30 s window; never fails.
asio::awaitable<ql_core::RunRecord> run_session_step(ExploreSession& session, std::string script,
                                                     bool navigate_first);

// A "do" or "observe": marks the session used, checks the script, runs it and answers the
// snapshot. A closed session answers "the session is closed" and runs nothing; a page that
// still does not answer, kStillSilent at once. A page still working on a snapshot command
// given up on is first given up to a step's window to finish it.
asio::awaitable<ExploreAnswer> run_session_command(ExploreSession& session, std::string script,
                                                   bool screenshot);

// The surface as the assistant sees it after the step that made `record`; never fails. A
// page that does not answer the probe is silent: no stage is asked, and a step that passed
// is answered as the page's failure. A stage that runs out is dropped, and on a page the
// stages after it too (they would only wait behind it); the step's result stands.
asio::awaitable<ExploreAnswer> snapshot_for_assistant(const ql_core::RunRecord& record,
                                                      ExploreSession& session, bool screenshot);

// The earlier of the idle and the life limit.
Instant session_deadline(const ExploreSession& session);

// Closed, its page crashed, its browser connection gone, or its desktop worker ended.
bool session_is_dead(const ExploreSession& session);

// The worker as `inner`, setting `owes` whenever a request is abandoned before its answer came.
std::shared_ptr<DesktopOps> track_worker_answers(std::shared_ptr<DesktopOps> inner,
                                                 std::shared_ptr<std::atomic<bool>> owes);

// Marks the session closed and closes its surface, once; never fails.
asio::awaitable<void> close_session(ExploreSession& session);

}  // namespace ql_journey
