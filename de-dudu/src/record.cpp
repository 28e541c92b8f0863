/*
 * Turns parsed document values into typed results, or into an error holding a message and a path,
 * and turns typed values back into document values. Scalar readers check which alternative the
 * value holds and fail with an empty path; the list, map and record readers around them prepend
 * their own key or position as the error passes outwards. So a bad third item under `tags` ends
 * with the path `tags`, then index 2. The first failure ends a read.
 */
#include "record.h"

#include <array>

#include <fmt/format.h>

#include "ql_core/json_reader.h"
#include "ql_core/text.h"

namespace de_dudu::detail {

namespace jr = ql_core::json_reader;

// The compile-time chain picks one phrase per alternative; a type that no earlier branch names
// falls to the last one and is called a map.
std::string found_text(const SpecValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          return "unit value";
        else if constexpr (std::is_same_v<V, bool>)
          return v ? "boolean `true`" : "boolean `false`";
        else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>)
          return fmt::format("integer `{}`", v);
        else if constexpr (std::is_same_v<V, double>)
          return "floating point `" + jr::float_text(v) + "`";
        else if constexpr (std::is_same_v<V, std::string>)
          return "string " + ql_core::quoted(v);
        else if constexpr (std::is_same_v<V, SpecList>)
          return "sequence";
        else
          return "map";
      },
      value.data);
}

std::string invalid_type(const SpecValue& value, std::string_view expected) {
  return jr::invalid_type(found_text(value), expected);
}

Read<std::string> read_text(const SpecValue& value) {
  if (const auto* s = value.as_string()) return *s;
  return read_fail(invalid_type(value, "a string"));
}

Read<bool> read_bool(const SpecValue& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) return *b;
  return read_fail(invalid_type(value, "a boolean"));
}

Read<std::uint32_t> read_u32(const SpecValue& value) {
  if (const auto* u = std::get_if<std::uint64_t>(&value.data)) {
    // 4294967295 still fits; 4294967296 is an integer of the right kind but out of range, so it
    // gives an invalid value rather than an invalid type.
    if (*u <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*u);
    return read_fail(jr::invalid_value(found_text(value), "u32"));
  }
  // A value held as signed is refused whatever its number is, with no range check.
  if (std::holds_alternative<std::int64_t>(value.data))
    return read_fail(jr::invalid_value(found_text(value), "u32"));
  return read_fail(invalid_type(value, "u32"));
}

// Integers beyond 2^53 may be rounded. Text is not parsed as a number.
Read<double> read_f64(const SpecValue& value) {
  if (const auto* d = std::get_if<double>(&value.data)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&value.data)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&value.data)) return static_cast<double>(*i);
  return read_fail(invalid_type(value, "f64"));
}

Read<std::vector<std::string>> read_text_list(const SpecValue& value) {
  return read_list<std::string>(value, read_text);
}

Read<std::map<std::string, std::string>> read_text_map(const SpecValue& value) {
  return read_map<std::string>(value, [](const SpecValue& v) { return read_text(v); });
}

Read<ql_core::LabelSelector> read_selector(const SpecValue& value) {
  auto s = ql_core::parse_label_selector(value);
  // Only the message is carried over; the path starts empty and callers add to it.
  if (!s) return read_fail(s.error().message());
  return std::move(*s);
}

Read<std::size_t> read_variant(const SpecValue& value, std::span<const std::string_view> names) {
  auto find = [&](const std::string& text) -> Read<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    return read_fail(jr::unknown_variant(text, jr::key_list(names)));
  };
  if (const auto* s = value.as_string()) return find(*s);
  if (const SpecTable* t = value.as_table()) {
    // An empty table fails here too, so taking the first entry below is valid.
    if (t->size() != 1) return read_fail(jr::invalid_value("map", "map with a single key"));
    const auto& [key, content] = *t->begin();
    auto index = find(key);
    if (!index) return index;
    // With a known name, `{"a": null}` reads the same as `"a"`, while `{"a": 1}` fails with the
    // variant in its path. An unknown name fails earlier, without a path segment.
    if (!content.is_null())
      return std::unexpected(RecordError{invalid_type(content, "unit"), {PathSegment::variant(key)}});
    return index;
  }
  return read_fail(invalid_type(value, "string or map"));
}

Read<ql_core::AgentKind> read_agent_kind_variant(const SpecValue& value) {
  // Built once, on the first call. Position i holds the text of enum value i, which is what lets
  // the index be cast straight back below.
  static const auto names = [] {
    std::array<std::string_view, ql_core::agent_kind_count> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ql_core::agent_kind_text(static_cast<ql_core::AgentKind>(i));
    return out;
  }();
  auto index = read_variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ql_core::AgentKind>(*index);
}

namespace {
// Bit i stands for field i, so i must stay below 64, the width of the mask.
bool is_required(const RecordShape& shape, std::size_t i) { return (shape.required >> i) & 1u; }
}  // namespace

// `field` runs as values are met, so on failure it may already have stored some of them; the
// caller must then drop the record.
Read<void> read_record(const SpecValue& value, const RecordShape& shape, const FieldReader& field) {
  const std::size_t n = shape.fields.size();
  if (const SpecTable* table = value.as_table()) {
    std::vector<bool> given(n, false);
    for (const auto& [key, v] : *table) {
      // `n` is no valid index and so marks a key that matched nothing.
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i)
        if (shape.fields[i] == key) index = i;
      if (index == n)
        return std::unexpected(
            RecordError{jr::unknown_field(key, jr::key_list(shape.fields)), {PathSegment::key(key)}});
      if (auto r = field(index, v); !r) return std::unexpected(under(std::move(r.error()), PathSegment::key(key)));
      given[index] = true;
    }
    // Runs after the given entries are read, so a bad value is reported before a missing field. A
    // key given as null counts as given.
    for (std::size_t i = 0; i < n; ++i)
      if (!given[i] && is_required(shape, i)) return read_fail(jr::missing_field(shape.fields[i]));
    return {};
  }
  if (const SpecList* list = value.as_list()) {
    // Elements match fields by position, so only trailing fields can be left out. With three
    // fields, the first two required, a one-element list fails at i = 1 with length 1, while a
    // two-element list passes.
    for (std::size_t i = 0; i < n; ++i) {
      if (i < list->size()) {
        if (auto r = field(i, (*list)[i]); !r) return std::unexpected(under(std::move(r.error()), PathSegment::at(i)));
      } else if (is_required(shape, i)) {
        return read_fail(jr::invalid_length(i, jr::struct_length_text(shape.name, n)));
      }
    }
    // Checked last, so a bad element among the first n is reported ahead of the excess length.
    if (list->size() > n) return read_fail(jr::invalid_length(list->size(), "fewer elements in array"));
    return {};
  }
  return read_fail(invalid_type(value, fmt::format("struct {}", shape.name)));
}

SpecValue spec_value(const std::vector<std::string>& texts) {
  SpecList list;
  list.reserve(texts.size());
  for (const auto& t : texts) list.emplace_back(t);
  return SpecValue(std::move(list));
}

SpecValue spec_value(const std::map<std::string, std::string>& texts) {
  SpecTable table;
  // The source map is already in key order, so the end is the right hint for each insertion.
  for (const auto& [k, v] : texts) table.emplace_hint(table.end(), k, SpecValue(v));
  return SpecValue(std::move(table));
}

SpecValue spec_value(const std::map<std::string, SpecValue>& values) { return SpecValue(SpecTable(values)); }

SpecValue spec_value(const ql_core::LabelSelector& selector) { return ql_core::selector_to_value(selector); }

}  // namespace de_dudu::detail
