/*
 * Converts spec and agent kinds to and from their names, and prints a path into a value. Each name
 * table is indexed by the enum's numeric value, so both directions read the same table and agree.
 */
#include "ql_core/spec_types.h"

#include <array>

#include "ql_core/text.h"

namespace ql_core {
namespace {

// The order must follow SpecKind's values: swapping two entries would misname both kinds in either
// direction.
constexpr std::array<std::string_view, spec_kind_count> kSpecKindTexts = {
    "Layer",         "Route",    "Secret",    "Journey",  "RolloutPolicy",
    "ApprovalPolicy", "Settings", "Placement", "Template", "Targets",
};

constexpr std::array<std::string_view, agent_kind_count> kAgentKindTexts = {
    "telegraf", "elastic-agent", "quenlore-agent", "vector", "logstash",
};

}  // namespace

// at throws std::out_of_range for a value outside the table.
std::string_view spec_kind_text(SpecKind kind) {
  return kSpecKindTexts.at(static_cast<std::size_t>(kind));
}

std::string_view agent_kind_text(AgentKind kind) {
  return kAgentKindTexts.at(static_cast<std::size_t>(kind));
}

Result<SpecKind> spec_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSpecKindTexts.size(); ++i)
    if (kSpecKindTexts[i] == name) return static_cast<SpecKind>(i);
  return fail("unknown SpecKind " + ql_core::quoted(name));
}

Result<AgentKind> agent_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAgentKindTexts.size(); ++i)
    if (kAgentKindTexts[i] == name) return static_cast<AgentKind>(i);
  return fail("unknown AgentKind " + ql_core::quoted(name));
}

// Names are joined by dots and indexes attach without one: key a, index 2, key b gives a[2].b, and
// a nameless segment shows as a question mark.
std::string show_path(const ValuePath& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : path) {
    switch (seg.kind) {
      case PathSegment::Kind::Index:
        out += '[';
        out += std::to_string(seg.index);
        out += ']';
        break;
      case PathSegment::Kind::Key:
      case PathSegment::Kind::Variant:
        if (!first) out += '.';
        out += seg.name;
        break;
      case PathSegment::Kind::Nameless:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

}  // namespace ql_core
