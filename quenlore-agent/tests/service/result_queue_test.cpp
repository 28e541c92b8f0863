// The result queue at and past each of its bounds, and the batch limits.
#include "quenlore_agent/service/result_queue.h"

#include <gtest/gtest.h>

namespace {

using namespace quenlore_agent;
using namespace std::chrono_literals;

// Every age below is measured from this fixed instant, which is passed in to each push, so the age
// bound can be tested to the millisecond.
const ql_core::UtcTime kNow{std::chrono::seconds(1'800'000'000)};
constexpr std::size_t MiB = 1024 * 1024;

// With evidence, the record gets one item of that many bytes and one step whose evidence list
// points at it, so a strip must clear both. With 0 it has neither evidence nor steps.
ql_core::RunRecord record(std::string id, std::size_t evidence = 0,
                          ql_core::UtcTime started = kNow) {
  ql_core::RunRecord r;
  r.run_id = std::move(id);
  r.started_at = started;
  if (evidence > 0) {
    r.evidence.push_back({r.run_id + "-1", 0, ql_core::EvidenceKind::Screenshot, "image/png",
                          std::vector<std::uint8_t>(evidence, 7)});
    r.steps.push_back({"step", 0, 0, ql_core::StepResult::Passed, {}, {}, {0}});
  }
  return r;
}

// Keeps queue order, so one comparison checks both which records stayed and their sequence.
std::vector<std::string> ids(const QueuedResults& q) {
  std::vector<std::string> out;
  for (const auto& r : q.records) out.push_back(r.run_id);
  return out;
}

TEST(ResultQueueTest, LengthAndAgeBounds) {
  QueuedResults q;
  for (int i = 0; i < 100; ++i) q.push_bounded(kNow, record(std::to_string(i)));
  EXPECT_EQ(q.records.size(), 100u);
  EXPECT_EQ(q.dropped, 0u);
  // The 101st record pushes out the oldest, "0", which leaves "1" at the front.
  q.push_bounded(kNow, record("new"));
  EXPECT_EQ(q.records.size(), 100u);
  EXPECT_EQ(q.dropped, 1u);
  EXPECT_EQ(q.records.front().run_id, "1");
  EXPECT_EQ(q.records.back().run_id, "new");

  QueuedResults aged;
  // An age of exactly 86400 s, one day, is already expired; one millisecond less is kept, and a
  // start in the future does not count as old.
  aged.push_bounded(kNow, record("old", 0, kNow - 86400s));
  aged.push_bounded(kNow, record("almost", 0, kNow - 86399s - 999ms));
  aged.push_bounded(kNow, record("future", 0, kNow + 3600s));
  EXPECT_EQ(ids(aged), (std::vector<std::string>{"almost", "future"}));
  EXPECT_EQ(aged.dropped, 1u);
  // A second later "almost" is 86400.999 s old and goes, also counted as dropped.
  aged.prune_expired(kNow + 1s);
  EXPECT_EQ(ids(aged), (std::vector<std::string>{"future"}));
  EXPECT_EQ(aged.dropped, 2u);
}

TEST(ResultQueueTest, EvidenceBoundStripsTheOldestFirst) {
  QueuedResults q;
  // Three times 30 MiB is 90, over the 64 MiB bound; stripping "a" alone brings it to 60, so "b"
  // and "c" keep theirs. A stripped record stays queued and is not counted as dropped.
  for (auto id : {"a", "b", "c"}) q.push_bounded(kNow, record(id, 30 * MiB));
  EXPECT_EQ(evidence_bytes(q.records[0]), 0u);
  EXPECT_TRUE(q.records[0].steps[0].evidence.empty());
  EXPECT_EQ(q.records[0].steps.size(), 1u);  // the steps stay
  EXPECT_EQ(evidence_bytes(q.records[1]), 30 * MiB);
  EXPECT_EQ(evidence_bytes(q.records[2]), 30 * MiB);
  EXPECT_EQ(q.dropped, 0u);

  QueuedResults exact;
  exact.push_bounded(kNow, record("a", 32 * MiB));
  exact.push_bounded(kNow, record("b", 32 * MiB));  // exactly 64 MiB is allowed
  EXPECT_EQ(evidence_bytes(exact.records[0]), 32 * MiB);

  QueuedResults big;
  // A record over the bound by itself loses its own evidence, though it is the newest.
  big.push_bounded(kNow, record("huge", 70 * MiB));
  EXPECT_EQ(evidence_bytes(big.records[0]), 0u);
}

TEST(ResultQueueTest, Batches) {
  QueuedResults q;
  for (int i = 0; i < 25; ++i) q.push_bounded(kNow, record(std::to_string(i)));
  EXPECT_EQ(q.take_batch(BATCH_RECORDS, BATCH_EVIDENCE).size(), 20u);
  EXPECT_EQ(q.take_batch(1, BATCH_EVIDENCE).size(), 1u);
  EXPECT_EQ(q.records.size(), 25u);  // taking copies nothing out

  struct Case {
    std::vector<std::size_t> mib;
    std::size_t taken;
  };
  // 4 + 4 = 8 MiB still fits and 1 more does not. A first record of 12 is taken anyway, or it
  // would block the queue. In {1, 9, 1} the batch ends at the 9 rather than skipping ahead to the
  // last 1.
  const Case cases[] = {
      {{5, 5, 5}, 1}, {{12, 1}, 1}, {{4, 4, 1}, 2}, {{1, 9, 1}, 1}, {{3, 3, 2, 1}, 3},
  };
  for (const auto& c : cases) {
    QueuedResults b;
    for (std::size_t i = 0; i < c.mib.size(); ++i)
      b.push_bounded(kNow, record(std::to_string(i), c.mib[i] * MiB));
    auto batch = b.take_batch(BATCH_RECORDS, BATCH_EVIDENCE);
    EXPECT_EQ(batch.size(), c.taken) << c.mib[0];
    if (!batch.empty()) {
      EXPECT_EQ(batch[0].evidence, b.records[0].evidence);
    }
  }
}

TEST(ResultQueueTest, StripAndRemoveByRunId) {
  QueuedResults q;
  q.push_bounded(kNow, record("a", 10));
  q.push_bounded(kNow, record("b", 10));
  q.push_bounded(kNow, record("a", 10));
  // With a duplicated run id, stripping touches only the first match, while removal takes out both
  // and returns how many went.
  EXPECT_TRUE(q.strip_evidence("a"));
  EXPECT_FALSE(q.strip_evidence("a"));  // the first one, already stripped
  EXPECT_EQ(evidence_bytes(q.records[2]), 10u);
  EXPECT_FALSE(q.strip_evidence("zzz"));
  EXPECT_EQ(q.remove_result("a"), 2u);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b"}));
  EXPECT_EQ(q.remove_result("a"), 0u);
}

}  // namespace
