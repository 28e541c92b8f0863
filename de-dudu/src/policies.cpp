// Rollout, approval and placement records.
#include "de_dudu/objects.h"
#include "record.h"

namespace de_dudu {

using detail::field;
using detail::nested;
using detail::RecordType;
using detail::required_field;
using detail::TableWriter;
namespace d = detail;

namespace {

// These tables drive reading: each entry ties a key to the member it fills and to the reader for
// its value. A table has to stand above the one that nests it, as AppliesTo, StageWindow and Stage
// do here, since objects in one file are initialised from top to bottom.
const RecordType<AppliesTo> kAppliesTo{
    "AppliesTo",
    {required_field("agentKinds", &AppliesTo::agent_kinds,
                    [](const SpecValue& v) { return d::read_list<AgentKind>(v, d::read_agent_kind_variant); })}};
const RecordType<StageWindow> kStageWindow{"Window",
                                           {required_field("days", &StageWindow::days, d::read_text_list),
                                            required_field("from", &StageWindow::from, d::read_text),
                                            required_field("to", &StageWindow::to, d::read_text),
                                            required_field("timeZone", &StageWindow::time_zone, d::read_text)}};
// The optional entries mirror what serialize_stage may leave out. Making bakeTime, windows or
// approval required would refuse the records that serialize_stage writes for a plain stage.
const RecordType<Stage> kStage{
    "Stage",
    {required_field("name", &Stage::name, d::read_text),
     required_field("selector", &Stage::selector, d::read_selector),
     field("bakeTime", &Stage::bake_time, d::read_text),
     field("windows", &Stage::windows,
           [](const SpecValue& v) { return d::read_list<StageWindow>(v, nested(kStageWindow)); }),
     field("approval", &Stage::approval, d::read_bool)}};
const RecordType<Guardrails> kGuardrails{
    "Guardrails",
    {field("minInSyncRatio", &Guardrails::min_in_sync_ratio, d::read_f64),
     field("maxHealthRegression", &Guardrails::max_health_regression, d::read_f64),
     field("maxNotReporting", &Guardrails::max_not_reporting, d::read_f64)}};
// guardrails may be absent on input, yet serialize_rollout_policy puts it unconditionally, so a
// policy that is read and written again can gain that key.
const RecordType<RolloutPolicy> kRolloutPolicy{
    "RolloutPolicy",
    {required_field("appliesTo", &RolloutPolicy::applies_to, nested(kAppliesTo)),
     required_field("stages", &RolloutPolicy::stages,
                    [](const SpecValue& v) { return d::read_list<Stage>(v, nested(kStage)); }),
     field("guardrails", &RolloutPolicy::guardrails, nested(kGuardrails))}};
const RecordType<ApprovalPolicy> kApprovalPolicy{
    "ApprovalPolicy",
    {required_field("anyHost", &ApprovalPolicy::any_host, d::read_selector),
     field("requireExternalRef", &ApprovalPolicy::require_external_ref, d::read_bool),
     field("externalRefPattern", &ApprovalPolicy::external_ref_pattern, d::read_text)}};
// Spread and grace may be missing here because serialize_placement hands them to put_if, while the
// three required keys are put every time.
const RecordType<Placement> kPlacement{"Placement",
                                       {required_field("among", &Placement::among, d::read_selector),
                                        required_field("count", &Placement::count, d::read_u32),
                                        field("spread", &Placement::spread, d::read_text),
                                        required_field("label", &Placement::label, d::read_text_map),
                                        field("grace", &Placement::grace, d::read_text)}};

}  // namespace

std::expected<RolloutPolicy, RecordError> deserialize_rollout_policy(const SpecValue& spec) {
  return kRolloutPolicy.read(spec);
}
std::expected<ApprovalPolicy, RecordError> deserialize_approval_policy(const SpecValue& spec) {
  return kApprovalPolicy.read(spec);
}
std::expected<Placement, RecordError> deserialize_placement(const SpecValue& spec) { return kPlacement.read(spec); }

SpecValue serialize_applies_to(const AppliesTo& applies_to) {
  // The kinds go out as text and come back through read_agent_kind_variant, so the two spellings
  // have to agree for a record to survive a round trip.
  auto kind_text = [](AgentKind k) { return SpecValue(std::string(ql_core::agent_kind_text(k))); };
  return TableWriter().put("agentKinds", d::list_value(applies_to.agent_kinds, kind_text)).done();
}

SpecValue serialize_stage_window(const StageWindow& window) {
  return TableWriter()
      .put("days", window.days)
      .put("from", window.from)
      .put("to", window.to)
      .put("timeZone", window.time_zone)
      .done();
}

// The keys have to match kStage letter for letter, since nothing but these strings links the two
// directions. A key renamed on one side alone breaks the reading of records already written.
SpecValue serialize_stage(const Stage& stage) {
  TableWriter w;
  w.put("name", stage.name).put("selector", stage.selector).put_if("bakeTime", stage.bake_time);
  // An empty list is left out, so the output does not tell a stage with an empty windows list from
  // one that never had the key.
  if (!stage.windows.empty()) w.put("windows", d::list_value(stage.windows, serialize_stage_window));
  // False is expressed by leaving the key out, which kStage accepts because approval is optional
  // there.
  if (stage.approval) w.put("approval", true);
  return w.done();
}

// An unset limit must not turn into a number such as 0, which would read back as a real limit;
// put_if keeps the two apart.
SpecValue serialize_guardrails(const Guardrails& guardrails) {
  return TableWriter()
      .put_if("minInSyncRatio", guardrails.min_in_sync_ratio)
      .put_if("maxHealthRegression", guardrails.max_health_regression)
      .put_if("maxNotReporting", guardrails.max_not_reporting)
      .done();
}

SpecValue serialize_rollout_policy(const RolloutPolicy& policy) {
  return TableWriter()
      .put("appliesTo", serialize_applies_to(policy.applies_to))
      .put("stages", d::list_value(policy.stages, serialize_stage))
      .put("guardrails", serialize_guardrails(policy.guardrails))
      .done();
}

SpecValue serialize_approval_policy(const ApprovalPolicy& policy) {
  TableWriter w;
  w.put("anyHost", policy.any_host);
  // As with approval in a stage, the key is written when true and its absence stands for false.
  if (policy.require_external_ref) w.put("requireExternalRef", true);
  return w.put_if("externalRefPattern", policy.external_ref_pattern).done();
}

SpecValue serialize_placement(const Placement& placement) {
  return TableWriter()
      .put("among", placement.among)
      .put("count", placement.count)
      .put_if("spread", placement.spread)
      .put("label", placement.label)
      .put_if("grace", placement.grace)
      .done();
}

}  // namespace de_dudu
