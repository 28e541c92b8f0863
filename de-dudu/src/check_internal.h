#pragma once
// What the validator's sources share: the finding list of one object, and the rule branches
// of each kind.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "de_dudu/check.h"

namespace de_dudu::detail {

// The findings about one spec file; each carries the file and, usually, a key path.
struct Findings {
  std::string_view path;
  std::vector<Diagnostic>& out;

  void add(std::string_view code, std::string message, std::optional<std::string> key_path) {
    Diagnostic d = file_diagnostic(std::string(code), std::move(message), std::string(path));
    d.key_path = std::move(key_path);
    out.push_back(std::move(d));
  }
};

void layer_rules(Findings& f, const LayerSpec& layer);
void route_rules(Findings& f, const RouteSpec& route);
void rollout_rules(Findings& f, const RolloutPolicy& policy);
void settings_rules(Findings& f, const SettingsSpec& settings);
void placement_rules(Findings& f, const Placement& placement);

}  // namespace de_dudu::detail
