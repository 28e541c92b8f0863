#pragma once
// Kinds of spec objects and agents, and the document value: the generic tree a spec file's
// text is read into before its records are read from it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_core/error.h"

namespace ql_core {

// In this order: the order is the kind's number.
enum class SpecKind : std::uint8_t {
  Layer,
  Route,
  Secret,
  Journey,
  RolloutPolicy,
  ApprovalPolicy,
  Settings,
  Placement,
  Template,
  Targets,
};
inline constexpr std::size_t spec_kind_count = 10;

enum class AgentKind : std::uint8_t {
  Telegraf,
  ElasticAgent,
  QuenloreAgent,
  Vector,
  Logstash,
};
inline constexpr std::size_t agent_kind_count = 5;

// "Layer", "Journey", ...
std::string_view spec_kind_text(SpecKind kind);
// "telegraf", "elastic-agent", ...
std::string_view agent_kind_text(AgentKind kind);
// Exact, case-sensitive; else "unknown SpecKind \"...\"".
Result<SpecKind> spec_kind_from_name(std::string_view name);
// Exact, case-sensitive; else "unknown AgentKind \"...\"".
Result<AgentKind> agent_kind_from_name(std::string_view name);

// The document value. Tables keep their keys in ascending byte order (std::string compares
// its characters as unsigned bytes), whatever order the file wrote them in.
struct SpecValue;
using SpecList = std::vector<SpecValue>;
using SpecTable = std::map<std::string, SpecValue>;

struct SpecValue {
  // null never comes from TOML; an integer is kept unsigned when zero or positive and
  // signed only when negative.
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            SpecList, SpecTable>;
  Data data;

  SpecValue() = default;
  SpecValue(bool b) : data(b) {}
  SpecValue(std::uint64_t u) : data(u) {}
  // Negative values are stored signed, others unsigned.
  static SpecValue integer(std::int64_t i) {
    SpecValue v;
    if (i < 0)
      v.data = i;
    else
      v.data = static_cast<std::uint64_t>(i);
    return v;
  }
  SpecValue(double d) : data(d) {}
  SpecValue(std::string s) : data(std::move(s)) {}
  SpecValue(const char* s) : data(std::string(s)) {}
  SpecValue(SpecList l) : data(std::move(l)) {}
  SpecValue(SpecTable t) : data(std::move(t)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_integer() const {
    return std::holds_alternative<std::uint64_t>(data) || std::holds_alternative<std::int64_t>(data);
  }
  bool is_float() const { return std::holds_alternative<double>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_list() const { return std::holds_alternative<SpecList>(data); }
  bool is_table() const { return std::holds_alternative<SpecTable>(data); }

  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const SpecList* as_list() const { return std::get_if<SpecList>(&data); }
  const SpecTable* as_table() const { return std::get_if<SpecTable>(&data); }
  SpecTable* as_table() { return std::get_if<SpecTable>(&data); }

  bool operator==(const SpecValue&) const = default;
};

// Where a value sits inside a document, from the root: "browser.viewport.width",
// "stages[1].bakeTime".
struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Variant, Nameless };
  Kind kind = Kind::Key;
  std::string name;     // key or variant name
  std::size_t index = 0;

  static PathSegment key(std::string k) { return {Kind::Key, std::move(k), 0}; }
  static PathSegment at(std::size_t i) { return {Kind::Index, {}, i}; }
  static PathSegment variant(std::string v) { return {Kind::Variant, std::move(v), 0}; }
  static PathSegment nameless() { return {Kind::Nameless, {}, 0}; }
  bool operator==(const PathSegment&) const = default;
};
using ValuePath = std::vector<PathSegment>;

// "." for the empty path; keys joined by "." and indices written as "[n]".
std::string show_path(const ValuePath& path);

}  // namespace ql_core
