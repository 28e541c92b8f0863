/*
 * Bounds the queue of finished run records by age, count and evidence size, giving up the oldest
 * first. A push expires old records, evicts to make room, appends, then strips evidence from the
 * front until the total fits, so a record can outlive its evidence. Batches are copies: a record
 * stays queued until it is removed by its run id, expired or evicted. Nothing here locks; the
 * callers in shared.cpp hold the queue's mutex.
 */
#include "quenlore_agent/service/result_queue.h"

#include <algorithm>

namespace quenlore_agent {

std::uint64_t evidence_bytes(const ql_core::RunRecord& record) {
  std::uint64_t total = 0;
  for (const auto& e : record.evidence) total += e.data.size();
  return total;
}

void strip_record_evidence(ql_core::RunRecord& record) {
  record.evidence.clear();
  record.evidence.shrink_to_fit();
  for (auto& step : record.steps) step.evidence.clear();
}

void QueuedResults::prune_expired(ql_core::UtcTime now) {
  const auto before = records.size();
  std::erase_if(records, [&](const ql_core::RunRecord& r) {
    // Whole seconds of age; a start in the future is young.
    return now > r.started_at &&
           std::chrono::duration_cast<std::chrono::seconds>(now - r.started_at) >= MAX_RESULT_AGE;
  });
  dropped += before - records.size();
}

void QueuedResults::push_bounded(ql_core::UtcTime now, ql_core::RunRecord record) {
  prune_expired(now);
  while (records.size() >= MAX_QUEUED_RESULTS) {
    records.pop_front();
    ++dropped;
  }
  records.push_back(std::move(record));
  std::uint64_t total = 0;
  for (const auto& r : records) total += evidence_bytes(r);
  for (auto& r : records) {
    // Stops as soon as the total fits. With a limit of 90 and sizes 40, 30 and 50, stripping the
    // first leaves 80 and the other two keep theirs.
    if (total <= MAX_QUEUED_EVIDENCE) break;
    total -= evidence_bytes(r);
    strip_record_evidence(r);
  }
}

std::vector<ql_core::RunRecord> QueuedResults::take_batch(std::size_t limit,
                                                          std::uint64_t budget) const {
  std::vector<ql_core::RunRecord> batch;
  std::uint64_t bytes = 0;
  for (const auto& r : records) {
    if (batch.size() >= limit) break;
    const auto size = evidence_bytes(r);
    // The first record goes in whatever its size, so one above the budget cannot block the queue.
    if (!batch.empty() && bytes + size > budget) break;
    bytes += size;
    batch.push_back(r);
  }
  return batch;
}

bool QueuedResults::strip_evidence(std::string_view run_id) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const ql_core::RunRecord& r) { return r.run_id == run_id; });
  if (it == records.end()) return false;
  const bool had = !it->evidence.empty();
  strip_record_evidence(*it);
  return had;
}

std::size_t QueuedResults::remove_result(std::string_view run_id) {
  return std::erase_if(records, [&](const ql_core::RunRecord& r) { return r.run_id == run_id; });
}

}  // namespace quenlore_agent
