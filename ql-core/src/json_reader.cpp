/*
 * Reads typed C++ values out of JSON through Value, a view of either a parsed Node tree or a
 * nlohmann value; what it views must outlive it. Syntax faults are stored in the tree where
 * parsing stopped, and a reader reports one when it reaches it, so errors from earlier fields come
 * first. MapAccess and SeqAccess walk containers, and read_record() uses them to fill a record
 * from an object or an array. The plain accessors do not check the kind, so callers test it first.
 */
#include "ql_core/json_reader.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ql_core/text.h"

namespace ql_core::json_reader {

// Starts with a space, as it is appended straight to a message.
std::string position_text(Position position) {
  return fmt::format(" at line {} column {}", position.line, position.column);
}

// ---- Value

Value::Kind Value::kind() const {
  if (node_) return node_->kind;
  using T = nlohmann::json::value_t;
  switch (json_->type()) {
    case T::null:
      return Kind::Null;
    case T::boolean:
      return Kind::Boolean;
    case T::number_unsigned:
      return Kind::Unsigned;
    case T::number_integer:
      // A json value built from a signed integer can hold 5 as number_integer; calling it Unsigned
      // lets readers treat it like a parsed 5.
      return json_->get<std::int64_t>() < 0 ? Kind::Negative : Kind::Unsigned;
    case T::number_float:
      return Kind::Float;
    case T::string:
      return Kind::String;
    case T::array:
      return Kind::Array;
    case T::object:
      return Kind::Object;
    case T::binary:
    case T::discarded:
      break;
  }
  // Neither arises from parsing; read as a value no field accepts.
  return Kind::Null;
}

bool Value::is_number() const {
  auto k = kind();
  return k == Kind::Unsigned || k == Kind::Negative || k == Kind::Float;
}

bool Value::boolean() const { return node_ ? node_->scalar.boolean : json_->get<bool>(); }

std::uint64_t Value::uint() const {
  if (node_) return node_->scalar.uint;
  // The cast does not wrap for a value whose kind() is Unsigned, since a signed integer gets that
  // kind only when it is not negative.
  return json_->is_number_unsigned() ? json_->get<std::uint64_t>()
                                     : static_cast<std::uint64_t>(json_->get<std::int64_t>());
}

std::int64_t Value::sint() const { return node_ ? node_->scalar.sint : json_->get<std::int64_t>(); }

// Takes any numeric kind and widens integers; those beyond 2^53 may be rounded.
double Value::real() const {
  if (!node_) return json_->get<double>();
  switch (node_->kind) {
    case Kind::Unsigned:
      return static_cast<double>(node_->scalar.uint);
    case Kind::Negative:
      return static_cast<double>(node_->scalar.sint);
    default:
      return node_->scalar.real;
  }
}

std::string_view Value::string() const {
  return node_ ? std::string_view(node_->text) : std::string_view(json_->get_ref<const std::string&>());
}

// For a cut string the text holds only its start, and scalar.uint holds the full decoded length.
std::size_t Value::string_size() const {
  if (node_ && node_->cut) return static_cast<std::size_t>(node_->scalar.uint);
  return string().size();
}

// Gives the full length against the document's bound, so it is meant for a cut value.
Error Value::cut_error() const {
  return error(invalid_length(string_size(), fmt::format("a string of at most {} bytes", node_ ? node_->bound : 0)));
}

// A parsed object keeps keys and values as alternating items, so {"a":1} has size 2 here, while
// the same object held as json has size 1.
std::size_t Value::size() const { return node_ ? node_->items.size() : json_->size(); }

Value Value::element(std::size_t index) const {
  Value v = node_ ? Value(node_->items[index]) : Value((*json_)[index]);
  // Passed on so that errors inside an unplaced value carry no position either.
  v.unplaced_ = unplaced_;
  return v;
}

// Only parsed nodes know where they ended; json values and unplaced views give none, and error()
// then leaves the message bare.
std::optional<Position> Value::position() const {
  if (!node_ || unplaced_) return std::nullopt;
  return node_->end;
}

Value Value::unplaced() const {
  Value v = *this;
  v.unplaced_ = true;
  return v;
}

Error Value::error(std::string body) const {
  if (auto pos = position()) body += position_text(*pos);
  return Error(std::move(body));
}

Error Value::mismatch(std::string_view expected) const {
  // A fault reports its own syntax message, so readers can call this for any wrong kind without
  // testing for faults first.
  if (is_fault()) return error(node_->text);
  return error(invalid_type(found_text(*this), expected));
}

// Finds a syntax fault anywhere below this value without visiting the whole tree: parsing stops at
// the first fault, so following the last items of broken containers leads to it.
Status Value::check() const {
  if (!node_) return {};
  const Node* n = node_;
  // A fault is always the last item of each broken container on its way.
  while (n->broken && !n->items.empty()) n = &n->items.back();
  if (n->kind != Kind::Fault) return {};
  Value fault(*n);
  fault.unplaced_ = unplaced_;
  return std::unexpected(fault.error(n->text));
}

namespace {

// Recursion here goes no deeper than the parser's depth limit. to_json() runs check() and
// first_cut() beforehand, so neither a fault turned to null nor a shortened string gets into its
// result.
nlohmann::json node_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
    case Node::Kind::Fault:
      return nullptr;
    case Node::Kind::Boolean:
      return node.scalar.boolean;
    case Node::Kind::Unsigned:
      return node.scalar.uint;
    case Node::Kind::Negative:
      return node.scalar.sint;
    case Node::Kind::Float:
      return node.scalar.real;
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Array: {
      auto out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(node.items.size());
      for (const auto& item : node.items) out.push_back(node_json(item));
      return out;
    }
    case Node::Kind::Object: {
      auto out = nlohmann::json::object();
      // Items alternate key and value. A repeated key overwrites the earlier one, so {"a":1,"a":2}
      // yields 2.
      for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) out[node.items[i].text] = node_json(node.items[i + 1]);
      return out;
    }
  }
  return nullptr;
}

// The first string (key or value) cut at the document's bound, in text order.
const Node* first_cut(const Node& node) {
  if (node.kind == Node::Kind::String) return node.cut ? &node : nullptr;
  for (const auto& item : node.items)
    if (const Node* cut = first_cut(item)) return cut;
  return nullptr;
}

}  // namespace

Result<nlohmann::json> Value::to_json() const {
  if (!node_) return *json_;
  // Faults are looked for before cut strings, so a syntax error is reported even when a cut string
  // comes earlier in the text.
  if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
  if (const Node* cut = first_cut(*node_)) {
    Value v(*cut);
    v.unplaced_ = unplaced_;
    return std::unexpected(v.cut_error());
  }
  return node_json(*node_);
}

// ---- Texts

std::string float_text(double value) { return ql_core::float_text(value, 1e-5); }

std::string found_text(Value value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
      return fmt::format("integer `{}`", value.uint());
    case Value::Kind::Negative:
      return fmt::format("integer `{}`", value.sint());
    case Value::Kind::Float:
      return "floating point `" + float_text(value.real()) + "`";
    case Value::Kind::String:
      return "string " + ql_core::quoted(value.string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
    case Value::Kind::Fault:
      break;
  }
  return "unit value";
}

// Words the choice by count: `a` for one key, `a` or `b` for two, one of `a`, `b`, `c` for three.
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

// ---- Typed readers

Result<std::string> read_string(Value value) {
  if (!value.is_string()) return std::unexpected(value.mismatch("a string"));
  // Refused, because the text kept is only the beginning of the string.
  if (value.is_cut()) return std::unexpected(value.cut_error());
  return std::string(value.string());
}

Result<bool> read_bool(Value value) {
  if (!value.is_boolean()) return std::unexpected(value.mismatch("a boolean"));
  return value.boolean();
}

namespace {

// An integer of the wrong size or sign is an invalid value, anything else an invalid type. For u8,
// 300 and -1 both give the former, while 3.0 gives the latter, as floats are not converted even
// when whole.
template <typename U>
Result<U> read_unsigned(Value value, std::string_view expected) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      if (value.uint() > std::numeric_limits<U>::max())
        return std::unexpected(value.error(invalid_value(found_text(value), expected)));
      return static_cast<U>(value.uint());
    case Value::Kind::Negative:
      return std::unexpected(value.error(invalid_value(found_text(value), expected)));
    default:
      return std::unexpected(value.mismatch(expected));
  }
}

}  // namespace

Result<std::uint8_t> read_u8(Value value) { return read_unsigned<std::uint8_t>(value, "u8"); }
Result<std::uint32_t> read_u32(Value value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(Value value) { return read_unsigned<std::uint64_t>(value, "u64"); }

Result<std::int64_t> read_i64(Value value) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      // Unsigned covers everything up to 2^64 - 1, so the upper half must be refused before the
      // cast. Negative values already fit.
      if (value.uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(value.error(invalid_value(found_text(value), "i64")));
      return static_cast<std::int64_t>(value.uint());
    case Value::Kind::Negative:
      return value.sint();
    default:
      return std::unexpected(value.mismatch("i64"));
  }
}

Result<double> read_f64(Value value) {
  // Integers are accepted too, so 3 reads as 3.0.
  if (!value.is_number()) return std::unexpected(value.mismatch("f64"));
  return value.real();
}

Result<std::vector<std::string>> read_string_list(Value value) {
  return read_list<std::string>(value, read_string);
}

Result<std::map<std::string, std::string>> read_string_map(Value value) {
  if (!value.is_object()) return std::unexpected(value.mismatch("a map"));
  std::map<std::string, std::string> out;
  MapAccess map(value);
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string name(**key);
    auto v = map.next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto s = read_string(*v);
    if (!s) return std::unexpected(std::move(s.error()));
    // Unlike read_record(), a repeated key is no error here: the last value wins.
    out.insert_or_assign(std::move(name), std::move(*s));
  }
  return out;
}

// ---- Maps and sequences

MapAccess::MapAccess(Value object) : object_(object) {
  // Iterators serve json objects only; a parsed object is walked by index_ instead.
  if (const auto* j = object.json()) {
    it_ = j->cbegin();
    end_ = j->cend();
  }
}

// Has three outcomes: an error, an empty optional at the end of the object, or a key whose value
// is then held in pending_. The key is a view into the underlying object.
Result<std::optional<std::string_view>> MapAccess::next_key() {
  // A value the caller did not take is dropped unchecked; skip_value() is the way to pass over one
  // and still learn of a fault in it.
  pending_.reset();
  if (const Node* node = object_.node()) {
    if (index_ >= node->items.size()) return std::optional<std::string_view>{};
    const Node& key = node->items[index_];
    // A fault can stand where a key was due, for example after a trailing comma. mismatch() then
    // uses the fault's text and ignores its argument.
    if (key.kind == Node::Kind::Fault) return std::unexpected(object_.element(index_).mismatch(""));
    // The parser follows each good key with a value or a fault, so this item exists.
    pending_ = object_.element(index_ + 1);
    key_at_ = key.end;
    index_ += 2;
    return std::optional<std::string_view>{key.text};
  }
  if (it_ == end_) return std::optional<std::string_view>{};
  pending_ = Value(*it_);
  std::string_view key = it_.key();
  ++it_;
  return std::optional<std::string_view>{key};
}

// Hands out the value of the last key once; a second call without a new next_key() fails.
Result<Value> MapAccess::next_value() {
  if (!pending_) return fail("value is missing");
  Value v = *pending_;
  pending_.reset();
  return v;
}

// Checks the skipped value for syntax faults, since nothing else will read it. With no value
// pending it does nothing.
Status MapAccess::skip_value() {
  if (!pending_) return {};
  Value v = *pending_;
  pending_.reset();
  return v.check();
}

Error MapAccess::key_error(std::string body) const {
  // Places the error at the key's closing quote. The object's position is asked for only to learn
  // whether positions are wanted, and json objects have no key_at_.
  if (key_at_ && object_.position()) body += position_text(*key_at_);
  return Error(std::move(body));
}

Error MapAccess::end_error(std::string body) const { return object_.error(std::move(body)); }

// Gives the index of the next key within keys, or an empty optional at the end; a key not listed
// is an error. A repeated key gives the same index again, so callers that care must track it. The
// value still has to be fetched from map.
Result<std::optional<std::size_t>> next_field(MapAccess& map, std::span<const std::string_view> keys) {
  auto key = map.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<std::size_t>{};
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == **key) return std::optional<std::size_t>{i};
  return std::unexpected(map.key_error(unknown_field(**key, key_list(keys))));
}

Result<std::vector<std::string>> map_next_value(MapAccess& map) {
  auto v = map.next_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return read_string_list(*v);
}

std::optional<Value> SeqAccess::element(std::size_t index) const {
  if (index >= array_.size()) return std::nullopt;
  return array_.element(index);
}

Error SeqAccess::missing(std::size_t index) const {
  return array_.error(invalid_length(index, struct_length_text(record_, fields_)));
}

Status SeqAccess::finish() const {
  // A fault in an array this short stood in the place of a field and was met when that field was
  // read.
  if (array_.size() <= fields_) return {};
  // The parser appends a fault as an extra item: an unfinished [1,2 read into two fields has size
  // 3, and should be reported as cut off, not as too long.
  if (auto ok = array_.check(); !ok) return ok;
  return std::unexpected(array_.error(invalid_length(array_.size(), "fewer elements in array")));
}

// Accepts an array, matched to fields by position, or an object, matched by key. The reader of an
// absent optional field is not called. Stops at the first error, by which time earlier fields have
// already been read.
Status read_record(Value value, std::string_view name, std::span<const Field> fields, UnknownKeys unknown) {
  if (value.is_array()) {
    SeqAccess seq(value, name, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto element = seq.element(i);
      if (!element) {
        // The array has run out: absent optional fields are passed over, and the first required
        // one is reported with its index as the length.
        for (std::size_t j = i; j < fields.size(); ++j)
          if (fields[j].required) return std::unexpected(seq.missing(j));
        break;
      }
      if (auto ok = fields[i].read(*element); !ok) return ok;
    }
    return seq.finish();
  }
  if (!value.is_object()) return std::unexpected(value.mismatch("struct " + std::string(name)));
  // Marks the fields seen, both to refuse duplicates and to find missing ones at the end.
  std::vector<bool> given(fields.size(), false);
  MapAccess map(value);
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != **key) ++index;
    if (index == fields.size()) {
      if (unknown == UnknownKeys::Refuse) {
        std::vector<std::string_view> keys;
        for (const auto& f : fields) keys.push_back(f.key);
        return std::unexpected(map.key_error(unknown_field(**key, key_list(keys))));
      }
      // Even an ignored key's value must be free of syntax faults.
      if (auto ok = map.skip_value(); !ok) return ok;
      continue;
    }
    // Tested before the value is read, so a duplicate never reaches the field's reader a second
    // time.
    if (given[index]) return std::unexpected(map.key_error(duplicate_field(fields[index].key)));
    given[index] = true;
    auto v = map.next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto ok = fields[index].read(*v); !ok) return ok;
  }
  // Runs only after the whole object was walked, so a syntax fault is reported before a missing
  // field. Fields are tested in their declared order, and the error is placed at the object's end.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !given[i]) return std::unexpected(map.end_error(missing_field(fields[i].key)));
  return {};
}

}  // namespace ql_core::json_reader
