#pragma once
// Strict reading of JSON records with the program's own error texts:
//   "invalid type: integer `5`, expected a string", "unknown field `x`, expected `a` or `b`",
//   "missing field `app`", "invalid length 1, expected struct Viewport with 2 elements".
// Records are read from either of two sources through one `Value`:
//   - a text parsed by `Document` (our own parser: members in text order with repeated keys
//     kept, integers and floats apart, nesting at most 127 levels); every error then ends
//     with " at line {} column {}";
//   - an nlohmann value (objects in byte order, no repeated keys); errors carry no position.
// A syntax error of a text is not reported when the text is parsed but where a reader meets
// it, so a record's own errors earlier in the text come first, as they would when reading
// and parsing went hand in hand.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"

namespace ql_core::json_reader {

// Where a reader stood in a text: line and byte column, both counted from 1.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const Position&) const = default;
};

// " at line {} column {}".
std::string position_text(Position position);

// Deepest nesting of arrays and objects in a text; the outermost counts as level 1.
inline constexpr int kMaxDepth = 127;

// How much of a string past a document's bound is kept (for messages that quote its start).
inline constexpr std::size_t kCutStringKept = 1024;

// One value of a parsed text. A syntax error ends the parse and sits where the parser stood
// as a Fault: as the root, an array element or object entry (always the last one), or an
// entry's value; every container around it is `broken`.
struct Node {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object, Fault };
  Kind kind = Kind::Null;
  bool broken = false;
  bool cut = false;  // String: longer than the document's bound; `text` holds only its start
  Position end;  // the value's last byte (a closing bracket or brace); a Fault: where it went wrong
  std::uint32_t bound = 0;  // String cut: the document's bound
  union Scalar {
    bool boolean;
    std::uint64_t uint;  // Unsigned; a String cut: its whole decoded length
    std::int64_t sint;   // Negative (below zero)
    double real;         // Float: written with a fraction or exponent, or an integer beyond 64 bits
  } scalar{.uint = 0};
  std::string text;         // String: the decoded text (cut: its first kCutStringKept bytes at most); Fault: the error body
  std::vector<Node> items;  // Array: the elements; Object: key (a String) and value by turns
};

// A value being read: a node of a parsed text or an nlohmann value. Cheap to copy; it refers
// to its source, which must outlive it.
class Value {
 public:
  using Kind = Node::Kind;
  Value(const nlohmann::json& value) : json_(&value) {}  // NOLINT: implicit on purpose
  Value(const Node& node) : node_(&node) {}              // NOLINT

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_fault() const { return kind() == Kind::Fault; }

  bool boolean() const;
  std::uint64_t uint() const;  // Unsigned
  std::int64_t sint() const;   // Negative
  double real() const;         // any number, as a double
  std::string_view string() const;
  // A string past its document's bound: string() is only its start, string_size() its whole
  // length. A reader that takes such a string whole meets cut_error().
  bool is_cut() const { return node_ && node_->cut; }
  std::size_t string_size() const;
  // "invalid length {n}, expected a string of at most {bound} bytes", at the value.
  Error cut_error() const;
  // Array elements (an element may be a Fault).
  std::size_t size() const;
  Value element(std::size_t index) const;

  // Where the value ends in its text; nothing for an nlohmann value or an unplaced one.
  std::optional<Position> position() const;
  // The same value, whose errors (and those of everything read from it) carry no position.
  Value unplaced() const;
  // `body`, followed by the value's position when it has one.
  Error error(std::string body) const;
  // The invalid-type error expecting `expected` (for a Fault: its syntax error).
  Error mismatch(std::string_view expected) const;
  // The syntax error that lies in this value, if any.
  Status check() const;
  // The value as an nlohmann value: objects in byte order, a repeated key keeping its last
  // value. Fails with the syntax error that lies in it, or else the cut_error() of its first
  // string (key or value) past the document's bound.
  Result<nlohmann::json> to_json() const;

  const nlohmann::json* json() const { return json_; }
  const Node* node() const { return node_; }

 private:
  const nlohmann::json* json_ = nullptr;
  const Node* node_ = nullptr;
  bool unplaced_ = false;
};

// A text parsed by the strict rules. Parsing never fails: a syntax error becomes a Fault met
// by whoever reads that far (see Node). The text itself is not kept. A string (key or value)
// whose decoded length passes `longest_string` keeps only its start (Value::is_cut), so an
// outsized one costs no copy of itself.
class Document {
 public:
  explicit Document(std::string_view text, std::size_t longest_string = std::numeric_limits<std::uint32_t>::max());
  Value root() const { return Value(*root_); }
  // After a complete value only spaces, tabs, line feeds and carriage returns may follow:
  // else "trailing characters" (checked by the caller once the value was read).
  Status finish() const;

 private:
  std::unique_ptr<Node> root_;
  std::optional<Error> trailing_;
};

// Reads the whole of `text` with `read` (a function of a Value giving a Result), then
// requires the end of the text.
template <typename Read>
auto read_text(std::string_view text, Read&& read,
               std::size_t longest_string = std::numeric_limits<std::uint32_t>::max())
    -> decltype(read(std::declval<Value>())) {
  Document document(text, longest_string);
  auto result = read(document.root());
  if (!result) return result;
  if (auto end = document.finish(); !end) return std::unexpected(std::move(end.error()));
  return result;
}

// The whole text as an nlohmann value, by the strict rules.
Result<nlohmann::json> parse_json(std::string_view text);

// How a value met is named in messages: "null", "boolean `true`", "integer `-3`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string found_text(Value value);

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
Result<std::string> read_string(Value value);
Result<bool> read_bool(Value value);
Result<std::uint8_t> read_u8(Value value);
Result<std::uint32_t> read_u32(Value value);
Result<std::uint64_t> read_u64(Value value);
Result<std::int64_t> read_i64(Value value);
Result<double> read_f64(Value value);
// A JSON array ("a sequence") whose elements `read` (a function of a Value giving a
// Result<T>) reads in order; the first element that fails ends it.
template <typename T, typename Read>
Result<std::vector<T>> read_list(Value value, Read&& read) {
  if (!value.is_array()) return std::unexpected(value.mismatch("a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read(value.element(i));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}
// A JSON array of strings; an element that fails names its own type.
Result<std::vector<std::string>> read_string_list(Value value);
// A JSON object of strings ("a map"); a repeated key keeps its last value.
Result<std::map<std::string, std::string>> read_string_map(Value value);

// Reads an object entry by entry: next_key() takes the next entry and keeps its value pending
// for the next value read. From a text the entries come in text order, repeats included.
class MapAccess {
 public:
  explicit MapAccess(Value object);
  // The next key, nothing at the end of the object, or the syntax error in its place.
  Result<std::optional<std::string_view>> next_key();
  // The pending value (consumed), or "value is missing". It may be a Fault: a reader of it
  // meets the syntax error.
  Result<Value> next_value();
  // Drops the pending value; fails when the text went wrong inside it.
  Status skip_value();
  // An error at the key last taken (from a text: after its closing quote).
  Error key_error(std::string body) const;
  // An error at the object's closing brace (from a text: its position).
  Error end_error(std::string body) const;

 private:
  Value object_;
  nlohmann::json::const_iterator it_, end_;
  std::size_t index_ = 0;  // text: the next entry's key in the node's items
  std::optional<Value> pending_;
  std::optional<Position> key_at_;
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
  SeqAccess(Value array, std::string_view record, std::size_t fields)
      : array_(array), record_(record), fields_(fields) {}
  // The element for field `index` (counted from 0), or nothing when the array ended.
  std::optional<Value> element(std::size_t index) const;
  // The invalid-length error for required field `index` that the array does not reach.
  Error missing(std::size_t index) const;
  // Fails when the array holds more elements than the record has fields.
  Status finish() const;

 private:
  Value array_;
  std::string_view record_;
  std::size_t fields_;
};

// One field of a record for `read_record`: its key, whether it must be given, and the reader
// of its value (which stores it).
struct Field {
  std::string_view key;
  bool required = false;
  std::function<Status(Value)> read;
};

enum class UnknownKeys { Skip, Refuse };

// Reads a record, named `name` in messages ("struct {name}"), from an object by key or from
// an array by position (fields in declaration order). A known key given twice is
// "duplicate field `{}`"; an unknown key is skipped with its value or refused with the
// unknown-field message; the first required field not given is "missing field `{}`" (at the
// closing brace), or in the array form "invalid length {n}, expected struct {name} with
// {count} elements", n being that field's position; an array longer than the record is refused. Optional fields not given
// are left as the caller set them.
Status read_record(Value value, std::string_view name, std::span<const Field> fields, UnknownKeys unknown);

}  // namespace ql_core::json_reader
