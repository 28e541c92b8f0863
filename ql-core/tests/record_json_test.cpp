/*
 * Checks how a RunRecord becomes JSON, using passed_run as a baseline that the tests copy and
 * alter. The compact, pretty, ordered-tree and value-tree writers run over one record and are
 * compared with each other, so a member that one of them drops makes a comparison fail. Exact
 * strings pin member order, nulls and spacing. Time fractions, result names and the evidence kind
 * have checks of their own.
 */
#include "ql_core/record_json.h"

#include "ql_core/json.h"

#include <gtest/gtest.h>

using namespace ql_core;
using namespace std::chrono;

namespace {

// secs counts from the Unix epoch and nanos is added on top, so 1'765'700'000 with 250'000'000 is
// a quarter second past 08:13:20.
UtcTime at(std::int64_t secs, std::int64_t nanos) {
  return UtcTime(seconds(secs) + nanoseconds(nanos));
}

RunRecord passed_run() {
  RunRecord r;
  r.run_id = "0b7a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  r.journey = "login";
  r.revision = 7;
  r.script_hash = std::string(64, 'f');
  r.started_at = at(1'765'700'000, 0);  // 2025-12-14T08:13:20Z
  r.duration_ms = 1234;
  r.result = RunResult::Passed;
  r.steps.push_back(StepRecord{"start", 0, 5, StepResult::Passed, std::nullopt, std::nullopt, {}});
  return r;
}

// Comparing the whole string pins member order too. Unset message, output, error and line are
// written as null, while an unset request has no key.
TEST(RecordJson, PassedRunWritesNullsAndLeavesRequestOut) {
  EXPECT_EQ(run_record_compact(passed_run()),
            R"({"run_id":"0b7a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d","journey":"login","revision":7,)"
            R"("script_hash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
            R"("started_at":"2025-12-14T08:13:20Z","duration_ms":1234,"result":"passed","message":null,)"
            R"("steps":[{"name":"start","offset_ms":0,"duration_ms":5,"result":"passed","error":null,)"
            R"("line":null,"evidence":[]}],"output":null,"skipped_since_last":0,"evidence":[]})");
}

// The fraction takes none, three, six or nine digits, the fewest that lose nothing: 250'000'000 ns
// is whole milliseconds and gives .250, 1'500'000 ns is 1.5 ms and needs .001500, and 7 ns needs
// nine.
TEST(RecordJson, StartedAtFractions) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-12-14T08:13:20Z"},
      {250'000'000, "2025-12-14T08:13:20.250Z"},
      {500'000'000, "2025-12-14T08:13:20.500Z"},
      {1'500'000, "2025-12-14T08:13:20.001500Z"},
      {250'000, "2025-12-14T08:13:20.000250Z"},
      {7, "2025-12-14T08:13:20.000000007Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_at_text(at(1'765'700'000, c.nanos)), c.text) << c.nanos;
  }
}

TEST(RecordJson, FailedRunWithStepsEvidenceAndRequest) {
  RunRecord r = passed_run();
  r.revision = -5;
  r.result = RunResult::Failed;
  r.message = "assertion failed: \"x\"\n";
  r.output = "hello\n";
  r.skipped_since_last = 3;
  r.request = "11111111-2222-4333-8444-555555555555";
  r.steps = {
      StepRecord{"a", 0, 10, StepResult::Passed, std::nullopt, std::nullopt, {0, 1}},
      StepRecord{"b", 10, 20, StepResult::Passed, std::nullopt, std::nullopt, {}},
      StepRecord{"c", 30, 5, StepResult::Failed, "assertion failed", 12, {2}},
      StepRecord{"d", 0, 0, StepResult::NotRun, std::nullopt, std::nullopt, {}},
  };
  // The links run both ways by index: step 0 lists evidence 0 and 1, whose records carry step 0,
  // and step 2 lists evidence 2, whose record carries step 2.
  r.evidence = {
      EvidenceRecord{"x-1", 0, EvidenceKind::Screenshot, "image/png", {1, 2, 3}},
      EvidenceRecord{"x-2", 0, EvidenceKind::Snapshot, "application/json", {'{', '}'}},
      EvidenceRecord{"x-3", 2, EvidenceKind::Screenshot, "image/jpeg", {}},
  };
  auto tree = run_record_ordered(r);
  EXPECT_EQ(tree["revision"], -5);
  EXPECT_EQ(tree["request"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(tree["steps"][0]["evidence"], nlohmann::ordered_json::parse("[0,1]"));
  EXPECT_EQ(tree["steps"][1]["evidence"], nlohmann::ordered_json::array());
  EXPECT_EQ(tree["steps"][2]["evidence"], nlohmann::ordered_json::parse("[2]"));
  EXPECT_EQ(tree["steps"][2]["line"], 12);
  EXPECT_EQ(tree["steps"][2]["error"], "assertion failed");
  EXPECT_EQ(tree["steps"][3]["result"], "not_run");
  // The record's bytes, here an opening and a closing brace, do not appear in its JSON; the search
  // for "data" below checks the same on the full text.
  EXPECT_EQ(json_text(tree["evidence"][1]),
            R"({"part":"x-2","step":0,"kind":"snapshot","media_type":"application/json"})");

  std::vector<std::string> keys;
  for (auto& [k, v] : tree.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "journey", "revision", "script_hash",
                                            "started_at", "duration_ms", "result", "message",
                                            "steps", "output", "skipped_since_last", "evidence",
                                            "request"}));
  std::string compact = run_record_compact(r);
  EXPECT_NE(compact.find(R"("revision":-5)"), std::string::npos);
  EXPECT_NE(compact.find(R"("message":"assertion failed: \"x\"\n")"), std::string::npos);
  EXPECT_EQ(compact.find("data"), std::string::npos);
  // Equality of ordered_json objects depends on member order, so this also proves that the text
  // keeps the tree's order.
  EXPECT_EQ(nlohmann::ordered_json::parse(compact), tree);
  EXPECT_EQ(nlohmann::ordered_json::parse(run_record_pretty(r)), tree);

  // The value tree carries the same members, ordered by key bytes.
  auto value = run_record_value(r);
  EXPECT_EQ(value.begin().key(), "duration_ms");
  EXPECT_EQ(nlohmann::json::parse(compact), value);
}

// An empty message must stay distinct from an unset one: "" here, null in the passed run.
TEST(RecordJson, EmptyMessageStaysATextAndListsAreArrays) {
  RunRecord r = passed_run();
  r.result = RunResult::Error;
  r.message = "";
  r.steps.clear();
  std::vector<RunRecord> one{r};
  std::string all = run_records_compact(one);
  EXPECT_EQ(all.front(), '[');
  EXPECT_NE(all.find(R"("message":"","steps":[])"), std::string::npos);
  EXPECT_EQ(all, "[" + run_record_compact(r) + "]");
  EXPECT_EQ(run_records_compact({}), "[]");
  EXPECT_EQ(run_result_value(RunResult::Error), "error");
  // Console wording has a space where the JSON name is "not_run".
  EXPECT_EQ(console_text(StepResult::NotRun), "not run");
  EXPECT_EQ(console_text(StepResult::Failed), "failed");
  nlohmann::json item;
  serialize_evidence_kind(item, EvidenceKind::Snapshot);
  EXPECT_EQ(item["kind"], "snapshot");
}

// Two-space indent, an empty list kept on one line, and no newline after the closing brace.
TEST(RecordJson, PrettyLayout) {
  RunRecord r = passed_run();
  r.steps.clear();
  std::string p = run_record_pretty(r);
  EXPECT_TRUE(p.starts_with("{\n  \"run_id\": \"0b7a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d\",\n")) << p;
  EXPECT_NE(p.find("\n  \"steps\": [],\n"), std::string::npos);
  EXPECT_EQ(p.back(), '}');
}

}  // namespace
