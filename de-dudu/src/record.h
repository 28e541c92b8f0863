#pragma once
// The record readers' common rules over the document value: found texts, key lists, table
// and array forms of a record, and the value path of a failure (built from the inside out).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "de_dudu/objects.h"
#include "ql_core/spec_types.h"

namespace de_dudu::detail {

using ql_core::PathSegment;
using ql_core::SpecList;
using ql_core::SpecTable;

template <typename T>
using Read = std::expected<T, RecordError>;

inline std::unexpected<RecordError> read_fail(std::string message) {
  return std::unexpected(RecordError{std::move(message), {}});
}

// Puts a segment in front of the error's path as the error travels outwards.
inline RecordError under(RecordError e, PathSegment segment) {
  e.path.insert(e.path.begin(), std::move(segment));
  return e;
}

std::string found_text(const SpecValue& value);
std::string invalid_type(const SpecValue& value, std::string_view expected);

Read<std::string> read_text(const SpecValue& value);
Read<bool> read_bool(const SpecValue& value);
Read<std::uint32_t> read_u32(const SpecValue& value);
Read<std::vector<std::string>> read_text_list(const SpecValue& value);
Read<std::map<std::string, std::string>> read_text_map(const SpecValue& value);
Read<ql_core::LabelSelector> read_selector(const SpecValue& value);

// An enumeration given as a text naming a variant, or as a table whose one key names it (the
// variants carry no content). Gives the variant's index in `names`.
Read<std::size_t> read_variant(const SpecValue& value, std::span<const std::string_view> names);
Read<ql_core::AgentKind> read_agent_kind(const SpecValue& value);

// A record's shape: its name ("Journey") and its keys in declaration order, with which of
// them are required.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::span<const bool> required;
};

// Reads a record given as a table or an array. `field` reads the value of field `index` into
// the record being built; its failure gets the key (or array position) in front of its path.
using FieldReader = std::function<Read<void>(std::size_t index, const SpecValue& value)>;
Read<void> read_record(const SpecValue& value, const RecordShape& shape, const FieldReader& field);

// A table of values each read by `element`, keys in byte order; "a map" otherwise.
template <typename T, typename F>
Read<std::map<std::string, T>> read_map(const SpecValue& value, F element) {
  const SpecTable* table = value.as_table();
  if (!table) return std::unexpected(RecordError{invalid_type(value, "a map"), {}});
  std::map<std::string, T> out;
  for (const auto& [k, v] : *table) {
    Read<T> r = element(v);
    if (!r) return std::unexpected(under(std::move(r.error()), PathSegment::key(k)));
    out.emplace_hint(out.end(), k, std::move(*r));
  }
  return out;
}

}  // namespace de_dudu::detail
