#pragma once
// The JSON forms of a run record: compact (results upload), pretty (result.json) and a value
// tree (answers assembled from values). All carry the same keys and values; evidence bytes are
// never part of them.
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "ql_core/types.h"

namespace ql_core {

// started_at's form: RFC 3339 UTC with a 3, 6 or 9 digit fraction only when it is not zero.
std::string started_at_text(UtcTime at);

// Ordered trees: keys in the record's declared order.
nlohmann::ordered_json run_record_ordered(const RunRecord& r);
nlohmann::ordered_json step_record_ordered(const StepRecord& s);
nlohmann::ordered_json evidence_record_ordered(const EvidenceRecord& e);

// Compact text of one record, and of a list as one array.
std::string run_record_compact(const RunRecord& r);
std::string run_records_compact(std::span<const RunRecord> records);
// Pretty text (two-space indent), without a trailing line feed.
std::string run_record_pretty(const RunRecord& r);

// Value trees: plain json objects, whose keys are then kept in byte order.
nlohmann::json run_record_value(const RunRecord& r);
nlohmann::json step_record_value(const StepRecord& s);
nlohmann::json evidence_record_value(const EvidenceRecord& e);
nlohmann::json run_result_value(RunResult r);
void serialize_evidence_kind(nlohmann::json& item, EvidenceKind k);

}  // namespace ql_core
