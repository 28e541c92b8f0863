#pragma once
// The uploader task: posts queued run records in batches with their evidence, removes a
// record only when the server's answer names it, strips evidence the server refuses, and
// backs off while the server cannot be reached.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quenlore_agent/service/execution.h"
#include "quenlore_agent/service/shared.h"

namespace quenlore_agent {

// Posts batches to the server's results endpoint with the runner token; an answer's items
// become PostedItems, a failed call a PostFailure (status 0 unless the server answered).
PostFailure post_failure(const ApiError& error);
ResultPoster results_poster(ApiClient api, std::string token);

// Never returns; ends only with its runtime (or when cancelled).
boost::asio::awaitable<void> upload_result(ResultPoster post, std::shared_ptr<ServiceShared> shared);

}  // namespace quenlore_agent
