#pragma once
// Finished run records waiting for the server: a bounded in-memory queue (records, age,
// evidence bytes) with the count of what had to be dropped, and the uploader's wake-up.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "ql_core/sync.h"
#include "ql_core/types.h"

namespace quenlore_agent {

inline constexpr std::size_t MAX_QUEUED_RESULTS = 100;
inline constexpr std::chrono::seconds MAX_RESULT_AGE{86400};
inline constexpr std::uint64_t MAX_QUEUED_EVIDENCE = 64ull * 1024 * 1024;
inline constexpr std::size_t BATCH_RECORDS = 20;
inline constexpr std::uint64_t BATCH_EVIDENCE = 8ull * 1024 * 1024;
inline constexpr std::chrono::seconds UPLOAD_WAKE_INTERVAL{5};

// The evidence bytes of a record (its JSON text does not count).
std::uint64_t evidence_bytes(const ql_core::RunRecord& record);
// Drops every evidence item of the record and empties its steps' evidence lists.
void strip_record_evidence(ql_core::RunRecord& record);

// The queue's contents; every operation is called with `ResultQueue::mutex` held.
struct QueuedResults {
  std::deque<ql_core::RunRecord> records;  // oldest first
  std::uint64_t dropped = 0;               // not yet reported at a check-in

  // Prunes, drops the oldest down to 99, appends, then strips evidence (oldest first) down to
  // the evidence bound.
  void push_bounded(ql_core::UtcTime now, ql_core::RunRecord record);
  // Removes records 24 hours old or older, counting them as dropped.
  void prune_expired(ql_core::UtcTime now);
  // Copies of the front records that fit one request: at most `limit`, and within `budget`
  // evidence bytes from the second record on.
  std::vector<ql_core::RunRecord> take_batch(std::size_t limit, std::uint64_t budget) const;
  // Strips the first record with that id; answers whether one was found with evidence.
  bool strip_evidence(std::string_view run_id);
  // Removes every record with that id; answers how many.
  std::size_t remove_result(std::string_view run_id);
};

struct ResultQueue {
  std::mutex mutex;
  QueuedResults contents;   // only under `mutex`
  ql_core::Notify wake_up;  // wakes the uploader
};

}  // namespace quenlore_agent
