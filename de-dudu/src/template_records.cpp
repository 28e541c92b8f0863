// Template and use records: uses and their defaults, parameters, alerts, forEach, and the
// reference forms inside a template instance's options.
#include <algorithm>

#include "de_dudu/objects.h"
#include "record.h"

namespace de_dudu {

using detail::field;
using detail::RecordType;
using detail::required_field;
using detail::TableWriter;
namespace d = detail;

namespace {

// Used in both directions: kParam reads a type through this table and param_type_text gives the
// text back, so files, written values and messages share one spelling.
const d::Choice<ParamType, 8> kParamType{
    {"string", "integer", "number", "boolean", "duration", "list", "table", "secret"}};

// Takes any value as it stands. Whether a default suits its parameter can only be told once the
// type is known, which check_param_default does later.
d::Read<SpecValue> read_any(const SpecValue& value) { return value; }
d::Read<std::map<std::string, SpecValue>> read_any_map(const SpecValue& value) {
  return d::read_map<SpecValue>(value, read_any);
}

// The keys here are the spellings used in files, and serialize_use repeats them; a key changed in
// one place only would no longer survive being written and read back.
const RecordType<Use> kUse{"Use",
                           {required_field("template", &Use::template_name, d::read_text),
                            field("with", &Use::with, read_any_map),
                            field("tags", &Use::tags, d::read_text_map),
                            field("alertLabels", &Use::alert_labels, d::read_text_map),
                            field("notes", &Use::notes, d::read_text)}};
// Neither field is required, so an empty table reads as having no defaults.
const RecordType<UseDefaults> kUseDefaults{"UseDefaults",
                                           {field("tags", &UseDefaults::tags, d::read_text_map),
                                            field("alertLabels", &UseDefaults::alert_labels, d::read_text_map)}};
// Fields are read independently of each other. That default, values and alert agree with the type
// and with required is left to check_template.
const RecordType<Param> kParam{"Param",
                               {required_field("type", &Param::type, kParamType),
                                field("required", &Param::required, d::read_bool),
                                field("default", &Param::default_value, read_any),
                                field("values", &Param::values, d::read_text_list),
                                field("alert", &Param::alert, d::read_bool),
                                field("description", &Param::description, d::read_text)}};
// Both expr and absent are optional at this stage; that exactly one is set is a rule of the
// template check. A missing window or for, by contrast, already fails the read.
const RecordType<Alert> kAlert{"Alert",
                               {field("expr", &Alert::expr, d::read_text),
                                field("absent", &Alert::absent, d::read_text),
                                required_field("window", &Alert::window, d::read_text),
                                required_field("for", &Alert::for_duration, d::read_text),
                                field("summary", &Alert::summary, d::read_text),
                                field("description", &Alert::description, d::read_text),
                                field("labels", &Alert::labels, d::read_text_map)}};
const RecordType<ForEach> kForEach{"ForEach",
                                   {required_field("param", &ForEach::param, d::read_text),
                                    field("tag", &ForEach::tag, d::read_text)}};

// Whether every key of `t` is one of `keys`.
bool only_keys(const ql_core::SpecTable& t, std::initializer_list<std::string_view> keys) {
  // Tells only that there are no strangers; an empty table passes too, so callers first look up
  // the key they need.
  for (const auto& [k, v] : t)
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return false;
  return true;
}

// A missing format and one that is not a string give the same empty result, so { param = "p",
// format = 1 } still classifies as a parameter reference, with no format.
std::optional<std::string> format_of(const ql_core::SpecTable& t) {
  auto it = t.find("format");
  if (it == t.end() || !it->second.is_string()) return std::nullopt;
  return *it->second.as_string();
}

}  // namespace

std::string_view param_type_text(ParamType type) { return kParamType.text(type); }

std::expected<Use, RecordError> deserialize_use(const SpecValue& value) { return kUse.read(value); }
std::expected<UseDefaults, RecordError> deserialize_use_defaults(const SpecValue& value) {
  return kUseDefaults.read(value);
}
std::expected<Param, RecordError> deserialize_param(const SpecValue& value) { return kParam.read(value); }
std::expected<Alert, RecordError> deserialize_alert(const SpecValue& value) { return kAlert.read(value); }
std::expected<ForEach, RecordError> deserialize_for_each(const SpecValue& value) { return kForEach.read(value); }

// The template name is written even when empty because kUse requires the field; the others appear
// only when they hold something.
SpecValue serialize_use(const Use& use) {
  return TableWriter()
      .put("template", use.template_name)
      .put_unless_empty("with", use.with)
      .put_unless_empty("tags", use.tags)
      .put_unless_empty("alertLabels", use.alert_labels)
      .put_if("notes", use.notes)
      .done();
}

SpecValue serialize_use_defaults(const UseDefaults& defaults) {
  return TableWriter().put_unless_empty("tags", defaults.tags).put_unless_empty("alertLabels", defaults.alert_labels).done();
}

// The two flags are written only when true, which keeps a plain parameter down to its type key.
SpecValue serialize_param(const Param& param) {
  TableWriter w;
  w.put("type", std::string(param_type_text(param.type)));
  if (param.required) w.put("required", true);
  w.put_if("default", param.default_value).put_unless_empty("values", param.values);
  if (param.alert) w.put("alert", true);
  return w.put_if("description", param.description).done();
}

// Both window and for are written whatever they hold, since kAlert cannot read an alert back
// without them.
SpecValue serialize_alert(const Alert& alert) {
  return TableWriter()
      .put_if("expr", alert.expr)
      .put_if("absent", alert.absent)
      .put("window", alert.window)
      .put("for", alert.for_duration)
      .put_if("summary", alert.summary)
      .put_if("description", alert.description)
      .put_unless_empty("labels", alert.labels)
      .done();
}

SpecValue serialize_for_each(const ForEach& for_each) {
  return TableWriter().put("param", for_each.param).put_if("tag", for_each.tag).done();
}

// Gives nothing for ordinary data, which check_option_references then searches further. A
// reference must match in full: an extra key or a wrong value type makes the table plain data, not
// an error.
std::optional<OptionReference> classify_option_reference(const SpecValue& value) {
  const ql_core::SpecTable* t = value.as_table();
  if (!t) return std::nullopt;
  if (auto it = t->find("param"); it != t->end() && it->second.is_string() && only_keys(*t, {"param", "format"}))
    return ParamReference{*it->second.as_string(), format_of(*t)};
  // Only the boolean true counts, so { each = false } is plain data.
  if (auto it = t->find("each"); it != t->end() && it->second == SpecValue(true) && only_keys(*t, {"each", "format"}))
    return EachReference{format_of(*t)};
  // A component reference takes no format: { component = "x", format = "y" } is not a reference.
  if (auto it = t->find("component"); it != t->end()) {
    if (t->size() == 1 && it->second.is_string()) return ComponentReference{*it->second.as_string()};
    return std::nullopt;
  }
  // Only the outer shape is tested; the list's elements are handed on as they are.
  if (auto it = t->find("tagKeys"); it != t->end() && t->size() == 1 && it->second.is_list())
    return TagKeysReference{*it->second.as_list()};
  return std::nullopt;
}

}  // namespace de_dudu
