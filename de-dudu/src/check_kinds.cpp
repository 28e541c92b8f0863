// Rules of the kinds other than Journey: Targets sources, rollout policies, settings and
// placements.
#include <algorithm>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "check_internal.h"
#include "de_dudu/template.h"
#include "ql_core/duration.h"
#include "ql_core/label_selector.h"
#include "ql_core/text.h"
#include "text_util.h"

namespace de_dudu {

using detail::Findings;

namespace {

// Plain comparisons keep the test to ASCII whatever the locale, and a negative char is harmless,
// which std::isdigit does not promise.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// At most `max` bytes (and at least `min`), no control character.
bool is_plain_text(std::string_view text, std::size_t min, std::size_t max) {
  // The limits are in bytes, so a text with multi-byte characters reaches them sooner. Text that
  // does not decode as UTF-8 is refused along with control characters.
  if (text.size() < min || text.size() > max) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = detail::decode_utf8(text, pos);
    if (c == detail::kInvalid || detail::is_control(c)) return false;
  }
  return true;
}

bool is_view(std::string_view text) { return is_plain_text(text, 1, 256); }
// Unlike a view name, an attribute value may be empty.
bool is_extattr_value(std::string_view text) { return is_plain_text(text, 0, 256); }

// [a-z][a-z0-9_]*, 1 to 63 bytes.
bool is_column_name(std::string_view text) {
  if (text.empty() || text.size() > 63 || !is_lower(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '_'; });
}

// The three reserved words fit the column form, so they have to be excluded by name.
bool is_attribute_name(std::string_view text) {
  return is_column_name(text) && text != "key" && text != "address" && text != "name";
}

// Four decimal fields of 0 to 255 without leading zeros, "/", and a prefix of 0 to 32 that may
// carry a "+" and any number of leading zeros. The prefix's digits are judged as a text, so
// no length of them overflows anything.
bool is_ipv4_cidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view address = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  if (address.size() > 15) return false;
  std::size_t fields = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = address.find('.', start);
    std::string_view f = address.substr(start, dot == std::string_view::npos ? address.npos : dot - start);
    // At most three digits bounds the value below at 999, so the int cannot overflow. An empty
    // field catches "10..0.1" and a trailing dot.
    if (f.empty() || f.size() > 3 || !std::all_of(f.begin(), f.end(), is_digit)) return false;
    // A lone "0" is fine, "01" is not.
    if (f.size() > 1 && f.front() == '0') return false;
    int value = 0;
    // For the field "256" the value runs 2, 25, 256 and the range test refuses it; "255" passes.
    for (char c : f) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The loop accepts however many fields it meets, so the count is settled here: "10.0.0/8" has
  // three and fails.
  if (fields != 4) return false;
  // Only one sign is removed, and the digit test comes after it, so "/+" fails as empty and "/++8"
  // on its second sign.
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  if (prefix.empty() || !std::all_of(prefix.begin(), prefix.end(), is_digit)) return false;
  while (prefix.size() > 1 && prefix.front() == '0') prefix.remove_prefix(1);
  // With the zeros gone, three or more digits must exceed 32. "+0024" has become "24" and passes,
  // "000" has become "0" and passes, and "100" stops here before any arithmetic.
  if (prefix.size() > 2) return false;
  int bits = 0;
  for (char c : prefix) bits = bits * 10 + (c - '0');
  return bits <= 32;
}

// Which of the source's three main fields are set: connection and object for Query, connection
// alone for Push, hosts alone for Hosts. The other combinations are Faulty, such as an object
// without a connection.
enum class Shape { Query, Push, Hosts, Faulty };

// Looks only at presence, not at whether the values are valid. Query is the one result that
// guarantees s.object is set, and the code that dereferences it depends on that.
Shape shape_of(const TargetSource& s) {
  const bool connection = s.connection.has_value(), object = s.object.has_value(), hosts = s.hosts.has_value();
  if (connection && object && !hosts) return Shape::Query;
  if (connection && !object && !hosts) return Shape::Push;
  if (!connection && !object && hosts) return Shape::Hosts;
  return Shape::Faulty;
}

// "extattrs.Site" with the prefix "extattrs." leaves "Site" to be judged. The bare prefix leaves
// an empty name, which is_extattr_name refuses.
bool has_extattr_form(std::string_view value, std::string_view prefix) {
  return value.starts_with(prefix) && is_extattr_name(value.substr(prefix.size()));
}

// Where an attribute's value may come from, for a source of this shape: nothing when the
// value passes, else the reason it does not.
std::optional<std::string_view> attribute_value_fault(const TargetSource& s, Shape shape, std::string_view value) {
  switch (shape) {
    case Shape::Query:
      // The dereference holds because shape_of returns Query only when object is set.
      if (*s.object == WapiObject::RecordHost) {
        if (has_extattr_form(value, "extattrs.")) return std::nullopt;
        return "is not extattrs.<attribute>";
      }
      // For an address query the value may come from the address or from its network.
      // "network.extattrs.Site" does not begin with "extattrs.", so each prefix needs its own
      // test.
      if (has_extattr_form(value, "extattrs.") || has_extattr_form(value, "network.extattrs.")) return std::nullopt;
      return "is not extattrs.<attribute> or network.extattrs.<attribute>";
    case Shape::Push:
      if (is_column_name(value)) return std::nullopt;
      return "is not a column name ([a-z][a-z0-9_]*)";
    case Shape::Hosts:
      // 7 is the length of "labels.", so for "labels.site" the label key checked is "site".
      if (value.starts_with("labels.") && ql_core::check_label_key(value.substr(7))) return std::nullopt;
      return "is not labels.<label key>";
    // The caller has already reported a faulty source, and without a shape there is no form to
    // hold the value to, so the attributes add no findings about their values.
    case Shape::Faulty:
      break;
  }
  return std::nullopt;
}

// Call only for a source of shape Query: s.object is dereferenced at once. Each kind of object
// refuses the fields that belong to the other, so a field set by mistake is reported and not
// ignored.
void query_rules(Findings& f, const TargetSource& s) {
  auto add = [&](std::string message, std::string key_path) { f.add("targets.query", std::move(message), std::move(key_path)); };
  if (*s.object == WapiObject::Ipv4Address) {
    if (s.name || s.dns_view) add("name and dnsView are for record:host", "spec.source");
    // Equal emptiness means both are given or neither is; exactly one has to be used.
    if (s.networks.empty() == s.network_attrs.empty()) add("ipv4address takes networks or networkAttrs", "spec.source");
    for (const auto& network : s.networks)
      if (!is_ipv4_cidr(network))
        add(ql_core::quoted(network) + " is not an IPv4 network in CIDR notation", "spec.source.networks");
    for (const auto& [key, value] : s.network_attrs)
      if (!is_extattr_name(key) || !is_extattr_value(value))
        add("invalid extensible attribute " + ql_core::quoted(key), "spec.source.networkAttrs");
  } else {
    if (s.network_view || !s.networks.empty() || !s.network_attrs.empty())
      add("networkView, networks and networkAttrs are for ipv4address", "spec.source");
    // The name is required here, and it must also compile as a glob; the pattern itself is
    // dropped, since only its error matters.
    if (!s.name) {
      add("record:host takes a name pattern", "spec.source");
    } else if (auto pattern = ql_core::glob_to_pattern(*s.name); !pattern) {
      add("name " + ql_core::quoted(*s.name) + ": " + pattern.error().message(), "spec.source.name");
    }
  }
  // Walks pointers to the optionals, so the first star tests whether a view is set and the second
  // reads it. This runs for both kinds of object, so a misplaced view that is also malformed gets
  // two findings.
  for (const auto* view : {&s.network_view, &s.dns_view})
    if (*view && !is_view(**view)) add("invalid view " + ql_core::quoted(**view), "spec.source");
}

}  // namespace

// "up", "_x" and "_" pass; "1a" fails on its first character and "__name__" on the double
// underscore.
bool is_label_name(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text.front())) return false;
  if (!std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || is_digit(c); })) return false;
  return text.size() == 1 || !text.starts_with("__");
}

// The name is 1 to 128 bytes, and the four listed characters are refused wherever they stand in
// it.
bool is_extattr_name(std::string_view text) {
  return is_plain_text(text, 1, 128) && text.find_first_of("=~,&") == std::string_view::npos;
}

// Takes the parse result itself, so text that did not parse counts as invalid without a test by
// the caller. Both ends are included: 15 and 300 seconds pass, 15.5 seconds fails on its
// nanoseconds.
bool is_valid_telemetry_interval(const ql_core::Result<ql_core::Duration>& interval) {
  return interval && interval->nanos == 0 && interval->secs >= 15 && interval->secs <= 300;
}

// The shape is worked out once and decides which rules run. Findings are appended to out, which
// may already hold some from the general checks.
void check_targets_source(std::string_view path, const Targets& targets, std::vector<Diagnostic>& out) {
  Findings f{path, out};
  const TargetSource& s = targets.source;
  const Shape shape = shape_of(s);
  if (shape == Shape::Faulty)
    f.add("targets.source", "source names a connection (with an Infoblox query or for pushes) or hosts, not both",
          "spec.source");
  const bool query_fields =
      s.network_view || !s.networks.empty() || !s.network_attrs.empty() || s.name || s.dns_view;
  // A Query source is left to query_rules, which knows which fields its object takes, and a Faulty
  // one already has its finding.
  if ((shape == Shape::Push || shape == Shape::Hosts) && query_fields)
    f.add("targets.source", "query fields (networkView, networks, networkAttrs, name, dnsView) need an object",
          "spec.source");
  if (s.connection && !is_team_slug(*s.connection))
    f.add("spec.invalid_name", "invalid connection name " + ql_core::quoted(*s.connection), "spec.source.connection");
  // The guard is needed, not just a saving: query_rules reads s.object without testing it.
  if (shape == Shape::Query) query_rules(f, s);
  if (targets.max < 1 || targets.max > 20000) f.add("targets.max", "max is 1 to 20000", "spec.max");
  if (targets.limits.removed_percent && *targets.limits.removed_percent > 100)
    f.add("targets.limits", "removedPercent is at most 100", "spec.limits");
  // Name and value are judged apart, so one attribute can give two findings with the same key
  // path.
  for (const auto& [name, value] : targets.attrs) {
    if (!is_attribute_name(name))
      f.add("targets.attr",
            "attribute " + ql_core::quoted(name) + " must match [a-z][a-z0-9_]* and not be key, address or name",
            "spec.attrs." + name);
    if (auto reason = attribute_value_fault(s, shape, value))
      f.add("targets.attr", fmt::format("attribute {}: {} {}", name, ql_core::quoted(value), *reason),
            "spec.attrs." + name);
  }
}

namespace detail {

void layer_rules(Findings& f, const LayerSpec& layer) {
  for (const auto& [key, instance] : layer.instances) {
    // Instance keys contain dots themselves, as in "settings." and "inputs.", so the key is quoted
    // to keep it one step of the path.
    const std::string at = "spec.instances." + ql_core::quoted(key);
    if (auto ok = check_instance_key(layer.agent_kind, key); !ok) f.add("spec.instance_key", ok.error().message(), at);
    if (instance.raw && key.starts_with("settings."))
      f.add("spec.raw_settings", "settings instances cannot be raw", at);
    // An instance marked absent is exempt. A missing type passes here too; only one that is
    // present and not a string is reported.
    if (layer.agent_kind == AgentKind::ElasticAgent && key.starts_with("inputs.") &&
        instance.ensure != Ensure::Absent) {
      auto type = instance.options.find("type");
      if (type != instance.options.end() && !type->second.is_string())
        f.add("elastic.input_type", "options.type must be a string", at);
    }
  }
  // Receives the list itself instead of the Findings wrapper, so whatever it appends joins the
  // findings above.
  check_uses(f.path, layer, f.out);
  if (layer.tags.contains("")) f.add("spec.invalid_tag", "empty tag key", "spec.tags");
}

namespace {

// The output section of a route's agent kind; elastic-agent routes have a rule of their own.
std::string_view output_section(AgentKind kind) {
  // There is no default case, so a compiler that warns about unhandled enum values will point here
  // when a kind is added.
  switch (kind) {
    case AgentKind::Telegraf: return "outputs";
    case AgentKind::Vector: return "sinks";
    case AgentKind::Logstash: return "output";
    case AgentKind::ElasticAgent:
    case AgentKind::QuenloreAgent: break;
  }
  return {};
}

// A missing plugin arrives as null and one that is not a string yields null from as_string; both
// fail the first test. The size test comes before the index: for "outputs.file" with section
// "outputs", position 7 holds the dot and "file" is checked, while "outputs." is 8 bytes long and
// fails for having no name.
bool is_plugin_of(const SpecValue* plugin, std::string_view section) {
  const std::string* text = plugin ? plugin->as_string() : nullptr;
  if (!text || !text->starts_with(section) || text->size() <= section.size() + 1 || (*text)[section.size()] != '.')
    return false;
  const std::string_view name = std::string_view(*text).substr(section.size() + 1);
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '_'; });
}

}  // namespace

void route_rules(Findings& f, const RouteSpec& route) {
  const ql_core::SpecTable& output = route.output;
  if (route.agent_kind == AgentKind::ElasticAgent) {
    auto type = output.find("type");
    if (type == output.end() || !type->second.is_string())
      f.add("spec.invalid_route", "an elastic-agent route's output needs a type", "spec.output");
    // Returns early because the plugin and options form below does not apply to elastic-agent
    // routes.
    return;
  }
  const std::string_view section = output_section(route.agent_kind);
  // Only unknown keys are refused here. Options may be left out, and an empty table passes this
  // test but then fails for want of a plugin.
  const bool only_known = std::all_of(output.begin(), output.end(),
                                      [](const auto& entry) { return entry.first == "plugin" || entry.first == "options"; });
  auto plugin = output.find("plugin");
  if (!only_known || !is_plugin_of(plugin == output.end() ? nullptr : &plugin->second, section))
    f.add("spec.invalid_route",
          fmt::format("a {} route's output is {{ plugin = \"{}.<plugin>\", options = {{ \u2026 }} }}",
                      ql_core::agent_kind_text(route.agent_kind), section),
          "spec.output");
}

void rollout_rules(Findings& f, const RolloutPolicy& policy) {
  if (policy.stages.empty()) f.add("rollout.no_stages", "a RolloutPolicy needs at least one stage", "spec.stages");
  // These findings carry no key path, so two stages with the same bad bakeTime give two identical
  // ones.
  for (const auto& stage : policy.stages)
    if (stage.bake_time && !ql_core::parse_duration(*stage.bake_time))
      f.add("spec.invalid_duration", "invalid bakeTime " + ql_core::quoted(*stage.bake_time), std::nullopt);
  const Guardrails& g = policy.guardrails;
  // The range is written as a negated conjunction so that NaN, for which both comparisons are
  // false, is reported too. A guardrail that is not set is skipped.
  for (const auto* ratio : {&g.min_in_sync_ratio, &g.max_health_regression, &g.max_not_reporting})
    if (*ratio && !(**ratio >= 0.0 && **ratio <= 1.0))
      f.add("rollout.guardrail_range", "guardrails are ratios between 0 and 1", "spec.guardrails");
}

namespace {

using DurationField = std::pair<std::string_view, const std::optional<std::string>*>;

// The duration fields a settings record holds, in the order they are checked.
std::vector<DurationField> duration_fields(const SettingsSpec& settings) {
  // The entries point into settings, so the list must not outlive it. A duration that is not set
  // is still listed and the caller skips it, but a missing heartbeat adds no entry, as there is
  // nothing to point at.
  std::vector<DurationField> out;
  auto heartbeat_interval = [&](const auto& heartbeat) {
    if (heartbeat) out.emplace_back("heartbeat.interval", &heartbeat->interval);
  };
  // A settings type that matches no branch adds nothing. One that gains a duration needs a line
  // here, or its text goes unparsed by the check in settings_rules.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TelegrafSettings>) {
          out.emplace_back("watchInterval", &s.watch_interval);
          heartbeat_interval(s.heartbeat);
        } else if constexpr (std::is_same_v<S, ElasticSettings>) {
          out.emplace_back("pollTimeout", &s.poll_timeout);
        } else if constexpr (std::is_same_v<S, VectorSettings> || std::is_same_v<S, LogstashSettings>) {
          out.emplace_back("pollInterval", &s.poll_interval);
          heartbeat_interval(s.heartbeat);
        } else if constexpr (std::is_same_v<S, RetentionSettings>) {
          // The names are the keys as written in the spec, since settings_rules puts them after
          // "spec." to form the key path.
          out.emplace_back("statusEvents", &s.status_events);
          out.emplace_back("agentLogs", &s.agent_logs);
          out.emplace_back("secretDeliveries", &s.secret_deliveries);
          out.emplace_back("artifactsUnreferenced", &s.artifacts_unreferenced);
          out.emplace_back("silentAgents", &s.silent_agents);
          out.emplace_back("diagnostics", &s.diagnostics);
        }
      },
      settings);
  return out;
}

void alerting_rules(Findings& f, const AlertingSettings& a) {
  // Holds views of the strings in a.labels, which outlive it. For "a", "b", "a" the third insert
  // reports false and all_of stops, so repeats give one finding however many there are.
  std::set<std::string_view> seen;
  if (!std::all_of(a.labels.begin(), a.labels.end(), [&](const std::string& l) { return seen.insert(l).second; }))
    f.add("settings.alerting", "labels must be distinct", "spec.labels");
  // Only labels must be distinct, but all five lists hold label names. The key path is just
  // "spec", so the quoted text is what leads a reader to the entry.
  for (const auto* list : {&a.labels, &a.required_tags, &a.required_any_tags, &a.forbidden_tags, &a.forbidden_alert_labels})
    for (const auto& text : *list)
      if (!is_label_name(text)) f.add("settings.alerting", ql_core::quoted(text) + " is not a label name", "spec");
}

}  // namespace

void settings_rules(Findings& f, const SettingsSpec& settings) {
  // This interval is not among duration_fields, so text that does not parse gets this one finding
  // and not a second as an invalid duration.
  if (const auto* vector = std::get_if<VectorSettings>(&settings))
    if (vector->telemetry && vector->telemetry->interval &&
        !is_valid_telemetry_interval(ql_core::parse_duration(*vector->telemetry->interval)))
      f.add("vector.telemetry_interval", "telemetry.interval must be whole seconds from 15s to 5m",
            "spec.telemetry.interval");

  for (const auto& [name, text] : duration_fields(settings))
    if (*text && !ql_core::parse_duration(**text))
      f.add("spec.invalid_duration", "invalid duration " + ql_core::quoted(**text), fmt::format("spec.{}", name));

  // Text that does not parse was reported by the loop above, so only a parsed value is compared.
  // 86400 seconds is one day, and exactly one day passes.
  if (const auto* retention = std::get_if<RetentionSettings>(&settings); retention && retention->silent_agents) {
    auto silent = ql_core::parse_duration(*retention->silent_agents);
    if (silent && silent->secs < 86400)
      f.add("settings.silent_agents", "silentAgents " + ql_core::quoted(*retention->silent_agents) + " is shorter than 1d",
            "spec.silentAgents");
  }
  if (const auto* elastic = std::get_if<ElasticSettings>(&settings);
      elastic && elastic->upgrade_source_uri && !elastic->upgrade_source_uri->starts_with("https://"))
    f.add("settings.upgrade_source",
          "upgradeSourceUri " + ql_core::quoted(*elastic->upgrade_source_uri) + " is not an https:// URL",
          "spec.upgradeSourceUri");
  if (const auto* alerting = std::get_if<AlertingSettings>(&settings)) alerting_rules(f, *alerting);

  std::visit(
      [&](const auto& s) {
        // Compiles to nothing for settings types without a render_level member. Renaming that
        // member in a type would therefore drop the check without a compile error.
        if constexpr (requires { s.render_level; })
          if (s.render_level == 0u) f.add("settings.render_level", "renderLevel starts at 1", "spec.renderLevel");
      },
      settings);
}

void placement_rules(Findings& f, const Placement& placement) {
  // An empty table and one with several keys are both refused; in the second case each pair is
  // still checked below.
  if (placement.label.size() != 1) f.add("placement.label", "label sets exactly one key", "spec.label");
  for (const auto& [key, value] : placement.label)
    if (!ql_core::check_label_key(key) || !check_label_value(value))
      f.add("placement.label", "invalid label " + ql_core::quoted(key), "spec.label");
  // Grace and spread are optional, and leaving either out is no finding. Only the form of grace is
  // checked, with no bounds on its length.
  if (placement.grace && !ql_core::parse_duration(*placement.grace))
    f.add("spec.invalid_duration", "invalid grace " + ql_core::quoted(*placement.grace), "spec.grace");
  if (placement.spread && !ql_core::check_label_key(*placement.spread))
    f.add("placement.spread", "invalid spread key " + ql_core::quoted(*placement.spread), "spec.spread");
}

}  // namespace detail
}  // namespace de_dudu
