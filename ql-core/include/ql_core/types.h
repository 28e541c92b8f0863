#pragma once
// The result of one journey run: the run record, its steps and its evidence items.
// Plain values: moved from stage to stage, copied whole, never shared.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql_core {

enum class RunResult : std::uint8_t { Passed = 0, Failed = 1, Error = 2 };
enum class StepResult : std::uint8_t { Passed = 0, Failed = 1, Error = 2, NotRun = 3 };
enum class EvidenceKind : std::uint8_t { Screenshot = 0, Snapshot = 1 };

// Wire texts: "passed", "failed", "error", "not_run", "screenshot", "snapshot".
std::string_view to_text(RunResult r);
std::string_view to_text(StepResult r);
std::string_view to_text(EvidenceKind k);
// A step result as the local run's summary shows it: as to_text, but "not run" with a space.
std::string_view console_text(StepResult r);

// A UTC instant to the nanosecond (system clock).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct EvidenceRecord {
  std::string part;          // the item's name (a file name for full evidence)
  std::uint64_t step = 0;    // position of its step in RunRecord::steps
  EvidenceKind kind = EvidenceKind::Screenshot;
  std::string media_type;    // "image/png", "image/jpeg" or "application/json"
  std::vector<std::uint8_t> data;  // the bytes; never written in the record's JSON

  bool operator==(const EvidenceRecord&) const = default;
};

struct StepRecord {
  std::string name;
  std::uint64_t offset_ms = 0;
  std::uint64_t duration_ms = 0;
  StepResult result = StepResult::Passed;
  std::optional<std::string> error;
  std::optional<std::uint32_t> line;
  std::vector<std::uint64_t> evidence;  // positions in RunRecord::evidence

  bool operator==(const StepRecord&) const = default;
};

struct RunRecord {
  std::string run_id;       // UUID v4, hyphenated lower case
  std::string journey;
  std::int64_t revision = 0;
  std::string script_hash;  // 64 lower-case hex digits
  UtcTime started_at{};
  std::uint64_t duration_ms = 0;
  RunResult result = RunResult::Error;
  std::optional<std::string> message;
  std::vector<StepRecord> steps;
  std::optional<std::string> output;
  std::uint64_t skipped_since_last = 0;
  std::vector<EvidenceRecord> evidence;
  std::optional<std::string> request;  // UUID of the asking request; key left out when absent

  bool operator==(const RunRecord&) const = default;
};

// Whole milliseconds of a duration, remainder dropped; negative durations give 0.
template <typename Rep, typename Period>
std::uint64_t whole_millis(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace ql_core
