// Settings records: eight kinds of settings, chosen by the document's metadata name. No field
// is required, so any array no longer than the record reads.
#include <array>

#include <fmt/format.h>

#include "de_dudu/objects.h"
#include "ql_core/text.h"
#include "record.h"

namespace de_dudu {

using detail::field;
using detail::nested;
using detail::RecordType;
using detail::TableWriter;
namespace d = detail;

namespace {

// The position of a name is its case number in deserialize_settings, so the order here and the
// order there must change together.
constexpr std::array<std::string_view, 8> kSettingsNames = {
    "telegraf", "elastic-agent", "vector", "logstash", "journeys", "retention", "assistant", "alerting",
};

// Each entry ties a key of the document to a member and to the reader that fills it. The records
// that nest this one, kTelegraf and kVector, have to stay below it, because they name it in their
// own initializers.
const RecordType<Heartbeat> kHeartbeat{"Heartbeat",
                                       {field("interval", &Heartbeat::interval, d::read_text),
                                        field("logLevel", &Heartbeat::log_level, d::read_text),
                                        field("logLimit", &Heartbeat::log_limit, d::read_u32)}};
// Used by the Telegraf settings alone, as a record beside the heartbeat and not inside it.
const RecordType<HeartbeatStatus> kHeartbeatStatus{"HeartbeatStatus",
                                                   {field("fail", &HeartbeatStatus::fail, d::read_text),
                                                    field("warn", &HeartbeatStatus::warn, d::read_text)}};
// heartbeat and status are separate optional records: either may be given without the other, and
// serialize_telegraf_settings tests each on its own.
const RecordType<TelegrafSettings> kTelegraf{
    "TelegrafSettings",
    {field("renderLevel", &TelegrafSettings::render_level, d::read_u32),
     field("watchInterval", &TelegrafSettings::watch_interval, d::read_text),
     field("heartbeat", &TelegrafSettings::heartbeat, nested(kHeartbeat)),
     field("status", &TelegrafSettings::status, nested(kHeartbeatStatus)),
     field("projectedLabels", &TelegrafSettings::projected_labels, d::read_text_list)}};
// The one agent record here without a heartbeat. Its timeout is read as text and is not
// interpreted in this file.
const RecordType<ElasticSettings> kElastic{
    "ElasticSettings",
    {field("renderLevel", &ElasticSettings::render_level, d::read_u32),
     field("pollTimeout", &ElasticSettings::poll_timeout, d::read_text),
     field("projectedLabels", &ElasticSettings::projected_labels, d::read_text_list),
     field("upgradeSourceUri", &ElasticSettings::upgrade_source_uri, d::read_text)}};
// enabled is the only yes/no value among the settings. The write-back puts it out every time,
// while interval and selector appear only when set.
const RecordType<VectorTelemetry> kVectorTelemetry{
    "VectorTelemetry",
    {field("enabled", &VectorTelemetry::enabled, d::read_bool),
     field("interval", &VectorTelemetry::interval, d::read_text),
     field("selector", &VectorTelemetry::selector, d::read_selector)}};
// Shares kHeartbeat with the Telegraf settings, so a key added to that table is accepted in both
// kinds of document.
const RecordType<VectorSettings> kVector{
    "VectorSettings",
    {field("renderLevel", &VectorSettings::render_level, d::read_u32),
     field("pollInterval", &VectorSettings::poll_interval, d::read_text),
     field("heartbeat", &VectorSettings::heartbeat, nested(kHeartbeat)),
     field("projectedLabels", &VectorSettings::projected_labels, d::read_text_list),
     field("telemetry", &VectorSettings::telemetry, nested(kVectorTelemetry))}};
// Not the same shape as Heartbeat: it has a caFile and no log keys. That is why it has a table and
// a serializer of its own, and why the two cannot be swapped.
const RecordType<LogstashHeartbeat> kLogstashHeartbeat{
    "LogstashHeartbeat",
    {field("interval", &LogstashHeartbeat::interval, d::read_text),
     field("caFile", &LogstashHeartbeat::ca_file, d::read_text)}};
const RecordType<LogstashSettings> kLogstash{
    "LogstashSettings",
    {field("renderLevel", &LogstashSettings::render_level, d::read_u32),
     field("pollInterval", &LogstashSettings::poll_interval, d::read_text),
     field("heartbeat", &LogstashSettings::heartbeat, nested(kLogstashHeartbeat)),
     field("projectedLabels", &LogstashSettings::projected_labels, d::read_text_list)}};
// The two run counts are independent numbers. No range is set on them here beyond what the 32-bit
// reader accepts.
const RecordType<JourneySettings> kJourneySettings{
    "JourneySettings",
    {field("renderLevel", &JourneySettings::render_level, d::read_u32),
     field("metricLabels", &JourneySettings::metric_labels, d::read_text_list),
     field("failedRunsKept", &JourneySettings::failed_runs_kept, d::read_u32),
     field("passedRunsKept", &JourneySettings::passed_runs_kept, d::read_u32)}};
// All six values are read as text and written back as text. Nothing in this file works out or
// compares the periods, so a caller that needs a length of time has to parse it.
const RecordType<RetentionSettings> kRetention{
    "RetentionSettings",
    {field("statusEvents", &RetentionSettings::status_events, d::read_text),
     field("agentLogs", &RetentionSettings::agent_logs, d::read_text),
     field("secretDeliveries", &RetentionSettings::secret_deliveries, d::read_text),
     field("artifactsUnreferenced", &RetentionSettings::artifacts_unreferenced, d::read_text),
     field("silentAgents", &RetentionSettings::silent_agents, d::read_text),
     field("diagnostics", &RetentionSettings::diagnostics, d::read_text)}};
const RecordType<AssistantSettings> kAssistant{
    "AssistantSettings",
    {field("defaultModel", &AssistantSettings::default_model, d::read_text),
     field("promptAddendum", &AssistantSettings::prompt_addendum, d::read_text)}};
// Every member is a list, and empty ones are left out on writing. A document that gives "labels"
// as an empty list is therefore written back like one without the key.
const RecordType<AlertingSettings> kAlerting{
    "AlertingSettings",
    {field("labels", &AlertingSettings::labels, d::read_text_list),
     field("requiredTags", &AlertingSettings::required_tags, d::read_text_list),
     field("requiredAnyTags", &AlertingSettings::required_any_tags, d::read_text_list),
     field("forbiddenTags", &AlertingSettings::forbidden_tags, d::read_text_list),
     field("forbiddenAlertLabels", &AlertingSettings::forbidden_alert_labels, d::read_text_list)}};

// Widens the result for one record type into the result for any settings. An error passes through
// unchanged. in_place_type names the alternative outright, so T must occur exactly once in
// SettingsSpec, and a mismatch is a compile error instead of a conversion to some other
// alternative.
template <typename T>
std::expected<SettingsSpec, RecordError> as_settings(std::expected<T, RecordError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return SettingsSpec(std::in_place_type<T>, std::move(*r));
}

}  // namespace

// The span points at a constant array with static storage, so callers may keep it. Its order is
// also the order in which the error message of deserialize_settings lists the names.
std::span<const std::string_view> settings_names() { return kSettingsNames; }

// This and the functions below serve callers that already know the kind and want the concrete
// type. deserialize_settings goes through the same functions, so both ways apply the same table
// and give the same errors.
std::expected<TelegrafSettings, RecordError> deserialize_telegraf_settings(const SpecValue& spec) {
  return kTelegraf.read(spec);
}
std::expected<ElasticSettings, RecordError> deserialize_elastic_settings(const SpecValue& spec) {
  return kElastic.read(spec);
}
std::expected<VectorSettings, RecordError> deserialize_vector_settings(const SpecValue& spec) {
  return kVector.read(spec);
}
std::expected<LogstashSettings, RecordError> deserialize_logstash_settings(const SpecValue& spec) {
  return kLogstash.read(spec);
}
std::expected<JourneySettings, RecordError> deserialize_journey_settings(const SpecValue& spec) {
  return kJourneySettings.read(spec);
}
std::expected<RetentionSettings, RecordError> deserialize_retention_settings(const SpecValue& spec) {
  return kRetention.read(spec);
}
std::expected<AssistantSettings, RecordError> deserialize_assistant_settings(const SpecValue& spec) {
  return kAssistant.read(spec);
}
std::expected<AlertingSettings, RecordError> deserialize_alerting_settings(const SpecValue& spec) {
  return kAlerting.read(spec);
}

// Picks the record type by an exact, case-sensitive match on the name: "vector" stops the search
// at index 2, while "Vector" runs through to 8 and reaches the default case. The spec is not read
// at all when the name is unknown.
std::expected<SettingsSpec, RecordError> deserialize_settings(std::string_view name, const SpecValue& spec) {
  std::size_t index = 0;
  while (index < kSettingsNames.size() && kSettingsNames[index] != name) ++index;
  // The numbers are positions in kSettingsNames, and the compiler does not check that they agree.
  // A name inserted in the middle of that array without renumbering would make every later name
  // read with the wrong record.
  switch (index) {
    case 0:
      return as_settings(deserialize_telegraf_settings(spec));
    case 1:
      return as_settings(deserialize_elastic_settings(spec));
    case 2:
      return as_settings(deserialize_vector_settings(spec));
    case 3:
      return as_settings(deserialize_logstash_settings(spec));
    case 4:
      return as_settings(deserialize_journey_settings(spec));
    case 5:
      return as_settings(deserialize_retention_settings(spec));
    case 6:
      return as_settings(deserialize_assistant_settings(spec));
    case 7:
      return as_settings(deserialize_alerting_settings(spec));
    default:
      // The message quotes the name as given and lists the accepted ones, so a new entry in the
      // array shows up here without a change.
      return d::read_fail(fmt::format("unknown Settings object {}; expected one of {}", ql_core::quoted(name),
                                      fmt::join(kSettingsNames, ", ")));
  }
}

// The keys are spelled out again here and in kHeartbeat. They have to match, or a written value
// would not be read back into the same member.
SpecValue serialize_heartbeat(const Heartbeat& heartbeat) {
  return TableWriter()
      .put_if("interval", heartbeat.interval)
      .put_if("logLevel", heartbeat.log_level)
      .put_if("logLimit", heartbeat.log_limit)
      .done();
}

// Called only for a status that is present. The "status" key is written even when neither text is
// set, which keeps an empty record apart from a missing one.
SpecValue serialize_heartbeat_status(const HeartbeatStatus& status) {
  return TableWriter().put_if("fail", status.fail).put_if("warn", status.warn).done();
}

SpecValue serialize_vector_telemetry(const VectorTelemetry& telemetry) {
  // put is used for enabled because it holds a plain value with no unset state, so a disabled
  // telemetry record still says so.
  return TableWriter()
      .put("enabled", telemetry.enabled)
      .put_if("interval", telemetry.interval)
      .put_if("selector", telemetry.selector)
      .done();
}

SpecValue serialize_logstash_heartbeat(const LogstashHeartbeat& heartbeat) {
  return TableWriter().put_if("interval", heartbeat.interval).put_if("caFile", heartbeat.ca_file).done();
}

SpecValue serialize_telegraf_settings(const TelegrafSettings& s) {
  TableWriter w;
  w.put_if("renderLevel", s.render_level).put_if("watchInterval", s.watch_interval);
  // A nested record has to be turned into a SpecValue first, and it may be dereferenced only when
  // present. This is why the writer is a named variable here and not one chain.
  if (s.heartbeat) w.put("heartbeat", serialize_heartbeat(*s.heartbeat));
  if (s.status) w.put("status", serialize_heartbeat_status(*s.status));
  return w.put_unless_empty("projectedLabels", s.projected_labels).done();
}

SpecValue serialize_elastic_settings(const ElasticSettings& s) {
  return TableWriter()
      .put_if("renderLevel", s.render_level)
      .put_if("pollTimeout", s.poll_timeout)
      .put_unless_empty("projectedLabels", s.projected_labels)
      .put_if("upgradeSourceUri", s.upgrade_source_uri)
      .done();
}

SpecValue serialize_vector_settings(const VectorSettings& s) {
  TableWriter w;
  w.put_if("renderLevel", s.render_level).put_if("pollInterval", s.poll_interval);
  if (s.heartbeat) w.put("heartbeat", serialize_heartbeat(*s.heartbeat));
  // The calls follow the field order of kVector, which places the labels between the two nested
  // records and splits the chain.
  w.put_unless_empty("projectedLabels", s.projected_labels);
  if (s.telemetry) w.put("telemetry", serialize_vector_telemetry(*s.telemetry));
  return w.done();
}

SpecValue serialize_logstash_settings(const LogstashSettings& s) {
  TableWriter w;
  w.put_if("renderLevel", s.render_level).put_if("pollInterval", s.poll_interval);
  // Needs the Logstash variant, since the member is a LogstashHeartbeat and carries caFile.
  if (s.heartbeat) w.put("heartbeat", serialize_logstash_heartbeat(*s.heartbeat));
  return w.put_unless_empty("projectedLabels", s.projected_labels).done();
}

// Lists use put_unless_empty and the numbers put_if, so a count that is set to 0 is a question for
// the optional and not for the number.
SpecValue serialize_journey_settings(const JourneySettings& s) {
  return TableWriter()
      .put_if("renderLevel", s.render_level)
      .put_unless_empty("metricLabels", s.metric_labels)
      .put_if("failedRunsKept", s.failed_runs_kept)
      .put_if("passedRunsKept", s.passed_runs_kept)
      .done();
}

// With no period set, no key is written, so values a caller fills in later as defaults do not
// appear in the document unless they are stored in the struct.
SpecValue serialize_retention_settings(const RetentionSettings& s) {
  return TableWriter()
      .put_if("statusEvents", s.status_events)
      .put_if("agentLogs", s.agent_logs)
      .put_if("secretDeliveries", s.secret_deliveries)
      .put_if("artifactsUnreferenced", s.artifacts_unreferenced)
      .put_if("silentAgents", s.silent_agents)
      .put_if("diagnostics", s.diagnostics)
      .done();
}

SpecValue serialize_assistant_settings(const AssistantSettings& s) {
  return TableWriter().put_if("defaultModel", s.default_model).put_if("promptAddendum", s.prompt_addendum).done();
}

// The five lists are written independently; none of them is checked against another, for instance
// for a tag both required and forbidden.
SpecValue serialize_alerting_settings(const AlertingSettings& s) {
  return TableWriter()
      .put_unless_empty("labels", s.labels)
      .put_unless_empty("requiredTags", s.required_tags)
      .put_unless_empty("requiredAnyTags", s.required_any_tags)
      .put_unless_empty("forbiddenTags", s.forbidden_tags)
      .put_unless_empty("forbiddenAlertLabels", s.forbidden_alert_labels)
      .done();
}

// Chooses the serializer by the type held. An alternative added to SettingsSpec without a lambda
// here does not compile, unlike a missing case in deserialize_settings. The result does not say
// which kind it is, so the caller must keep the metadata name to read it again.
SpecValue serialize_settings(const SettingsSpec& settings) {
  return std::visit(d::Overloaded{
                        [](const TelegrafSettings& s) { return serialize_telegraf_settings(s); },
                        [](const ElasticSettings& s) { return serialize_elastic_settings(s); },
                        [](const VectorSettings& s) { return serialize_vector_settings(s); },
                        [](const LogstashSettings& s) { return serialize_logstash_settings(s); },
                        [](const JourneySettings& s) { return serialize_journey_settings(s); },
                        [](const RetentionSettings& s) { return serialize_retention_settings(s); },
                        [](const AssistantSettings& s) { return serialize_assistant_settings(s); },
                        [](const AlertingSettings& s) { return serialize_alerting_settings(s); },
                    },
                    settings);
}

}  // namespace de_dudu
