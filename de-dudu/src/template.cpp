// Template rules, use and tag rules, and target references.
#include "de_dudu/template.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "check_internal.h"
#include "de_dudu/promql.h"
#include "de_dudu/rules.h"
#include "ql_core/duration.h"
#include "ql_core/label_selector.h"
#include "ql_core/text.h"
#include "record.h"

namespace de_dudu {

using detail::Findings;
using ql_core::quoted;
using ql_core::SpecTable;

namespace {

// The ranges are spelled out in ASCII, so the name rules do not shift with the process locale as
// std::isalpha would, and bytes of a UTF-8 sequence never count as letters.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// The match is exact and case-sensitive. It guards useTag, forEach tags, and the tags and alert
// labels of uses, so a name added here is refused in all of these places.
bool is_reserved_tag(std::string_view name) {
  return name == "host" || name == "template" || name == "template_version";
}

// [A-Za-z][A-Za-z0-9_]*, 1 to 63 bytes.
bool is_param_name(std::string_view name) {
  // The empty test has to come first, since front() of an empty view is undefined.
  if (name.empty() || name.size() > 63 || !is_ascii_letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; });
}

// [A-Z][A-Za-z0-9_]*, 1 to 128 bytes.
bool is_alert_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !(name.front() >= 'A' && name.front() <= 'Z')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; });
}

// [a-z0-9][a-z0-9_-]*, at most 63 bytes, ending in a small letter or digit.
bool is_use_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  // Both ends are tested, so "web-" and "_web" are refused while "a", being its own first and last
  // byte, passes.
  if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_or_digit(c) || c == '_' || c == '-'; });
}

// Cuts at each dot and keeps empty parts: "a..b" gives "a", "" and "b", and an empty key gives one
// empty part, so front() of the result can be used without a test. The parts are views into `key`,
// which must outlive them.
std::vector<std::string_view> split_dots(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A parameter without a values list accepts any text. Otherwise a text outside the list fills
// `error`, which is left alone on success; with values a and b, the text c gives a message ending
// in "is not one of a, b".
bool values_rule(const Param& param, const std::string& text, std::string& error) {
  if (param.values.empty() || std::find(param.values.begin(), param.values.end(), text) != param.values.end())
    return true;
  std::string list;
  for (std::size_t i = 0; i < param.values.size(); ++i) {
    if (i > 0) list += ", ";
    list += param.values[i];
  }
  error = fmt::format("{} is not one of {}", quoted(text), list);
  return false;
}

// What a template's checks need to know while walking one instance's options.
struct OptionContext {
  const TemplateSpec& spec;
  std::string_view key;
  const TemplateInstance& instance;
  bool telegraf;
  // Shared by the whole recursive walk; instance_rules turns each entry into a template.reference
  // finding afterwards.
  std::vector<std::string>& messages;
};

// Walks lists and tables until classify_option_reference recognises a value, then judges that
// reference and goes no deeper. A table that merely resembles a reference, such as { param = "p",
// x = 1 }, is plain data and is walked like any other.
void check_option_references(const SpecValue& value, OptionContext& c) {
  auto reference = classify_option_reference(value);
  if (!reference) {
    if (const auto* list = value.as_list())
      for (const auto& element : *list) check_option_references(element, c);
    else if (const auto* table = value.as_table())
      for (const auto& [k, v] : *table) check_option_references(v, c);
    return;
  }
  const bool components = c.spec.agent_kind == AgentKind::Vector || c.spec.agent_kind == AgentKind::Logstash;
  std::visit(detail::Overloaded{
                 [&](const ParamReference& r) {
                   if (!c.spec.params.contains(r.param))
                     c.messages.push_back(fmt::format("{}: no parameter {}", c.key, quoted(r.param)));
                 },
                 [&](const EachReference&) {
                   // An each reference depends on the instance it stands in, not on the template:
                   // the same option is accepted under an instance with forEach and refused under
                   // one without.
                   if (!c.instance.for_each) c.messages.push_back(fmt::format("{}: {{ each = true }} needs forEach", c.key));
                 },
                 [&](const ComponentReference& r) {
                   if (!components) {
                     c.messages.push_back(
                         fmt::format("{}: component references are for vector and logstash templates", c.key));
                     // Leaving here gives a wrong agent kind one message, not a second one about
                     // the component being unknown.
                     return;
                   }
                   // The text is looked up as a whole instance key, not as the name part alone,
                   // and an instance that has forEach is refused just like a missing one.
                   auto it = c.spec.instances.find(r.component);
                   if (it == c.spec.instances.end() || it->second.for_each)
                     c.messages.push_back(fmt::format("{}: component {} is no instance of the template without forEach",
                                                      c.key, quoted(r.component)));
                 },
                 [&](const TagKeysReference&) {
                   if (!c.telegraf) c.messages.push_back(fmt::format("{}: tagKeys is for telegraf templates", c.key));
                 },
             },
             *reference);
}

// Judges each parameter by itself except for marker field names, which must differ across the
// whole template. Findings do not end the loop, so one parameter can collect several.
void param_rules(Findings& f, const TemplateSpec& spec, bool telegraf) {
  // Seeding the set with "applied" makes a parameter whose marker field would have that name fail
  // the insert below, just as a repeated field does.
  std::set<std::string> markers{"applied"};
  for (const auto& [name, param] : spec.params) {
    const std::string at = "spec.params." + name;
    if (!is_param_name(name))
      f.add("template.param_name", fmt::format("parameter name {} must match [A-Za-z][A-Za-z0-9_]*", quoted(name)), at);
    // The default goes through check_param_default, so it must fit the type and, for strings and
    // durations, also be in the values list.
    if (param.default_value)
      if (auto error = check_param_default(param, *param.default_value))
        f.add("template.param_default", fmt::format("default of {}: {}", name, *error), at);
    if (param.required && param.default_value)
      f.add("template.param_default", fmt::format("parameter {} is required and has a default", name), at);
    if (!param.values.empty() && param.type != ParamType::String)
      f.add("template.param_values", fmt::format("values are for string parameters ({})", name), at);
    // What follows concerns alert parameters only; others may share a marker field name without
    // harm, as they are never put in the set.
    if (!param.alert) continue;
    if (param.type != ParamType::Integer && param.type != ParamType::Number)
      f.add("template.alert_param", fmt::format("alert parameter {} must be an integer or number", name), at);
    if (!telegraf) f.add("template.alerts_telegraf", "alert parameters are for telegraf templates", at);
    if (!markers.insert(marker_field_name(name)).second)
      f.add("template.alert_param", fmt::format("alert parameter {} repeats or reserves a marker field", name), at);
  }
}

// Checks the keys one by one, then forEach, then the references inside the options, and last a
// rule that spans all instances. An empty template gets a single finding.
void instance_rules(Findings& f, const TemplateSpec& spec, bool telegraf) {
  if (spec.instances.empty()) {
    f.add("template.no_instances", "a template needs at least one instance", "spec.instances");
    return;
  }
  const bool named = spec.agent_kind == AgentKind::Vector || spec.agent_kind == AgentKind::Logstash;
  // Holds the distinct pairs of forEach parameter and tag. Ten instances with ("hosts", "node")
  // leave one entry; adding one with ("hosts", "site") makes two, which the test after the loop
  // reports once.
  std::set<std::pair<std::string, std::string>> tagged;
  for (const auto& [key, instance] : spec.instances) {
    const std::string at = "spec.instances." + quoted(key);
    if (auto ok = check_instance_key(spec.agent_kind, key); !ok) {
      f.add("spec.instance_key", ok.error().message(), at);
      // The rules below split the key and rely on its form, so an invalid key ends the checks of
      // this instance, its forEach and options included.
      continue;
    }
    const auto parts = split_dots(key);
    if (parts.front() == "settings") f.add("template.settings", "templates hold no settings instances", at);
    // For vector and logstash the key must have exactly three parts; the other kinds are held only
    // to what check_instance_key accepts.
    if (named && parts.size() != 3)
      f.add("template.vector_name",
            fmt::format("{}: {} template instances are named (<section>.<type>.<name>), the name joins the component id",
                        key, ql_core::agent_kind_text(spec.agent_kind)),
            at);
    // Only the third part counts: "marker" and "marker-x" are refused, "markers" passes, and a key
    // of two parts cannot clash.
    if (parts.size() == 3 && (parts[2] == "marker" || parts[2].starts_with("marker-")))
      f.add("template.reserved_name", fmt::format("{}: instance names marker and marker-\u2026 are reserved", key), at);
    if (const auto& fe = instance.for_each) {
      auto param = spec.params.find(fe->param);
      if (param == spec.params.end())
        f.add("template.unknown_param", fmt::format("{}: forEach names no parameter {}", key, quoted(fe->param)), at);
      else if (param->second.type != ParamType::List)
        f.add("template.for_each", fmt::format("{}: forEach parameter {} is not a list", key, fe->param), at);
      if (fe->tag) {
        const std::string& tag = *fe->tag;
        if (!telegraf) f.add("template.tags_telegraf", "forEach tags are for telegraf templates", at);
        // Comparing a string with an optional is false when the optional is empty, so the useTag
        // clash arises only in templates that set one.
        if (!is_label_name(tag) || is_reserved_tag(tag) || tag == spec.use_tag)
          f.add("template.tag", fmt::format("{}: invalid or reserved forEach tag {}", key, quoted(tag)), at);
        tagged.emplace(fe->param, tag);
      }
    }
    std::vector<std::string> messages;
    // The context refers to `messages`, `key` and `instance` of this round, so it must be built
    // anew for each instance.
    OptionContext context{spec, key, instance, telegraf, messages};
    for (const auto& [k, v] : instance.instance.options) check_option_references(v, context);
    for (auto& m : messages) f.add("template.reference", std::move(m), at);
  }
  if (tagged.size() > 1)
    f.add("template.for_each", "every tagged forEach of a template names the same parameter and tag",
          "spec.instances");
}

// Each alert is checked field by field and then rendered as a trial rule whose PromQL is parsed. A
// wrong agent kind or a missing useTag ends the work with one finding, before any rendering.
void alert_rules(Findings& f, const TemplateSpec& spec, bool telegraf) {
  if (spec.alerts.empty()) return;
  if (!telegraf) {
    f.add("template.alerts_telegraf", "alerts are for telegraf templates", "spec.alerts");
    return;
  }
  if (!spec.use_tag) {
    f.add("template.use_tag", "a template with alerts sets useTag: its alerts tell the uses apart by it", "spec.useTag");
    return;
  }
  // What is left for all trial rules together. Each rendered rule is taken off it, so the alerts'
  // place in the map decides which one meets the end of the budget.
  std::size_t budget = kMaxTemplateRulesBytes;
  for (const auto& [name, alert] : spec.alerts) {
    const std::string at = "spec.alerts." + name;
    if (!is_alert_name(name))
      f.add("template.alert_name", fmt::format("alert name {} must match [A-Z][A-Za-z0-9_]*", quoted(name)), at);
    // The two sides are equal when both are set and when neither is, so one comparison catches
    // both faults. The alert is then skipped, as there is no single condition to render.
    if (alert.expr.has_value() == alert.absent.has_value()) {
      f.add("template.alert", fmt::format("alert {} has either expr or absent", name), at);
      continue;
    }
    // The first of each pair serves both the message and the place, so a bad duration is reported
    // at spec.alerts.<name>.window or spec.alerts.<name>.for.
    for (const auto& [word, text] : {std::pair<std::string_view, const std::string&>{"window", alert.window},
                                     std::pair<std::string_view, const std::string&>{"for", alert.for_duration}})
      if (!ql_core::parse_duration(text))
        f.add("spec.invalid_duration", fmt::format("alert {}: invalid {} {}", name, word, quoted(text)),
              fmt::format("{}.{}", at, word));
    // A zero window is a duration but no PromQL range: said here, of the window, and the trial
    // rule takes a stand-in so that its parse speaks of the expression alone.
    const auto window = ql_core::parse_duration(alert.window);
    // An unparsable window has been reported above and does not count as zero here, so no second
    // finding follows from this test.
    const bool zero_window = window && window->secs == 0 && window->nanos == 0;
    if (zero_window)
      f.add("template.alert_window", fmt::format("alert {}: window must be greater than 0", name), at + ".window");
    for (const auto& [label, v] : alert.labels)
      if (!is_label_name(label))
        f.add("template.alert_label", fmt::format("alert {}: invalid label {}", name, quoted(label)), at);
    if (alert.expr)
      for (const auto& ref : param_references(*alert.expr)) {
        // An undeclared parameter and one declared without alert = true get the same finding: an
        // expression may use alert parameters only.
        auto param = spec.params.find(ref);
        if (param == spec.params.end() || !param->second.alert)
          f.add("template.alert_param", fmt::format("alert {}: $param.{} is no alert parameter", name, ref), at);
      }
    // One budget for the trial rules of the whole template.
    const std::size_t limit = std::min(kMaxRuleBytes, budget);
    // Filled only for a zero window; otherwise the alert itself is rendered. The copy is needed
    // because the template is const and must keep its own window.
    Alert stand_in;
    if (zero_window) {
      stand_in = alert;
      stand_in.window = "1m";
    }
    // The rendered text serves only to be measured and parsed and is dropped at the end of the
    // round. No parameter values are passed, only an empty set.
    auto rule = render_alert_rule("t", "v", spec, zero_window ? stand_in : alert, {}, limit);
    std::optional<std::string> error;
    if (rule) {
      // The budget is unsigned, so this relies on render_alert_rule keeping its result within
      // `limit`, which never exceeds the budget.
      budget -= rule->size();
      error = check_promql(*rule);
    } else if (limit < kMaxRuleBytes) {
      // When the limit is below kMaxRuleBytes, the remaining budget was the tighter bound, so the
      // failure is put down to the template's total. At the full limit the renderer's own message
      // is passed on.
      error = fmt::format("the rendered rules of the template come to more than {} bytes", kMaxTemplateRulesBytes);
    } else {
      error = rule.error().message();
    }
    if (error) f.add("template.promql", fmt::format("alert {}: {}", name, *error), at);
  }
}

// Serves the layer's defaults and, with merged tables, each use. Findings come in the order agent
// kind, invalid keys or values, reserved keys, then keys found in both tables.
void check_use_tags(Findings& f, bool telegraf, const std::string& at, const std::map<std::string, std::string>& tags,
                    const std::map<std::string, std::string>& alert_labels) {
  if (!telegraf && (!tags.empty() || !alert_labels.empty()))
    f.add("template.tags_telegraf", "tags and alertLabels of uses are for telegraf layers", at);
  for (const auto* table : {&tags, &alert_labels})
    for (const auto& [key, value] : *table)
      if (!is_label_name(key) || !check_label_value(value))
        f.add("spec.invalid_tag", "invalid tag or label " + quoted(key), at);
  for (const auto* table : {&tags, &alert_labels})
    for (const auto& [key, value] : *table)
      if (is_reserved_tag(key)) f.add("template.tag", fmt::format("tag {} is reserved", quoted(key)), at);
  for (const auto& [key, value] : tags)
    if (alert_labels.contains(key)) {
      f.add("template.tag", fmt::format("{} is both a tag and an alert label", quoted(key)), at);
      // One shared key is enough: only the first in map order is reported.
      break;
    }
}

// `defaults` is taken by value and becomes the result, so the caller's map stays as it is.
// Defaults {a=1, b=2} with own {b=3} give {a=1, b=3}; an own empty value replaces the default, it
// does not remove the key.
std::map<std::string, std::string> overridden(std::map<std::string, std::string> defaults,
                                              const std::map<std::string, std::string>& own) {
  for (const auto& [k, v] : own) defaults.insert_or_assign(k, v);
  return defaults;
}

// The label key of a one-entry table { label = "<key>" }.
const std::string* label_form(const SpecValue& value) {
  // Any other shape gives null: not a table, a second key beside label, or a label that is not a
  // string.
  const SpecTable* t = value.as_table();
  if (!t || t->size() != 1 || t->begin()->first != "label") return nullptr;
  return t->begin()->second.as_string();
}

}  // namespace

// Returns nothing when the value fits and a message otherwise. A value of the right type that is
// outside the values list gets the list message; everything else falls through to "expected a
// <type>".
std::optional<std::string> check_param_default(const Param& param, const SpecValue& value) {
  std::string error;
  bool fits = false;
  switch (param.type) {
    case ParamType::String:
      if (const std::string* s = value.as_string()) {
        if (!values_rule(param, *s, error)) return error;
        fits = true;
      }
      break;
    case ParamType::Integer:
      fits = value.is_integer();
      break;
    case ParamType::Number:
      // Integers count as numbers, so 5 fits both types, while 5.0 is refused for an integer
      // parameter.
      fits = value.is_integer() || value.is_float();
      break;
    case ParamType::Boolean:
      fits = value.is_bool();
      break;
    case ParamType::Duration:
      // A string that does not parse as a duration leaves `fits` false and ends in the type
      // message, without a look at the values list.
      if (const std::string* s = value.as_string(); s && ql_core::parse_duration(*s)) {
        if (!values_rule(param, *s, error)) return error;
        fits = true;
      }
      break;
    case ParamType::List:
      fits = value.is_list();
      break;
    case ParamType::Table:
      // A table with a secretRef key has the shape of a secret, so it is refused here and belongs
      // to a secret parameter.
      fits = value.is_table() && !value.as_table()->contains("secretRef");
      break;
    case ParamType::Secret:
      if (const SpecTable* t = value.as_table()) {
        auto it = t->find("secretRef");
        fits = it != t->end() && it->second.is_string();
      }
      break;
  }
  if (fits) return std::nullopt;
  return fmt::format("expected a {}", param_type_text(param.type));
}

// All groups run whatever the earlier ones found, so one check shows every group's faults. `out`
// is appended to, with parameters first, then instances, useTag and alerts.
void check_template(std::string_view path, const TemplateSpec& spec, std::vector<Diagnostic>& out) {
  Findings f{path, out};
  const bool telegraf = spec.agent_kind == AgentKind::Telegraf;
  param_rules(f, spec, telegraf);
  instance_rules(f, spec, telegraf);
  if (spec.use_tag) {
    if (!telegraf) f.add("template.tags_telegraf", "useTag is for telegraf templates", "spec.useTag");
    if (!is_label_name(*spec.use_tag) || is_reserved_tag(*spec.use_tag))
      f.add("template.tag", fmt::format("invalid or reserved useTag {}", quoted(*spec.use_tag)), "spec.useTag");
  }
  alert_rules(f, spec, telegraf);
}

// The tags a use ends up with: its own entries win over the layer's defaults key by key, not table
// by table.
std::map<std::string, std::string> effective_use_tags(const Use& use, const UseDefaults& defaults) {
  return overridden(defaults.tags, use.tags);
}

std::map<std::string, std::string> effective_alert_labels(const Use& use, const UseDefaults& defaults) {
  return overridden(defaults.alert_labels, use.alert_labels);
}

// The defaults are checked alone and again merged into each use. Only the merged tables show a
// clash such as a default tag team with a use's alert label team, and a fault in the defaults can
// therefore appear at several places.
void check_uses(std::string_view path, const LayerSpec& layer, std::vector<Diagnostic>& out) {
  Findings f{path, out};
  const bool telegraf = layer.agent_kind == AgentKind::Telegraf;
  check_use_tags(f, telegraf, "spec.useDefaults", layer.use_defaults.tags, layer.use_defaults.alert_labels);
  for (const auto& [name, use] : layer.uses) {
    const std::string at = "spec.uses." + name;
    if (!is_use_name(name))
      f.add("template.use_name",
            fmt::format("use name {} must match [a-z0-9][a-z0-9_-]*, at most 63 characters", quoted(name)), at);
    if (!check_name(SpecKind::Template, use.template_name))
      f.add("spec.invalid_name", "invalid template name " + quoted(use.template_name), at);
    check_use_tags(f, telegraf, at, effective_use_tags(use, layer.use_defaults),
                   effective_alert_labels(use, layer.use_defaults));
    for (const auto& [key, value] : use.with) {
      auto bad_label = [&](const std::string& label) {
        f.add("spec.invalid_label", fmt::format("with.{}: invalid label key {}", key, quoted(label)), at);
      };
      // A with value may take its content from a host label, { label = "<key>" }, or from a target
      // set. The two forms cannot both match, since the label form allows no second key.
      if (const std::string* label = label_form(value); label && !ql_core::check_label_key(*label)) bad_label(*label);
      auto target = check_use_targets(value);
      if (auto* error = std::get_if<TargetReferenceError>(&target))
        f.add("targets.ref", fmt::format("with.{}: {}", key, error->message), at);
      else if (auto* ref = std::get_if<TargetReference>(&target))
        for (const auto& condition : ref->where)
          if (condition.label && !ql_core::check_label_key(condition.text)) bad_label(condition.text);
    }
  }
}

// The presence of a targets key decides. Without it the value is ordinary data and no fault; with
// it the table is held to be a target reference, and the first thing wrong in it is returned as an
// error.
TargetCheck check_use_targets(const SpecValue& value) {
  const SpecTable* t = value.as_table();
  if (!t || !t->contains("targets")) return NoTargetReference{};
  auto error = [](std::string message) { return TargetCheck(TargetReferenceError{std::move(message)}); };
  for (const auto& [key, v] : *t)
    if (key != "targets" && key != "where" && key != "format")
      return error(fmt::format("unknown key {} (targets, where, format)", quoted(key)));
  TargetReference out;
  const std::string* targets = t->at("targets").as_string();
  if (!targets || !check_name(SpecKind::Targets, *targets)) return error("targets names a target set");
  out.targets = *targets;
  if (auto it = t->find("where"); it != t->end()) {
    const SpecTable* where = it->second.as_table();
    if (!where) return error("where is a table of attribute = value");
    // The flag in the middle tells the two forms apart: dc = "x" is stored as {dc, false, x}, and
    // dc = { label = "site" } as {dc, true, site}.
    for (const auto& [attribute, condition] : *where) {
      if (const std::string* text = condition.as_string())
        out.where.push_back({attribute, false, *text});
      else if (const std::string* label = label_form(condition))
        out.where.push_back({attribute, true, *label});
      else
        return error(fmt::format("where.{} is a string or {{ label = \"<key>\" }}", attribute));
    }
  }
  // The default runs through the same parser as a given format and comes out as the single field
  // address.
  std::string format = "{address}";
  if (auto it = t->find("format"); it != t->end()) {
    if (!it->second.is_string()) return error("format is a string");
    format = *it->second.as_string();
  }
  auto pieces = parse_target_format(format);
  if (!pieces) return error(pieces.error().message());
  out.format = std::move(*pieces);
  return out;
}

// Cuts a format into literal and field pieces in their order: "{address}:{port}" gives field
// address, literal ":", field port. The first fault ends the parse.
ql_core::Result<std::vector<FormatPiece>> parse_target_format(std::string_view format) {
  std::vector<FormatPiece> out;
  bool any_field = false;
  // Extends the last piece when that is a literal, so neighbouring characters and escaped braces
  // form one piece; a new one starts only at the beginning or after a field.
  auto literal = [&](std::string_view text) {
    if (out.empty() || out.back().field) out.push_back({false, {}});
    out.back().text += text;
  };
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    // Doubled braces are tested before single ones. "{{{a}}}" thus reads as literal "{", field a,
    // literal "}", while "{{a}}" is all literal text and fails at the end for want of a field.
    const bool doubled = i + 1 < format.size() && format[i + 1] == c;
    if ((c == '{' || c == '}') && doubled) {
      literal(format.substr(i, 1));
      i += 2;
    } else if (c == '{') {
      // The search stops at the first closing brace, so "{a{b}" yields the name "a{b", which the
      // name rule refuses, as it does the empty name of "{}".
      const std::size_t close = format.find('}', i + 1);
      if (close == std::string_view::npos) return ql_core::fail(fmt::format("format {}: unterminated {{", quoted(format)));
      const std::string_view name = format.substr(i + 1, close - i - 1);
      const bool ok = !name.empty() && name.size() <= 63 && name.front() >= 'a' && name.front() <= 'z' &&
                      std::all_of(name.begin(), name.end(), [](char ch) { return is_lower_or_digit(ch) || ch == '_'; });
      if (!ok) return ql_core::fail(fmt::format("format {}: {{{}}} is not a field", quoted(format), name));
      out.push_back({true, std::string(name)});
      any_field = true;
      i = close + 1;
    } else if (c == '}') {
      return ql_core::fail(fmt::format("format {}: a single }} (write }}}})", quoted(format)));
    } else {
      literal(format.substr(i, 1));
      ++i;
    }
  }
  // Text without a field would be the same for every target. An empty format ends here too.
  if (!any_field) return ql_core::fail(fmt::format("format {} names no field", quoted(format)));
  return out;
}

}  // namespace de_dudu
