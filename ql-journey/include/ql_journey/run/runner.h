#pragma once
// Running a journey: the frame around the script (check, control block, opening and closing
// the surface) and the call loop that serves the script's journey API calls one at a time and
// turns steps, output, evidence and the run's end into the run record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ql_core/types.h"
#include "ql_journey/surface.h"

namespace ql_journey {

// Opens a run's isolated page on a started browser: blank, of the given size, with the host
// guard of the allow list and the run's control block.
class PageOpener {
 public:
  virtual ~PageOpener() = default;
  virtual asio::awaitable<OpResult<std::shared_ptr<PageOps>>> open_page(
      std::vector<std::string> allow_hosts, Viewport viewport, std::shared_ptr<RunControl> control) = 0;
};

// The engine a run borrows from its caller.
struct EngineRef {
  struct Browser {
    std::shared_ptr<PageOpener> opener;
  };
  struct Desktop {
    std::shared_ptr<DesktopOps> client;
  };
  std::variant<Browser, Desktop> value;
};

// The page size of a journey without a viewport.
inline constexpr Viewport kDefaultViewport{1280, 800};

// Runs one journey once and returns its record; never fails.
asio::awaitable<ql_core::RunRecord> run_journey(EngineRef engine, const JourneyEntry& journey,
                                                const RunLimits& limits, RunTuning tuning = {});

// Exploration's trial run: full evidence, secrets removed, only the last screenshot kept
// beside the snapshots.
asio::awaitable<ql_core::RunRecord> run_trial(EngineRef engine, const JourneyEntry& journey,
                                              RunTuning tuning = {});

// Runs the journey's script on an open surface (first loading the start page of a browser
// journey when asked) and completes the record; never fails.
asio::awaitable<ql_core::RunRecord> run_steps(ql_core::RunRecord record, Instant run_start,
                                              Surface& surface, std::shared_ptr<RunControl> control,
                                              const JourneyEntry& journey, const RunLimits& limits,
                                              bool open_start_page, RunTuning tuning = {});

// Opens a desktop application for a run or a session; the worker's answer must be a window.
asio::awaitable<OpResult<DesktopSurface>> open_desktop_app(std::shared_ptr<DesktopOps> client, std::string app,
                                                           std::string context, std::shared_ptr<RunControl> control);
// The text of a failed opening ("aborted" when the run ended meanwhile).
std::string open_error_text(const OpError& e);
// "browser: " and the text of a failed page opening, whose text may carry that prefix already.
std::string browser_open_failure(const OpError& e);

// Ends the run for a failed call ("{op}: {message}") and answers the text for the script.
std::string fail_op(RunState& state, std::string_view op, OpError error,
                    std::optional<std::uint32_t> line);

// Keeps every snapshot and the last screenshot, renumbered, with the steps' lists rewritten.
void thin_trial_evidence(ql_core::RunRecord& record);

}  // namespace ql_journey
