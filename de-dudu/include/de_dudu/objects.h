#pragma once
// The records of spec objects: the document header and metadata, and the bodies of the kinds
// read as records (Secret, Journey, RolloutPolicy, ApprovalPolicy, Settings, Placement,
// Targets) with the records nested in them. Also the reader of a served journey's browser
// target, which the configuration the server delivers writes as JSON.
//
// Readers follow one set of rules: keys in byte order, unknown keys refused, a record given
// as a table or as an array of its fields in declaration order (the order below), and the
// first fault ends reading with a message and the value path where it arose. Writers give
// back a table holding what the canonical text keeps.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "de_dudu/file.h"
#include "de_dudu/semver.h"
#include "ql_core/error.h"
#include "ql_core/json_reader.h"
#include "ql_core/label_selector.h"
#include "ql_core/spec_types.h"

namespace de_dudu {

using ql_core::AgentKind;
using ql_core::SpecKind;
using ql_core::SpecValue;

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Viewport&) const = default;
};

// A browser journey's target: documents write `startUrl`, `allowHosts`, `viewport`.
struct Browser {
  std::string start_url;
  std::vector<std::string> allow_hosts;  // document order; empty when not given
  std::optional<Viewport> viewport;      // absent: the runner picks its own size
  bool operator==(const Browser&) const = default;
};

// A desktop journey's target: the application to open.
struct Desktop {
  std::string app;
  bool operator==(const Desktop&) const = default;
};

// Names the Secret object (its metadata name) behind a secret the script asks for.
struct SecretRef {
  std::string secret_ref;
  bool operator==(const SecretRef&) const = default;
};

// The body of a Journey document. Durations keep the spelling they were read with.
struct Journey {
  std::string interval;
  std::string timeout;
  ql_core::LabelSelector selector;
  std::optional<Browser> browser;
  std::optional<Desktop> desktop;
  std::map<std::string, SecretRef> secrets;  // name the script uses -> reference
  std::string script;
  bool evidence = true;
  bool operator==(const Journey&) const = default;
};

// Settings records: a Settings document holds one of eight, chosen by its metadata name.
// Durations are texts, kept as written.

struct Heartbeat {
  std::optional<std::string> interval;
  std::optional<std::string> log_level;
  std::optional<std::uint32_t> log_limit;
  bool operator==(const Heartbeat&) const = default;
};

// Two texts, not an enumeration.
struct HeartbeatStatus {
  std::optional<std::string> fail;
  std::optional<std::string> warn;
  bool operator==(const HeartbeatStatus&) const = default;
};

struct TelegrafSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> watch_interval;
  std::optional<Heartbeat> heartbeat;
  std::optional<HeartbeatStatus> status;
  std::vector<std::string> projected_labels;
  bool operator==(const TelegrafSettings&) const = default;
};

struct ElasticSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> poll_timeout;
  std::vector<std::string> projected_labels;
  std::optional<std::string> upgrade_source_uri;
  bool operator==(const ElasticSettings&) const = default;
};

struct VectorTelemetry {
  bool enabled = false;  // always written back
  std::optional<std::string> interval;
  std::optional<ql_core::LabelSelector> selector;
  bool operator==(const VectorTelemetry&) const = default;
};

struct VectorSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> poll_interval;
  std::optional<Heartbeat> heartbeat;
  std::vector<std::string> projected_labels;
  std::optional<VectorTelemetry> telemetry;
  bool operator==(const VectorSettings&) const = default;
};

struct LogstashHeartbeat {
  std::optional<std::string> interval;
  std::optional<std::string> ca_file;
  bool operator==(const LogstashHeartbeat&) const = default;
};

struct LogstashSettings {
  std::optional<std::uint32_t> render_level;
  std::optional<std::string> poll_interval;
  std::optional<LogstashHeartbeat> heartbeat;
  std::vector<std::string> projected_labels;
  bool operator==(const LogstashSettings&) const = default;
};

struct JourneySettings {
  std::optional<std::uint32_t> render_level;
  std::vector<std::string> metric_labels;
  std::optional<std::uint32_t> failed_runs_kept;
  std::optional<std::uint32_t> passed_runs_kept;
  bool operator==(const JourneySettings&) const = default;
};

struct RetentionSettings {
  std::optional<std::string> status_events;
  std::optional<std::string> agent_logs;
  std::optional<std::string> secret_deliveries;
  std::optional<std::string> artifacts_unreferenced;
  std::optional<std::string> silent_agents;
  std::optional<std::string> diagnostics;
  bool operator==(const RetentionSettings&) const = default;
};

struct AssistantSettings {
  std::optional<std::string> default_model;
  std::optional<std::string> prompt_addendum;
  bool operator==(const AssistantSettings&) const = default;
};

struct AlertingSettings {
  std::vector<std::string> labels;
  std::vector<std::string> required_tags;
  std::vector<std::string> required_any_tags;
  std::vector<std::string> forbidden_tags;
  std::vector<std::string> forbidden_alert_labels;
  bool operator==(const AlertingSettings&) const = default;
};

// In the order of the metadata names: telegraf, elastic-agent, vector, logstash, journeys,
// retention, assistant, alerting.
using SettingsSpec = std::variant<TelegrafSettings, ElasticSettings, VectorSettings, LogstashSettings,
                                  JourneySettings, RetentionSettings, AssistantSettings, AlertingSettings>;

// The metadata names that choose a settings record, in SettingsSpec order.
std::span<const std::string_view> settings_names();

// Secret and Targets records. Choice types hold one of their texts; the first is the default.

enum class Assurance : std::uint8_t { Low, High };              // "low", "high"
enum class Charset : std::uint8_t { Any, Printable };           // "any", "printable"
enum class TargetKey : std::uint8_t { Address, Name };          // "address", "name"
enum class WapiObject : std::uint8_t { Ipv4Address, RecordHost };  // "ipv4address", "record:host"

std::string_view assurance_text(Assurance a);
std::string_view charset_text(Charset c);
std::string_view target_key_text(TargetKey k);
std::string_view wapi_object_text(WapiObject o);

struct SecretSource {
  std::string connection;
  std::string path;
  std::optional<std::string> key;
  bool operator==(const SecretSource&) const = default;
};

struct SecretConstraints {
  Charset charset = Charset::Any;
  std::optional<std::uint32_t> max_length;
  bool operator==(const SecretConstraints&) const = default;
};

struct Secret {
  Assurance min_assurance = Assurance::Low;
  ql_core::LabelSelector grant;
  std::optional<SecretConstraints> constraints;
  std::optional<SecretSource> source;
  bool operator==(const Secret&) const = default;
};

struct UsableBy {
  std::vector<std::string> teams;
  bool operator==(const UsableBy&) const = default;
};

struct TargetLimits {
  std::optional<std::uint32_t> removed_percent;
  std::optional<std::uint32_t> removed_min;
  bool operator==(const TargetLimits&) const = default;
};

struct HostsSource {
  ql_core::LabelSelector selector;
  bool operator==(const HostsSource&) const = default;
};

// Where targets come from: a connection with an Infoblox WAPI query (`object` and the query
// fields), a connection that receives pushed targets, or hosts picked by a selector.
struct TargetSource {
  std::optional<std::string> connection;
  std::optional<WapiObject> object;
  std::optional<std::string> network_view;
  std::vector<std::string> networks;
  std::map<std::string, std::string> network_attrs;
  std::optional<std::string> name;
  std::optional<std::string> dns_view;
  std::optional<HostsSource> hosts;
  bool operator==(const TargetSource&) const = default;
};

struct Targets {
  UsableBy usable_by;
  TargetKey key = TargetKey::Address;
  std::map<std::string, std::string> attrs;  // attribute name -> where its value comes from
  std::uint32_t max = 1000;
  TargetLimits limits;
  TargetSource source;
  bool operator==(const Targets&) const = default;
};

// Rollout, approval and placement records.

struct AppliesTo {
  std::vector<AgentKind> agent_kinds;
  bool operator==(const AppliesTo&) const = default;
};

// Messages call it "Window".
struct StageWindow {
  std::vector<std::string> days;
  std::string from;
  std::string to;
  std::string time_zone;
  bool operator==(const StageWindow&) const = default;
};

struct Stage {
  std::string name;
  ql_core::LabelSelector selector;
  std::optional<std::string> bake_time;
  std::vector<StageWindow> windows;
  bool approval = false;
  bool operator==(const Stage&) const = default;
};

// Ratios; an integer in the document is read as the nearest float.
struct Guardrails {
  std::optional<double> min_in_sync_ratio;
  std::optional<double> max_health_regression;
  std::optional<double> max_not_reporting;
  bool operator==(const Guardrails&) const = default;
};

struct RolloutPolicy {
  AppliesTo applies_to;
  std::vector<Stage> stages;
  Guardrails guardrails;
  bool operator==(const RolloutPolicy&) const = default;
};

struct ApprovalPolicy {
  ql_core::LabelSelector any_host;
  bool require_external_ref = false;
  std::optional<std::string> external_ref_pattern;
  bool operator==(const ApprovalPolicy&) const = default;
};

struct Placement {
  ql_core::LabelSelector among;
  std::uint32_t count = 0;
  std::optional<std::string> spread;  // a label key
  std::map<std::string, std::string> label;
  std::optional<std::string> grace;
  bool operator==(const Placement&) const = default;
};

// Template and use records.

// One entry of a Layer's `uses`: a template applied with parameter values.
struct Use {
  std::string template_name;                   // `template`
  std::map<std::string, SpecValue> with;       // parameter name -> value, as written
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> alert_labels;
  std::optional<std::string> notes;
  bool operator==(const Use&) const = default;
};

// A Layer's `useDefaults`: what every use starts from.
struct UseDefaults {
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> alert_labels;
  bool operator==(const UseDefaults&) const = default;
};

enum class ParamType : std::uint8_t { String, Integer, Number, Boolean, Duration, List, Table, Secret };
std::string_view param_type_text(ParamType type);

struct Param {
  ParamType type = ParamType::String;
  bool required = false;
  std::optional<SpecValue> default_value;  // `default`, as written
  std::vector<std::string> values;
  bool alert = false;
  std::optional<std::string> description;
  bool operator==(const Param&) const = default;
};

struct Alert {
  std::optional<std::string> expr;
  std::optional<std::string> absent;
  std::string window;
  std::string for_duration;  // `for`
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::map<std::string, std::string> labels;
  bool operator==(const Alert&) const = default;
};

// The `forEach` of a template instance: repeat it over the elements of a list parameter.
struct ForEach {
  std::string param;
  std::optional<std::string> tag;
  bool operator==(const ForEach&) const = default;
};

// The reference forms that may stand inside a template instance's options.
struct ParamReference {
  std::string param;
  std::optional<std::string> format;
  bool operator==(const ParamReference&) const = default;
};
struct EachReference {
  std::optional<std::string> format;
  bool operator==(const EachReference&) const = default;
};
struct ComponentReference {
  std::string component;
  bool operator==(const ComponentReference&) const = default;
};
struct TagKeysReference {
  ql_core::SpecList values;
  bool operator==(const TagKeysReference&) const = default;
};
using OptionReference = std::variant<ParamReference, EachReference, ComponentReference, TagKeysReference>;

// The reference a value of the options is, if any.
std::optional<OptionReference> classify_option_reference(const SpecValue& value);

// Instances of a Layer or a Template: one per instance key ("inputs.cpu", ...), as written.

enum class Ensure : std::uint8_t { Present, Absent };

struct Instance {
  Ensure ensure = Ensure::Present;
  ql_core::SpecTable options;  // kept as written
  std::set<KeyPath> merge;     // key paths whose directive is "append", the only one
  std::optional<std::string> raw;
  std::optional<std::string> notes;
  bool operator==(const Instance&) const = default;
};

using Instances = std::map<std::string, Instance>;

// One entry of a Template's `instances`: never absent, never merged, maybe repeated.
struct TemplateInstance {
  Instance instance;
  std::optional<ForEach> for_each;
  bool operator==(const TemplateInstance&) const = default;
};

using TemplateInstances = std::map<std::string, TemplateInstance>;

// The body of a Layer document: instances and template uses for the hosts its selector picks.
struct LayerSpec {
  std::int64_t precedence = 0;
  AgentKind agent_kind = AgentKind::Telegraf;
  // The requirement as written, and as read.
  std::optional<std::pair<std::string, VersionReq>> agent_versions;
  std::vector<std::string> routes;
  ql_core::LabelSelector selector;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> tags_from_labels;  // tag name -> label key
  std::optional<std::string> upgrade_to;                // elastic-agent layers only
  UseDefaults use_defaults;
  std::map<std::string, Use> uses;
  Instances instances;
  bool operator==(const LayerSpec&) const = default;
};

// The body of a Route document: where an agent kind's data goes.
struct RouteSpec {
  AgentKind agent_kind = AgentKind::Telegraf;
  UsableBy usable_by;
  ql_core::SpecTable output;  // kept as written
  bool operator==(const RouteSpec&) const = default;
};

// The body of a Template document.
struct TemplateSpec {
  AgentKind agent_kind = AgentKind::Telegraf;
  UsableBy usable_by;
  std::optional<std::string> use_tag;
  std::map<std::string, Param> params;
  TemplateInstances instances;
  std::map<std::string, Alert> alerts;
  bool operator==(const TemplateSpec&) const = default;
};

struct Metadata {
  std::string name;
  std::string owner;
  std::optional<std::string> description;
  std::map<std::string, std::string> labels;
  bool operator==(const Metadata&) const = default;
};

// The kind-specific body of an object, in kind order.
using SpecBody = std::variant<LayerSpec, RouteSpec, Secret, Journey, RolloutPolicy, ApprovalPolicy, SettingsSpec,
                              Placement, TemplateSpec, Targets>;

struct SpecObject {
  SpecKind kind = SpecKind::Journey;
  Metadata metadata;
  SpecBody spec{Journey{}};
  bool operator==(const SpecObject&) const = default;

  // The body when it is a `T`, else null.
  template <typename T>
  const T* body() const {
    return std::get_if<T>(&spec);
  }
  const Journey* journey() const { return body<Journey>(); }
};

// A record reading error: the message and where in the document it arose.
struct RecordError {
  std::string message;
  ql_core::ValuePath path;
  // "path: message", or the message alone at the root.
  std::string shown() const;
};

// Header, metadata and body of a document value; the message is the "spec.schema" text.
ql_core::Result<SpecObject> parse_object(const SpecValue& root);

// The body of a document of `kind`; `name` is `metadata.name` (Settings choose by it).
ql_core::Result<SpecBody> parse_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec);

std::expected<Journey, RecordError> deserialize_journey(const SpecValue& spec);
std::expected<Secret, RecordError> deserialize_secret(const SpecValue& spec);
std::expected<Targets, RecordError> deserialize_targets(const SpecValue& spec);
std::expected<RolloutPolicy, RecordError> deserialize_rollout_policy(const SpecValue& spec);
std::expected<ApprovalPolicy, RecordError> deserialize_approval_policy(const SpecValue& spec);
std::expected<Placement, RecordError> deserialize_placement(const SpecValue& spec);
std::expected<TelegrafSettings, RecordError> deserialize_telegraf_settings(const SpecValue& spec);
std::expected<ElasticSettings, RecordError> deserialize_elastic_settings(const SpecValue& spec);
std::expected<VectorSettings, RecordError> deserialize_vector_settings(const SpecValue& spec);
std::expected<LogstashSettings, RecordError> deserialize_logstash_settings(const SpecValue& spec);
std::expected<JourneySettings, RecordError> deserialize_journey_settings(const SpecValue& spec);
std::expected<RetentionSettings, RecordError> deserialize_retention_settings(const SpecValue& spec);
std::expected<AssistantSettings, RecordError> deserialize_assistant_settings(const SpecValue& spec);
std::expected<AlertingSettings, RecordError> deserialize_alerting_settings(const SpecValue& spec);
// The settings record that `name` chooses, or "unknown Settings object ..." at the top.
std::expected<SettingsSpec, RecordError> deserialize_settings(std::string_view name, const SpecValue& spec);

SpecValue serialize_journey(const Journey& journey);
SpecValue serialize_browser(const Browser& browser);
SpecValue serialize_viewport(const Viewport& viewport);
SpecValue serialize_desktop(const Desktop& desktop);
SpecValue serialize_secret_ref(const SecretRef& ref);

SpecValue serialize_secret(const Secret& secret);
SpecValue serialize_secret_source(const SecretSource& source);
SpecValue serialize_secret_constraints(const SecretConstraints& constraints);
SpecValue serialize_targets(const Targets& targets);
SpecValue serialize_usable_by(const UsableBy& usable_by);
SpecValue serialize_target_limits(const TargetLimits& limits);
SpecValue serialize_target_source(const TargetSource& source);
SpecValue serialize_hosts_source(const HostsSource& hosts);

SpecValue serialize_rollout_policy(const RolloutPolicy& policy);
SpecValue serialize_applies_to(const AppliesTo& applies_to);
SpecValue serialize_stage(const Stage& stage);
SpecValue serialize_stage_window(const StageWindow& window);
SpecValue serialize_guardrails(const Guardrails& guardrails);
SpecValue serialize_approval_policy(const ApprovalPolicy& policy);
SpecValue serialize_placement(const Placement& placement);

std::expected<Use, RecordError> deserialize_use(const SpecValue& value);
std::expected<UseDefaults, RecordError> deserialize_use_defaults(const SpecValue& value);
std::expected<Param, RecordError> deserialize_param(const SpecValue& value);
std::expected<Alert, RecordError> deserialize_alert(const SpecValue& value);
std::expected<ForEach, RecordError> deserialize_for_each(const SpecValue& value);
SpecValue serialize_use(const Use& use);
SpecValue serialize_use_defaults(const UseDefaults& defaults);
SpecValue serialize_param(const Param& param);
SpecValue serialize_alert(const Alert& alert);
SpecValue serialize_for_each(const ForEach& for_each);

SpecValue serialize_telegraf_settings(const TelegrafSettings& settings);
SpecValue serialize_elastic_settings(const ElasticSettings& settings);
SpecValue serialize_vector_settings(const VectorSettings& settings);
SpecValue serialize_logstash_settings(const LogstashSettings& settings);
SpecValue serialize_journey_settings(const JourneySettings& settings);
SpecValue serialize_retention_settings(const RetentionSettings& settings);
SpecValue serialize_assistant_settings(const AssistantSettings& settings);
SpecValue serialize_alerting_settings(const AlertingSettings& settings);
SpecValue serialize_heartbeat(const Heartbeat& heartbeat);
SpecValue serialize_heartbeat_status(const HeartbeatStatus& status);
SpecValue serialize_vector_telemetry(const VectorTelemetry& telemetry);
SpecValue serialize_logstash_heartbeat(const LogstashHeartbeat& heartbeat);
SpecValue serialize_settings(const SettingsSpec& settings);

SpecValue write_metadata(const Metadata& metadata);

// The value's table when it is one and holds only `allowed` keys; else "expected a table", or
// "unknown field" and the first other key (quoted).
ql_core::Result<const ql_core::SpecTable*> check_table_keys(const SpecValue& value,
                                                            std::span<const std::string_view> allowed);

// The `instances` table of a Layer (null: the key is absent).
ql_core::Result<Instances> parse_instances(const SpecValue* value);
// The message for an entry whose keys failed: with a hint when a header split the instance key.
std::string instance_entry_message(std::string_view key, const SpecValue& entry, std::string_view key_message);
SpecValue instances_to_value(const Instances& instances);
// The `instances` table of a Template: entries without ensure or merge, each maybe with forEach.
ql_core::Result<TemplateInstances> parse_template_instances(const SpecValue* value);
SpecValue template_instances_to_value(const TemplateInstances& instances);

// The hand-read bodies; the message is the body reader's (document reading puts "spec: " in
// front).
ql_core::Result<LayerSpec> parse_layer_spec(const SpecValue& spec);
ql_core::Result<RouteSpec> parse_route_spec(const SpecValue& spec);
ql_core::Result<TemplateSpec> parse_template_spec(const SpecValue& spec);
SpecValue layer_to_value(const LayerSpec& layer);
SpecValue route_to_value(const RouteSpec& route);
SpecValue template_to_value(const TemplateSpec& spec);
// The first key of `tags_from_labels` that `tags` also has.
std::optional<std::string> find_shared_tag(const std::map<std::string, std::string>& tags_from_labels,
                                           const std::map<std::string, std::string>& tags);

// The table a document holding exactly this object would give (defaults settled).
SpecValue object_to_value(const SpecObject& object);
SpecValue spec_to_value(const SpecBody& body);

// A served journey's browser target (JSON object or array); the message carries no position.
ql_core::Result<Browser> read_served_browser(ql_core::json_reader::Value value);
// A served viewport (JSON object or array).
ql_core::Result<Viewport> read_served_viewport(ql_core::json_reader::Value value);
// A served journey's desktop target (JSON object or array).
ql_core::Result<Desktop> read_served_desktop(ql_core::json_reader::Value value);

}  // namespace de_dudu
