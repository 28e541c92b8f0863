#pragma once
// Running a configured journey: a scheduled run (its record queued for the uploader) and a
// manual run asked for by exploration (its record posted at once). Both are admitted through
// the journey's running flag, a run slot and, for the desktop, the engine permit; a failure
// to get an engine becomes an error record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_core/types.h"
#include "ql_journey/run/control.h"
#include "quenlore_agent/service/shared.h"

namespace quenlore_agent {

// What a run drives: the shared browser or the desktop worker's client.
using RunEngine = std::variant<std::shared_ptr<ql_journey::BrowserProcess>,
                               std::shared_ptr<ql_desktop::DesktopClient>>;

// How runs get their engines and run their journeys; tests replace them.
struct RunSeams {
  std::function<boost::asio::awaitable<ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>>(
      std::shared_ptr<Engines>)>
      start_browser;
  std::function<boost::asio::awaitable<ql_core::Result<std::shared_ptr<ql_desktop::DesktopClient>>>(
      std::shared_ptr<Engines>)>
      start_desktop;
  // Nothing when the app may be started, else the refusal.
  std::function<std::optional<std::string>(const Engines&, std::string_view app)> check_desktop_app;
  std::function<boost::asio::awaitable<ql_core::RunRecord>(RunEngine, ql_journey::JourneyEntry,
                                                           ql_journey::RunLimits)>
      run_journey;
};

// The engines of Engines and the journey runner of this build.
std::shared_ptr<const RunSeams> default_run_seams();

// A run's result as log lines name it: "Passed", "Failed" or "Error".
std::string_view result_word(ql_core::RunResult r);

// The limits of a scheduled or manual run.
ql_journey::RunLimits service_run_limits(std::uint64_t skipped_since_last);

// The body of a scheduled run task, started with the journey's running flag already set; it
// always clears the flag. Its record, if it makes one, is queued.
boost::asio::awaitable<void> run_scheduled(std::chrono::nanoseconds period,
                                           std::shared_ptr<ServiceShared> shared,
                                           ql_journey::JourneyEntry entry, RunningFlag flag);

// One answer item of the results endpoint.
struct PostedItem {
  std::string run_id;
  std::string status;
  std::optional<std::string> reason;
};

// A failed results post: an HTTP status with its Retry-After seconds, or a transport error
// (status 0).
struct PostFailure {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;
  std::string text;  // "HTTP {}: {}" or the transport error
};

// Posts a batch of records (with their evidence) to the results endpoint.
using ResultPoster = std::function<boost::asio::awaitable<
    std::expected<std::vector<PostedItem>, PostFailure>>(std::vector<ql_core::RunRecord>)>;

// The manual run behind exploration's "run" request: its answer, a refusal {"error": text} or
// the summary {"duration_ms", "message", "result", "run_id"}.
boost::asio::awaitable<nlohmann::json> run_journey_now(std::shared_ptr<ServiceShared> shared,
                                                       ResultPoster post, nlohmann::json body,
                                                       std::string request_id);

// The run hook that exploration's "run" requests call: a manual run of a configured journey
// per request, its record posted with `post` (queued when that fails); the output is the
// request's answer.
using RunHook = std::function<boost::asio::awaitable<nlohmann::json>(ExploreRequest)>;
RunHook make_run_hook(ResultPoster post, std::shared_ptr<ServiceShared> shared);

}  // namespace quenlore_agent
