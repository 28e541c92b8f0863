#pragma once
// The rules of templates and of the uses that layers make of them: parameters, instances,
// forEach, option references, use tags, alerts (each rendered once as a trial rule), use
// names, tags and alert labels, and target references among the values a use gives.
// Nothing is expanded and no other document is looked up.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "de_dudu/check.h"
#include "de_dudu/objects.h"

namespace de_dudu {

// Appends one diagnostic per finding about a Template body.
void check_template(std::string_view path, const TemplateSpec& spec, std::vector<Diagnostic>& out);

// Nothing when the default fits the parameter's type (and its values), else why not.
std::optional<std::string> check_param_default(const Param& param, const SpecValue& value);

// Appends one diagnostic per finding about a Layer's use defaults and uses.
void check_uses(std::string_view path, const LayerSpec& layer, std::vector<Diagnostic>& out);

// A use's tags and alert labels: the layer's defaults, each overridden by the use's own.
std::map<std::string, std::string> effective_use_tags(const Use& use, const UseDefaults& defaults);
std::map<std::string, std::string> effective_alert_labels(const Use& use, const UseDefaults& defaults);

// One condition of a target reference's `where`: an attribute equal to a text, or equal to the
// host label `text` names.
struct WhereCondition {
  std::string attribute;
  bool label = false;
  std::string text;
  bool operator==(const WhereCondition&) const = default;
};

// A piece of a target format: literal text, or a field name between braces.
struct FormatPiece {
  bool field = false;
  std::string text;
  bool operator==(const FormatPiece&) const = default;
};

// A `with` value naming a set of targets: `targets`, `where`, `format`.
struct TargetReference {
  std::string targets;
  std::vector<WhereCondition> where;
  std::vector<FormatPiece> format;
  bool operator==(const TargetReference&) const = default;
};

struct NoTargetReference {
  bool operator==(const NoTargetReference&) const = default;
};
struct TargetReferenceError {
  std::string message;
  bool operator==(const TargetReferenceError&) const = default;
};
using TargetCheck = std::variant<NoTargetReference, TargetReferenceError, TargetReference>;

// Reads a `with` value as a target reference: none when it is no table holding "targets".
TargetCheck check_use_targets(const SpecValue& value);

// "{address}:9100" -> field address, literal ":9100"; "{{" and "}}" are literal braces.
ql_core::Result<std::vector<FormatPiece>> parse_target_format(std::string_view format);

}  // namespace de_dudu
