// The bodies of Layer, Route and Template documents, read key by key with messages of their
// own (not the record rules), and written back as tables.
#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "de_dudu/objects.h"
#include "de_dudu/semver.h"
#include "ql_core/text.h"
#include "record.h"

namespace de_dudu {

using ql_core::SpecTable;
namespace d = detail;

namespace {

// The keys parse_layer_spec hands to check_table_keys before it reads any of them, so a key added
// to the parser needs an entry here too. Its place in written text comes from kLayerOrder in
// canonical.cpp.
constexpr std::array<std::string_view, 11> kLayerKeys = {
    "precedence", "agentKind", "agentVersions", "routes", "selector", "tags",
    "tagsFromLabels", "upgradeTo", "useDefaults", "uses", "instances"};
constexpr std::array<std::string_view, 3> kRouteKeys = {"agentKind", "usableBy", "output"};
constexpr std::array<std::string_view, 6> kTemplateKeys = {"agentKind", "usableBy", "useTag",
                                                           "params",    "instances", "alerts"};
constexpr std::array<std::string_view, 1> kUsableByKeys = {"teams"};

// Null means the key is absent. Otherwise the pointer goes into the table itself and holds only as
// long as that table does, so the parsers copy what they keep.
const SpecValue* find(const SpecTable& t, std::string_view key) {
  auto it = t.find(std::string(key));
  return it == t.end() ? nullptr : &it->second;
}

// A record reader's failure inside a body: "prefix: path: message", or without the path when
// the reader failed at the value it was given.
template <typename T>
ql_core::Result<T> under_prefix(std::string_view prefix, std::expected<T, RecordError> read) {
  if (!read) return ql_core::fail(fmt::format("{}: {}", prefix, read.error().shown()));
  return std::move(*read);
}

// These three readers bind read_map to the record reader of one type. They fail with a
// RecordError, which the parsers turn into a message through under_prefix.
d::Read<std::map<std::string, Use>> read_uses(const SpecValue& v) { return d::read_map<Use>(v, deserialize_use); }
d::Read<std::map<std::string, Param>> read_params(const SpecValue& v) {
  return d::read_map<Param>(v, deserialize_param);
}
d::Read<std::map<std::string, Alert>> read_alerts(const SpecValue& v) {
  return d::read_map<Alert>(v, deserialize_alert);
}

// The agent kind of a hand-read body: a text naming a kind other than quenlore-agent. Not the
// record rules' enumeration reader, whose messages differ.
ql_core::Result<AgentKind> read_agent_kind(const SpecTable& spec) {
  const SpecValue* v = find(spec, "agentKind");
  // An absent agentKind and one that is not text share this message.
  if (!v || !v->is_string()) return ql_core::fail("missing agentKind");
  auto kind = ql_core::agent_kind_from_name(*v->as_string());
  if (!kind) return kind;
  if (*kind == AgentKind::QuenloreAgent)
    return ql_core::fail("agentKind quenlore-agent is configured by Journey objects");
  return kind;
}

// Without a usableBy key the result is an empty UsableBy, and the writers below leave the key out
// again when teams is empty, so both directions agree.
ql_core::Result<UsableBy> read_usable_by(const SpecTable& spec) {
  UsableBy out;
  const SpecValue* v = find(spec, "usableBy");
  if (!v) return out;
  auto table = check_table_keys(*v, kUsableByKeys);
  if (!table) return std::unexpected(std::move(table.error()));
  if (const SpecValue* teams = find(**table, "teams")) {
    auto read = under_prefix("usableBy.teams", d::read_text_list(*teams));
    if (!read) return std::unexpected(std::move(read.error()));
    out.teams = std::move(*read);
  }
  return out;
}

// Keeps the text as written beside the parsed requirement, because layer_to_value writes the text
// back and does not rebuild it from the requirement.
ql_core::Result<std::pair<std::string, VersionReq>> parse_agent_versions(const std::string& text) {
  auto req = parse_version_req(text);
  if (!req) return ql_core::fail(fmt::format("agentVersions {}: {}", ql_core::quoted(text), req.error().message()));
  return std::pair{text, std::move(*req)};
}

// A spec integer may be held unsigned or signed. Both are accepted while they fit; a float, a text
// or any other kind gives nothing, so precedence = 1.0 is refused where precedence = 1 passes.
std::optional<std::int64_t> as_i64(const SpecValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    // Compared as unsigned before the cast, since a larger value would not fit the signed type:
    // 9223372036854775807 passes and 9223372036854775808 gives nothing.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) return *i;
  return std::nullopt;
}

SpecValue text_of(AgentKind kind) { return SpecValue(std::string(ql_core::agent_kind_text(kind))); }

// Writes each record under its own name. The source map is walked in ascending key order, so the
// end of the new table is the fitting hint for each insertion.
template <typename T, typename F>
SpecValue table_of(const std::map<std::string, T>& records, F write) {
  SpecTable out;
  for (const auto& [name, record] : records) out.emplace_hint(out.end(), name, write(record));
  return SpecValue(std::move(out));
}

}  // namespace

// Gives the first shared key in the key order of tags_from_labels, or nothing. Further shared keys
// are not reported until that one is gone.
std::optional<std::string> find_shared_tag(const std::map<std::string, std::string>& tags_from_labels,
                                           const std::map<std::string, std::string>& tags) {
  for (const auto& [key, v] : tags_from_labels)
    if (tags.contains(key)) return key;
  return std::nullopt;
}

// Stops at the first failure, so the order of the steps decides which message a body with several
// mistakes gets. Some steps lean on earlier ones: upgradeTo needs the agent kind, and the shared
// tag check needs both tag maps filled.
ql_core::Result<LayerSpec> parse_layer_spec(const SpecValue& spec) {
  auto checked = check_table_keys(spec, kLayerKeys);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const SpecTable& t = **checked;
  LayerSpec out;

  const SpecValue* precedence = find(t, "precedence");
  // An absent precedence and one as_i64 refuses both end up empty here and share one message.
  auto p = precedence ? as_i64(*precedence) : std::nullopt;
  if (!p) return ql_core::fail("missing or non-integer precedence");
  out.precedence = *p;

  auto kind = read_agent_kind(t);
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.agent_kind = *kind;

  if (const SpecValue* v = find(t, "agentVersions")) {
    if (!v->is_string()) return ql_core::fail("agentVersions must be a string");
    auto versions = parse_agent_versions(*v->as_string());
    if (!versions) return std::unexpected(std::move(versions.error()));
    out.agent_versions = std::move(*versions);
  }

  // A missing selector is an error and is not taken as an empty one; a layer for every host has to
  // say so with an empty table.
  const SpecValue* selector = find(t, "selector");
  if (!selector) return ql_core::fail("missing selector (use selector = {} for every host)");
  auto sel = ql_core::parse_label_selector(*selector);
  if (!sel) return ql_core::fail("selector: " + sel.error().message());
  out.selector = std::move(*sel);

  if (const SpecValue* v = find(t, "tags")) {
    const SpecTable* tags = v->as_table();
    if (!tags) return ql_core::fail("tags must be a table");
    // Read by hand so that the message names the key: env = 5 under tags fails with "tags.env must
    // be a string".
    for (const auto& [key, value] : *tags) {
      if (!value.is_string()) return ql_core::fail(fmt::format("tags.{} must be a string", key));
      out.tags.emplace_hint(out.tags.end(), key, *value.as_string());
    }
  }

  if (const SpecValue* v = find(t, "tagsFromLabels")) {
    auto read = d::read_text_map(*v);
    if (!read)
      return ql_core::fail(fmt::format("tagsFromLabels: {} (a table of tag name = label key)", read.error().shown()));
    out.tags_from_labels = std::move(*read);
  }
  // A tag may have one source only. With env = "prod" in tags and env = "environment" in
  // tagsFromLabels, the layer fails and the message names env.
  if (auto shared = find_shared_tag(out.tags_from_labels, out.tags))
    return ql_core::fail(fmt::format("tag {} is both in tags and tagsFromLabels", *shared));

  if (const SpecValue* v = find(t, "upgradeTo")) {
    if (!v->is_string()) return ql_core::fail("upgradeTo must be a string");
    // Relies on out.agent_kind having been set above; moved before that step, this test would look
    // at the default kind.
    if (out.agent_kind != AgentKind::ElasticAgent) return ql_core::fail("upgradeTo is for elastic-agent layers");
    // The parsed version serves as a check and is dropped; the layer keeps the text.
    if (!parse_version(*v->as_string()))
      return ql_core::fail(fmt::format("upgradeTo {} is not a version like 9.5.6", ql_core::quoted(*v->as_string())));
    out.upgrade_to = *v->as_string();
  }

  if (const SpecValue* v = find(t, "useDefaults")) {
    auto read = under_prefix("useDefaults", deserialize_use_defaults(*v));
    if (!read) return std::unexpected(std::move(read.error()));
    out.use_defaults = std::move(*read);
  }
  if (const SpecValue* v = find(t, "uses")) {
    auto read = under_prefix("uses", read_uses(*v));
    if (!read) return std::unexpected(std::move(read.error()));
    out.uses = std::move(*read);
  }
  if (const SpecValue* v = find(t, "routes")) {
    auto read = under_prefix("routes", d::read_text_list(*v));
    if (!read) return std::unexpected(std::move(read.error()));
    out.routes = std::move(*read);
  }

  // Called even when the key is absent, with a null pointer, so parse_instances itself decides
  // what a body without instances gives.
  auto instances = parse_instances(find(t, "instances"));
  if (!instances) return std::unexpected(std::move(instances.error()));
  out.instances = std::move(*instances);
  return out;
}

// Requires agentKind and output, while usableBy may be left out.
ql_core::Result<RouteSpec> parse_route_spec(const SpecValue& spec) {
  auto checked = check_table_keys(spec, kRouteKeys);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const SpecTable& t = **checked;
  RouteSpec out;
  auto kind = read_agent_kind(t);
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.agent_kind = *kind;
  auto usable_by = read_usable_by(t);
  if (!usable_by) return std::unexpected(std::move(usable_by.error()));
  out.usable_by = std::move(*usable_by);
  const SpecValue* output = find(t, "output");
  // The table must be present but may be empty. Its contents are copied below without being looked
  // at.
  if (!output || !output->is_table()) return ql_core::fail("route needs an [spec.output] table");
  out.output = *output->as_table();
  return out;
}

// Only agentKind is demanded here by name; useTag, params, alerts and usableBy keep their defaults
// when absent. As in the other parsers, the first failure ends the reading, so a bad alert is
// reported before a bad usableBy.
ql_core::Result<TemplateSpec> parse_template_spec(const SpecValue& spec) {
  auto checked = check_table_keys(spec, kTemplateKeys);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const SpecTable& t = **checked;
  TemplateSpec out;
  auto kind = read_agent_kind(t);
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.agent_kind = *kind;
  if (const SpecValue* v = find(t, "useTag")) {
    if (!v->is_string()) return ql_core::fail("useTag must be a string");
    out.use_tag = *v->as_string();
  }
  if (const SpecValue* v = find(t, "params")) {
    auto read = under_prefix("params", read_params(*v));
    if (!read) return std::unexpected(std::move(read.error()));
    out.params = std::move(*read);
  }
  if (const SpecValue* v = find(t, "alerts")) {
    auto read = under_prefix("alerts", read_alerts(*v));
    if (!read) return std::unexpected(std::move(read.error()));
    out.alerts = std::move(*read);
  }
  auto usable_by = read_usable_by(t);
  if (!usable_by) return std::unexpected(std::move(usable_by.error()));
  out.usable_by = std::move(*usable_by);
  // Template instances have a reader of their own, apart from the parse_instances that layers use,
  // and it too is given null when the key is absent.
  auto instances = parse_template_instances(find(t, "instances"));
  if (!instances) return std::unexpected(std::move(instances.error()));
  out.instances = std::move(*instances);
  return out;
}

// The reverse of parse_layer_spec. Precedence, agentKind and selector are written in every case
// because the parser refuses a body without them; optional and empty parts are left out. The order
// of these steps does not set the order in the text, which write_canonical takes from its own key
// lists.
SpecValue layer_to_value(const LayerSpec& layer) {
  SpecTable t;
  t.emplace("precedence", SpecValue::integer(layer.precedence));
  t.emplace("agentKind", text_of(layer.agent_kind));
  // The first of the pair is the text as it was given, so the requirement keeps its spelling.
  if (layer.agent_versions) t.emplace("agentVersions", SpecValue(layer.agent_versions->first));
  if (!layer.routes.empty()) t.emplace("routes", d::spec_value(layer.routes));
  t.emplace("selector", ql_core::selector_to_value(layer.selector));
  if (!layer.tags.empty()) t.emplace("tags", d::spec_value(layer.tags));
  if (!layer.tags_from_labels.empty()) t.emplace("tagsFromLabels", d::spec_value(layer.tags_from_labels));
  if (layer.upgrade_to) t.emplace("upgradeTo", SpecValue(*layer.upgrade_to));
  // One non-empty map is enough to write the defaults; with both empty the key is dropped.
  if (!layer.use_defaults.tags.empty() || !layer.use_defaults.alert_labels.empty())
    t.emplace("useDefaults", serialize_use_defaults(layer.use_defaults));
  if (!layer.uses.empty()) t.emplace("uses", table_of(layer.uses, serialize_use));
  if (!layer.instances.empty()) t.emplace("instances", instances_to_value(layer.instances));
  return SpecValue(std::move(t));
}

// Output is written even when empty, since parse_route_spec fails without that table.
SpecValue route_to_value(const RouteSpec& route) {
  SpecTable t;
  t.emplace("agentKind", text_of(route.agent_kind));
  if (!route.usable_by.teams.empty()) t.emplace("usableBy", serialize_usable_by(route.usable_by));
  t.emplace("output", SpecValue(route.output));
  return SpecValue(std::move(t));
}

// Everything but agentKind is left out when unset or empty, which parse_template_spec reads back
// as the same defaults for useTag, params, alerts and usableBy.
SpecValue template_to_value(const TemplateSpec& spec) {
  SpecTable t;
  t.emplace("agentKind", text_of(spec.agent_kind));
  if (!spec.usable_by.teams.empty()) t.emplace("usableBy", serialize_usable_by(spec.usable_by));
  if (spec.use_tag) t.emplace("useTag", SpecValue(*spec.use_tag));
  if (!spec.params.empty()) t.emplace("params", table_of(spec.params, serialize_param));
  if (!spec.instances.empty()) t.emplace("instances", template_instances_to_value(spec.instances));
  if (!spec.alerts.empty()) t.emplace("alerts", table_of(spec.alerts, serialize_alert));
  return SpecValue(std::move(t));
}

}  // namespace de_dudu
