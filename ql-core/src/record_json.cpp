/*
 * Turns run, step and evidence records into JSON trees and text. Each tree is built by one
 * template instantiated for two types: ordered_json keeps members in the order they are assigned,
 * while json sorts them by name. The text functions go through the ordered form, so the order of
 * assignments in the templates is the order readers see. run_tree calls step_tree and
 * evidence_tree for the nested lists.
 */
#include "ql_core/record_json.h"

#include "ql_core/json.h"
#include "ql_core/time.h"

namespace ql_core {

namespace {

template <typename J>
J optional_text(const std::optional<std::string>& v) {
  // An absent value becomes an explicit null, so the key stays in the object.
  return v ? J(*v) : J(nullptr);
}

template <typename J>
J evidence_tree(const EvidenceRecord& e) {
  J o = J::object();
  o["part"] = e.part;
  o["step"] = e.step;
  o["kind"] = std::string(to_text(e.kind));
  o["media_type"] = e.media_type;
  return o;
}

template <typename J>
J step_tree(const StepRecord& s) {
  J o = J::object();
  o["name"] = s.name;
  o["offset_ms"] = s.offset_ms;
  o["duration_ms"] = s.duration_ms;
  o["result"] = std::string(to_text(s.result));
  o["error"] = optional_text<J>(s.error);
  o["line"] = s.line ? J(*s.line) : J(nullptr);
  J ev = J::array();
  for (auto i : s.evidence) ev.push_back(i);
  o["evidence"] = std::move(ev);
  return o;
}

template <typename J>
J run_tree(const RunRecord& r) {
  J o = J::object();
  o["run_id"] = r.run_id;
  o["journey"] = r.journey;
  o["revision"] = r.revision;
  o["script_hash"] = r.script_hash;
  o["started_at"] = started_at_text(r.started_at);
  o["duration_ms"] = r.duration_ms;
  o["result"] = std::string(to_text(r.result));
  o["message"] = optional_text<J>(r.message);
  J steps = J::array();
  for (const auto& s : r.steps) steps.push_back(step_tree<J>(s));
  o["steps"] = std::move(steps);
  o["output"] = optional_text<J>(r.output);
  o["skipped_since_last"] = r.skipped_since_last;
  J ev = J::array();
  for (const auto& e : r.evidence) ev.push_back(evidence_tree<J>(e));
  o["evidence"] = std::move(ev);
  // Unlike message and output, which are written as null, request is left out altogether when
  // absent.
  if (r.request) o["request"] = *r.request;
  return o;
}

}  // namespace

std::string started_at_text(UtcTime at) {
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
}

nlohmann::ordered_json run_record_ordered(const RunRecord& r) { return run_tree<nlohmann::ordered_json>(r); }
nlohmann::ordered_json step_record_ordered(const StepRecord& s) { return step_tree<nlohmann::ordered_json>(s); }
nlohmann::ordered_json evidence_record_ordered(const EvidenceRecord& e) {
  return evidence_tree<nlohmann::ordered_json>(e);
}

std::string run_record_compact(const RunRecord& r) { return json_text(run_record_ordered(r)); }

// Joins the records by hand, so only one record's tree is in memory at a time; an empty span gives
// [].
std::string run_records_compact(std::span<const RunRecord> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += run_record_compact(records[i]);
  }
  out += ']';
  return out;
}

std::string run_record_pretty(const RunRecord& r) { return json_pretty(run_record_ordered(r)); }

// Members come out sorted here: duration_ms precedes run_id, which the ordered form puts first.
nlohmann::json run_record_value(const RunRecord& r) { return run_tree<nlohmann::json>(r); }
nlohmann::json step_record_value(const StepRecord& s) { return step_tree<nlohmann::json>(s); }
nlohmann::json evidence_record_value(const EvidenceRecord& e) { return evidence_tree<nlohmann::json>(e); }
nlohmann::json run_result_value(RunResult r) { return std::string(to_text(r)); }
// Sets only kind and keeps the item's other members; a null item becomes an object, and any other
// non-object makes nlohmann throw.
void serialize_evidence_kind(nlohmann::json& item, EvidenceKind k) { item["kind"] = std::string(to_text(k)); }

}  // namespace ql_core
