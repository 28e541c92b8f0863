/*
 * Posts queued results in batches and takes them off the queue as the answers name them.
 * upload_result loops without end: it waits, takes a batch under the queue's lock, posts it with
 * the lock released and applies the answer. Records are found again by run_id, since the queue may
 * change during the post. A failed request pauses the loop, while a 413 shrinks the batch or the
 * record instead.
 */
#include "quenlore_agent/service/uploader.h"

#include <algorithm>

#include <fmt/format.h>

#include "ql_core/log.h"
#include "ql_core/text.h"

namespace quenlore_agent {

namespace asio = boost::asio;

namespace {

auto log() { return ql_core::logger("quenlore_agent::service"); }

void log_rejected(std::string_view run_id, std::string_view reason) {
  log()->warn("result rejected run_id={} reason={}", run_id, ql_core::quoted(reason));
}

void log_post_failed(std::string_view error, std::string_view note, std::size_t queued) {
  log()->warn("posting results: {}{} queued={}", error, note, queued);
}

// Acts on the answer's items; answers whether any of them changed the queue.
bool apply_answer(ResultQueue& queue, const std::vector<PostedItem>& items) {
  bool changed = false;
  std::lock_guard lock(queue.mutex);
  auto& q = queue.contents;
  for (const auto& item : items) {
    if (item.status == "rejected" && item.reason == "evidence_too_large") {
      if (q.strip_evidence(item.run_id)) {
        log()->warn("evidence rejected as too large; resending the result without it run_id={}",
                    item.run_id);
        changed = true;
      } else if (q.remove_result(item.run_id) > 0) {
        // Already without evidence: sending it again would be refused again.
        log_rejected(item.run_id, "evidence_too_large");
        changed = true;
      }
    } else if (item.status == "rejected") {
      log_rejected(item.run_id, item.reason.value_or(""));
      // remove_result stands first so that it runs even when changed is already true.
      changed = q.remove_result(item.run_id) > 0 || changed;
    } else {
      changed = q.remove_result(item.run_id) > 0 || changed;
    }
  }
  return changed;
}

// A 413 for a lone record: its evidence goes; a record that had none cannot be made smaller
// and is dropped.
void too_large_alone(ResultQueue& queue, const std::string& run_id) {
  std::lock_guard lock(queue.mutex);
  auto& q = queue.contents;
  auto it = std::find_if(q.records.begin(), q.records.end(),
                         [&](const ql_core::RunRecord& r) { return r.run_id == run_id; });
  // The lock was free during the post, so the record may have left the queue meanwhile.
  if (it == q.records.end()) return;
  if (!it->evidence.empty()) {
    strip_record_evidence(*it);
    return;
  }
  q.remove_result(run_id);
  ++q.dropped;
  log_rejected(run_id, "HTTP 413");
}

std::size_t queued_count(ResultQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.contents.records.size();
}

}  // namespace

PostFailure post_failure(const ApiError& error) {
  if (error.kind == ApiError::Kind::Status) return PostFailure{error.status, error.retry_after, error.text()};
  // Status 0 marks a failure without an HTTP status, so it does not match the 413 check in
  // upload_result.
  return PostFailure{0, std::nullopt, error.text()};
}

ResultPoster results_poster(ApiClient api, std::string token) {
  // The captures live in the closure, not in the coroutine's frame, so the poster must outlive
  // each call it starts; upload_result keeps its own as a by-value parameter.
  return [api = std::move(api), token = std::move(token)](std::vector<ql_core::RunRecord> batch)
             -> asio::awaitable<std::expected<std::vector<PostedItem>, PostFailure>> {
    auto answer = co_await post_results(api, token, batch);
    if (!answer) co_return std::unexpected(post_failure(answer.error()));
    std::vector<PostedItem> items;
    items.reserve(answer->items.size());
    for (auto& item : answer->items)
      items.push_back({item.run_id.text(), std::move(item.status), std::move(item.reason)});
    co_return items;
  };
}

asio::awaitable<void> upload_result(ResultPoster post, std::shared_ptr<ServiceShared> shared) {
  auto& clock = *shared->clock;
  auto& queue = shared->result_queue;
  std::uint32_t failures = 0;
  // Falls to 1 after a 413 for several records and returns to BATCH_RECORDS at the next successful
  // answer.
  std::size_t batch_limit = BATCH_RECORDS;
  for (;;) {
    co_await clock.wait_signal(queue.wake_up, UPLOAD_WAKE_INTERVAL);
    for (;;) {
      std::vector<ql_core::RunRecord> batch;
      {
        const auto now = clock.utc_now();
        // The lock covers this block alone and must not be held across the co_await below. Pruning
        // comes first so that expired records are not posted.
        std::lock_guard lock(queue.mutex);
        queue.contents.prune_expired(now);
        batch = queue.contents.take_batch(batch_limit, BATCH_EVIDENCE);
      }
      if (batch.empty()) break;
      // Copied now, because the batch is moved into post.
      const auto first_id = batch.front().run_id;
      const auto count = batch.size();
      auto answer = co_await post(std::move(batch));
      std::optional<PostFailure> failure;
      if (answer) {
        batch_limit = BATCH_RECORDS;
        if (apply_answer(queue, *answer)) {
          failures = 0;
          continue;
        }
        // A 2xx answer that names none of the queued records would make the same batch go
        // out again at once, forever: it counts as a failed request.
        failure = PostFailure{0, std::nullopt, "the answer named none of the posted results"};
      } else if (answer.error().status == 413) {
        // Neither branch pauses or counts a failure. The retries still end, since a 413 for a
        // single record strips its evidence or drops it.
        if (count == 1)
          too_large_alone(queue, first_id);
        else
          batch_limit = 1;
        continue;
      } else {
        failure = std::move(answer.error());
      }
      // Counted before the delay is computed, so the first failure passes 1. The server's
      // retry_after, when given, replaces that delay.
      ++failures;
      log_post_failed(failure->text, retry_after_note(failure->retry_after), queued_count(queue));
      const auto pause = failure->retry_after
                             ? std::chrono::steady_clock::duration(retry_after_wait(*failure->retry_after))
                             : std::chrono::steady_clock::duration(
                                   retry_delay(failures, 60, clock.utc_now()));
      co_await clock.sleep_for(pause);
      // Leaves for the outer wait, so the next attempt also waits for a wake-up or
      // UPLOAD_WAKE_INTERVAL.
      break;
    }
  }
}

}  // namespace quenlore_agent
