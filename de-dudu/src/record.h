#pragma once
// The record readers' common rules over the document value: found texts, key lists, table
// and array forms of a record, and the value path of a failure (built from the inside out).
// Also the small pieces every record writer uses.
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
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
// A number; an integer becomes the nearest float ("f64").
Read<double> read_f64(const SpecValue& value);
Read<std::vector<std::string>> read_text_list(const SpecValue& value);
Read<std::map<std::string, std::string>> read_text_map(const SpecValue& value);
Read<ql_core::LabelSelector> read_selector(const SpecValue& value);

// An enumeration given as a text naming a variant, or as a table whose one key names it (the
// variants carry no content). Gives the variant's index in `names`.
Read<std::size_t> read_variant(const SpecValue& value, std::span<const std::string_view> names);
Read<ql_core::AgentKind> read_agent_kind_variant(const SpecValue& value);

// An enumeration `E` whose values count 0, 1, ... in the order of its texts.
template <typename E, std::size_t N>
struct Choice {
  std::array<std::string_view, N> texts;
  Read<E> operator()(const SpecValue& value) const {
    auto index = read_variant(value, texts);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  std::string_view text(E e) const { return texts.at(static_cast<std::size_t>(e)); }
};

// A list of values each read by `element` ("a sequence" otherwise); a failing element carries
// its position.
template <typename T, typename F>
Read<std::vector<T>> read_list(const SpecValue& value, F element) {
  const SpecList* list = value.as_list();
  if (!list) return read_fail(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    Read<T> r = element((*list)[i]);
    if (!r) return std::unexpected(under(std::move(r.error()), PathSegment::at(i)));
    out.push_back(std::move(*r));
  }
  return out;
}

// A table of values each read by `element`, keys in byte order; "a map" otherwise.
template <typename T, typename F>
Read<std::map<std::string, T>> read_map(const SpecValue& value, F element) {
  const SpecTable* table = value.as_table();
  if (!table) return read_fail(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (const auto& [k, v] : *table) {
    Read<T> r = element(v);
    if (!r) return std::unexpected(under(std::move(r.error()), PathSegment::key(k)));
    out.emplace_hint(out.end(), k, std::move(*r));
  }
  return out;
}

// A record's shape: its name ("Journey"), its keys in declaration order, and a bit per key
// that is required.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::uint64_t required = 0;
};

// Reads a record given as a table or an array. `field` reads the value of field `index` into
// the record being built; its failure gets the key (or array position) in front of its path.
using FieldReader = std::function<Read<void>(std::size_t index, const SpecValue& value)>;
Read<void> read_record(const SpecValue& value, const RecordShape& shape, const FieldReader& field);

// One field of a record `R`: its key, whether it is required, and how its value is read into
// the record.
template <typename R>
struct Field {
  std::string_view key;
  bool required = false;
  std::function<Read<void>(R&, const SpecValue&)> read;
};

// The field `member` of `R` under `key`, read by `reader` (a callable giving Read<T>); an
// optional member gets the value.
template <typename R, typename M, typename F>
Field<R> field(std::string_view key, M R::*member, F reader, bool required = false) {
  return {key, required, [member, reader](R& record, const SpecValue& value) -> Read<void> {
            auto r = reader(value);
            if (!r) return std::unexpected(std::move(r.error()));
            record.*member = std::move(*r);
            return {};
          }};
}
template <typename R, typename M, typename F>
Field<R> required_field(std::string_view key, M R::*member, F reader) {
  return field(key, member, reader, true);
}

// A record type described by its fields in declaration order. Fields that are not given keep
// the values a default-made `R` has.
template <typename R>
class RecordType {
 public:
  RecordType(std::string_view name, std::initializer_list<Field<R>> fields) : name_(name), fields_(fields) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      keys_.push_back(fields_[i].key);
      if (fields_[i].required) required_ |= std::uint64_t{1} << i;
    }
  }

  std::span<const std::string_view> keys() const { return keys_; }

  Read<R> read(const SpecValue& value) const {
    R out{};
    auto r = read_record(value, RecordShape{name_, keys_, required_},
                         [&](std::size_t i, const SpecValue& v) { return fields_[i].read(out, v); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
  Read<R> operator()(const SpecValue& value) const { return read(value); }

 private:
  std::string_view name_;
  std::vector<Field<R>> fields_;
  std::vector<std::string_view> keys_;
  std::uint64_t required_ = 0;
};

// A reader that reads through `type`, for a nested record's field.
template <typename R>
auto nested(const RecordType<R>& type) {
  return [&type](const SpecValue& value) { return type.read(value); };
}

// Writing: the document values of record fields.
inline SpecValue spec_value(const std::string& text) { return SpecValue(text); }
inline SpecValue spec_value(std::uint32_t n) { return SpecValue(std::uint64_t{n}); }
inline SpecValue spec_value(double x) { return SpecValue(x); }
template <std::same_as<bool> B>
SpecValue spec_value(B b) {
  return SpecValue(static_cast<bool>(b));
}
SpecValue spec_value(const std::vector<std::string>& texts);
SpecValue spec_value(const std::map<std::string, std::string>& texts);
SpecValue spec_value(const std::map<std::string, SpecValue>& values);
SpecValue spec_value(const ql_core::LabelSelector& selector);
inline SpecValue spec_value(SpecValue value) { return value; }

// A visitor made of one lambda per alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A list of values each written by `write`, in order.
template <typename T, typename F>
SpecValue list_value(const std::vector<T>& items, F write) {
  SpecList list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(write(item));
  return SpecValue(std::move(list));
}

// A record's table being written: `put` always, `put_if` when the optional holds a value,
// `put_unless_empty` when the list or table has entries.
class TableWriter {
 public:
  template <typename T>
  TableWriter& put(std::string_view key, const T& value) {
    table_.insert_or_assign(std::string(key), spec_value(value));
    return *this;
  }
  template <typename T>
  TableWriter& put_if(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  template <typename T>
  TableWriter& put_unless_empty(std::string_view key, const T& value) {
    if (!value.empty()) put(key, value);
    return *this;
  }
  SpecValue done() { return SpecValue(std::move(table_)); }

 private:
  SpecTable table_;
};

}  // namespace de_dudu::detail
