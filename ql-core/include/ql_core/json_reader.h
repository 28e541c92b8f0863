#pragma once
// Strict reading of JSON records with the program's own error texts:
//   "invalid type: integer `5`, expected a string", "unknown field `x`, expected `a` or `b`",
//   "missing field `app`", "invalid length 1, expected struct Viewport with 2 elements".
// Readers work on parsed nlohmann::json values and carry no text position.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"

namespace ql_core::json_reader {

// How a value met is named in messages: "null", "boolean `true`", "integer `-3`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string found_text(const nlohmann::json& value);

// The shortest decimal form that reads back as `value`, with a point for ordinary magnitudes
// ("2.0", "0.25") and an exponent outside 1e-5 .. 1e16 ("1e20", "1.5e-7").
std::string float_text(double value);

// "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string key_list(std::span<const std::string_view> keys);
inline std::string key_list(std::initializer_list<std::string_view> keys) {
  return key_list(std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_field(std::string_view key, std::string_view expected_keys);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string unknown_variant(std::string_view text, std::string_view expected_variants);
// "struct Name with N elements" ("1 element" for one field).
std::string struct_length_text(std::string_view record, std::size_t fields);

// Typed scalar readers; each fails with the invalid-type (or, out of range, invalid-value)
// message. Integer fields refuse numbers written with a fraction or an exponent.
Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::uint8_t> read_u8(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<double> read_f64(const nlohmann::json& value);
// A JSON array of strings ("a sequence"); an element that fails names its own type.
Result<std::vector<std::string>> read_string_list(const nlohmann::json& value);
// A JSON object of strings ("a map").
Result<std::map<std::string, std::string>> read_string_map(const nlohmann::json& value);

// Reads an object entry by entry: next_key() takes the next entry and keeps its value pending
// for the next value read. Used by record readers that name each key as a field.
class MapAccess {
 public:
  explicit MapAccess(const nlohmann::json& object);
  // The next key, or nothing at the end of the object.
  std::optional<std::string_view> next_key();
  // The pending value (consumed), or "value is missing".
  Result<const nlohmann::json*> next_value();
  // Drops the pending value.
  void skip_value() { pending_ = nullptr; }

 private:
  nlohmann::json::const_iterator it_, end_;
  const nlohmann::json* pending_ = nullptr;
};

// Takes the next key and names the field it is: its index in `keys` (declaration order), or
// nothing at the end of the object. Any other key fails with the unknown-field message.
Result<std::optional<std::size_t>> next_field(MapAccess& map, std::span<const std::string_view> keys);

// Reads the pending value as a list of texts.
Result<std::vector<std::string>> map_next_value(MapAccess& map);

// Reads an array by position: fields in declaration order, with the record's name and field
// count for the length messages.
class SeqAccess {
 public:
  SeqAccess(const nlohmann::json& array, std::string_view record, std::size_t fields)
      : array_(array), record_(record), fields_(fields) {}
  // The element for field `index` (counted from 0), or nothing when the array ended.
  const nlohmann::json* element(std::size_t index) const {
    return index < array_.size() ? &array_[index] : nullptr;
  }
  // The invalid-length error for required field `index` that the array does not reach.
  Error missing(std::size_t index) const;
  // Fails when the array holds more elements than the record has fields.
  Status finish() const;

 private:
  const nlohmann::json& array_;
  std::string_view record_;
  std::size_t fields_;
};

}  // namespace ql_core::json_reader
