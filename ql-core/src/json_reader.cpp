#include "ql_core/json_reader.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ql_core/text.h"

namespace ql_core::json_reader {

std::string float_text(double value) { return ql_core::float_text(value, 1e-5); }

std::string found_text(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case T::string:
      return "string " + ql_core::quoted(value.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "bytes";
    case T::discarded:
      break;
  }
  return "unit value";
}

std::string key_list(std::span<const std::string_view> keys) {
  std::string out;
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += keys[i];
    out += '`';
  }
  return out;
}

// Texts from documents and the wire are inserted as arguments, never used as the format.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string unknown_field(std::string_view key, std::string_view expected_keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_keys);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string unknown_variant(std::string_view text, std::string_view expected_variants) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_variants);
}
std::string struct_length_text(std::string_view record, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(found_text(value), "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(found_text(value), "a boolean"));
  return value.get<bool>();
}

namespace {

template <typename U>
Result<U> read_unsigned(const nlohmann::json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > std::numeric_limits<U>::max()) return fail(invalid_value(found_text(value), expected));
    return static_cast<U>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<U>::max())
      return fail(invalid_value(found_text(value), expected));
    return static_cast<U>(i);
  }
  return fail(invalid_type(found_text(value), expected));
}

}  // namespace

Result<std::uint8_t> read_u8(const nlohmann::json& value) { return read_unsigned<std::uint8_t>(value, "u8"); }
Result<std::uint32_t> read_u32(const nlohmann::json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(const nlohmann::json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::int64_t> read_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_value(found_text(value), "i64"));
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail(invalid_type(found_text(value), "i64"));
}

Result<double> read_f64(const nlohmann::json& value) {
  if (!value.is_number()) return fail(invalid_type(found_text(value), "f64"));
  return value.get<double>();
}

Result<std::vector<std::string>> read_string_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(invalid_type(found_text(value), "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto s = read_string(element);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(const nlohmann::json& value) {
  if (!value.is_object()) return fail(invalid_type(found_text(value), "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    auto s = read_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    out.insert_or_assign(k, std::move(*s));
  }
  return out;
}

MapAccess::MapAccess(const nlohmann::json& object) : it_(object.cbegin()), end_(object.cend()) {}

std::optional<std::string_view> MapAccess::next_key() {
  if (it_ == end_) return std::nullopt;
  pending_ = &*it_;
  std::string_view key = it_.key();
  ++it_;
  return key;
}

Result<const nlohmann::json*> MapAccess::next_value() {
  if (!pending_) return fail("value is missing");
  const nlohmann::json* v = pending_;
  pending_ = nullptr;
  return v;
}

Result<std::optional<std::size_t>> next_field(MapAccess& map, std::span<const std::string_view> keys) {
  auto key = map.next_key();
  if (!key) return std::optional<std::size_t>{};
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == *key) return std::optional<std::size_t>{i};
  return fail(unknown_field(*key, key_list(keys)));
}

Result<std::vector<std::string>> map_next_value(MapAccess& map) {
  auto v = map.next_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return read_string_list(**v);
}

Error SeqAccess::missing(std::size_t index) const {
  return Error(invalid_length(index, struct_length_text(record_, fields_)));
}

Status SeqAccess::finish() const {
  if (array_.size() > fields_) return fail(invalid_length(array_.size(), "fewer elements in array"));
  return {};
}

}  // namespace ql_core::json_reader
