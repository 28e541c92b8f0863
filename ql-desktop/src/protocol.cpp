/*
 * Turns requests and responses into single JSON lines and reads such lines back. Writing goes
 * through one string buffer: the id first, then the operation's name and its parameters, or the
 * result or failure. Reading a request takes two passes, because the operation decides which
 * parameters are expected and may come after them: the first gathers the entries, the second fills
 * an operation made for the kind found. The name table, the kinds and the variant's alternatives
 * are tied together by index, and the parameter writer and the parameter reader must agree on
 * every key.
 */
#include "ql_desktop/protocol.h"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "ql_core/json.h"
#include "ql_core/json_reader.h"
#include "fields.h"

namespace ql_desktop {

namespace {

namespace jr = ql_core::json_reader;
using json = nlohmann::json;
using ql_core::Status;

// The position is the meaning: op_name indexes this table by kind, op_from_name casts the position
// found back to a kind, and make_op uses the same number as the variant index. Position 4, "find",
// therefore has to be the kind and the alternative for Op::Find. A new name goes where its
// alternative stands.
constexpr std::array<std::string_view, kOpCount> kOpNames{
    "hello", "apps", "open",  "close", "find", "windows",    "click",    "click_at",
    "drag",  "fill", "clear", "press", "type", "screenshot", "snapshot", "read_text",
};

// Members after the first, written into one line buffer.
struct LineWriter {
  // Borrowed, not owned: callers append to the same string between calls, so text lands in the
  // order of the statements.
  std::string& out;

  // The comma is written unconditionally, so a first member must already be in the buffer; both
  // serializers put the id there. The key goes out unescaped, which suits only plain names such as
  // the literals used here.
  void key(std::string_view k) {
    out += ",\"";
    out += k;
    out += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    ql_core::append_json_string(out, v);
  }
  // Taking 64 bits widens smaller values first, so a small integer type is printed as a number and
  // not as a character.
  void integer(std::string_view k, std::uint64_t v) {
    key(k);
    out += std::to_string(v);
  }
  // Shortest form that reads back, always with a fraction; null when not finite.
  void real(std::string_view k, double v) {
    key(k);
    ql_core::append_json_text(out, json(v));
  }
  template <class T>
  void optional_integer(std::string_view k, const std::optional<T>& v) {
    // An empty value is written as null instead of being left out, unlike the context of Open.
    // Reading treats both alike, since optional_of turns null into absent.
    if (v) integer(k, *v);
    else {
      key(k);
      out += "null";
    }
  }
  // The present fields only, in declared order.
  void query(std::string_view k, const Query& q) {
    key(k);
    out += '{';
    // The nested object starts empty, so key's leading comma would be wrong here; the flag places
    // commas only between fields that are present. With none present the result is {}.
    bool first = true;
    ql_core::for_each_query_field(q, [&](const char* field, const std::optional<std::string>& v) {
      if (!v) return;
      if (!first) out += ',';
      first = false;
      ql_core::append_json_string(out, field);
      out += ':';
      ql_core::append_json_string(out, *v);
    });
    out += '}';
  }
};

// Appends the parameters after "op". An alternative without a branch, such as Hello, adds nothing
// and compiles without complaint, so a new operation with parameters needs a branch both here and
// in op_fields, under the same keys. A Click on element 3 with count 2 adds
// ,"element":3,"count":2.
void write_params(LineWriter& w, const Op& op) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Op::Open>) {
          w.text("app", p.app);
          if (p.context) w.text("context", *p.context);
        } else if constexpr (std::is_same_v<T, Op::Find>) {
          w.query("query", p.query);
        } else if constexpr (std::is_same_v<T, Op::Click>) {
          w.integer("element", p.element);
          w.integer("count", p.count);
        } else if constexpr (std::is_same_v<T, Op::ClickAt>) {
          w.real("x", p.x);
          w.real("y", p.y);
          w.integer("count", p.count);
        } else if constexpr (std::is_same_v<T, Op::Drag>) {
          w.integer("from", p.from);
          w.integer("to", p.to);
        } else if constexpr (std::is_same_v<T, Op::Fill>) {
          w.integer("element", p.element);
          w.text("value", p.value);
        } else if constexpr (std::is_same_v<T, Op::Clear>) {
          w.integer("element", p.element);
        } else if constexpr (std::is_same_v<T, Op::Press>) {
          w.text("key", p.key);
        } else if constexpr (std::is_same_v<T, Op::Type>) {
          w.text("text", p.text);
        } else if constexpr (std::is_same_v<T, Op::Screenshot>) {
          w.optional_integer("jpeg_quality", p.jpeg_quality);
        } else if constexpr (std::is_same_v<T, Op::ReadText>) {
          w.optional_integer("element", p.element);
        }
      },
      op.value);
}

// Has to match the number of fields for_each_query_field visits: it bounds the array form, and the
// error text below repeats the number.
constexpr std::size_t kQueryFields = 7;

// An object of the seven keys, or an array filling them in order.
Status read_query(jr::Value v, Query& q) {
  if (v.is_array()) {
    if (v.size() > kQueryFields)
      return std::unexpected(v.error(jr::invalid_length(v.size(), "7 elements in sequence")));
    std::size_t i = 0;
    Status status;
    ql_core::for_each_query_field(q, [&](const char* key, std::optional<std::string>& slot) {
      // A shorter array is fine: with two elements the first two slots are read and the other five
      // stay as they were. After a failure the remaining fields are visited but not read, so the
      // first error is the one returned.
      if (status && i < v.size()) status = field(key, false, slot, optional_of(jr::read_string)).read(v.element(i));
      ++i;
    });
    return status;
  }
  if (!v.is_object()) return std::unexpected(v.mismatch("struct Query"));
  std::vector<jr::Field> fields;
  fields.reserve(kQueryFields);
  ql_core::for_each_query_field(q, [&](const char* key, std::optional<std::string>& slot) {
    fields.push_back(field(key, false, slot, optional_of(jr::read_string)));
  });
  return jr::read_record(v, "Query", fields, jr::UnknownKeys::Skip);
}

// The parameters of the operation `op` holds, each reading into it.
std::vector<jr::Field> op_fields(Op& op) {
  std::vector<jr::Field> f;
  std::visit(
      [&](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Op::Open>) {
          f.push_back(field("app", true, p.app, jr::read_string));
          f.push_back(field("context", false, p.context, optional_of(jr::read_string)));
        } else if constexpr (std::is_same_v<T, Op::Find>) {
          f.push_back({"query", true, [&p](jr::Value v) { return read_query(v, p.query); }});
        } else if constexpr (std::is_same_v<T, Op::Click>) {
          f.push_back(field("element", true, p.element, jr::read_u32));
          f.push_back(field("count", true, p.count, jr::read_u32));
        } else if constexpr (std::is_same_v<T, Op::ClickAt>) {
          f.push_back(field("x", true, p.x, jr::read_f64));
          f.push_back(field("y", true, p.y, jr::read_f64));
          f.push_back(field("count", true, p.count, jr::read_u32));
        } else if constexpr (std::is_same_v<T, Op::Drag>) {
          f.push_back(field("from", true, p.from, jr::read_u32));
          f.push_back(field("to", true, p.to, jr::read_u32));
        } else if constexpr (std::is_same_v<T, Op::Fill>) {
          f.push_back(field("element", true, p.element, jr::read_u32));
          f.push_back(field("value", true, p.value, jr::read_string));
        } else if constexpr (std::is_same_v<T, Op::Clear>) {
          f.push_back(field("element", true, p.element, jr::read_u32));
        } else if constexpr (std::is_same_v<T, Op::Press>) {
          f.push_back(field("key", true, p.key, jr::read_string));
        } else if constexpr (std::is_same_v<T, Op::Type>) {
          f.push_back(field("text", true, p.text, jr::read_string));
        } else if constexpr (std::is_same_v<T, Op::Screenshot>) {
          f.push_back(field("jpeg_quality", false, p.jpeg_quality, optional_of(jr::read_u8)));
        } else if constexpr (std::is_same_v<T, Op::ReadText>) {
          f.push_back(field("element", false, p.element, optional_of(jr::read_u32)));
        }
      },
      op.value);
  return f;
}

// A default-made operation of the given kind.
template <std::size_t... I>
Op make_op(OpKind kind, std::index_sequence<I...>) {
  using V = decltype(Op::value);
  // The variant index must be known at compile time while the kind is known only at run time, so a
  // table holds one maker per index and the kind picks one. Kind 4 calls the maker that builds
  // alternative 4. The lookup has no bounds check; op_kind_from lets only kinds below kOpCount
  // through.
  static constexpr V (*makers[])() = {[]() -> V { return V(std::in_place_index<I>); }...};
  return Op{makers[static_cast<std::size_t>(kind)]()};
}

// The operation the first `op` entry gives: a name or a variant index.
ql_core::Result<OpKind> op_kind_from(jr::Value v) {
  if (v.is_string()) return op_from_name(v.string());
  if (v.kind() == jr::Value::Kind::Unsigned) {
    // The check must precede the cast, as later table lookups trust the kind. Index 6 gives
    // "click"; 16 is refused. The bound is also spelled out in the message and has to follow
    // kOpCount.
    if (v.uint() < kOpCount) return static_cast<OpKind>(v.uint());
    return ql_core::fail(jr::invalid_value(jr::found_text(v), "variant index 0 <= i < 16"));
  }
  return ql_core::fail(jr::invalid_type(jr::found_text(v), "variant identifier"));
}

// `kind` and `message` in either order; the kind a word exactly.
Status read_failure(jr::Value v, Failure& out) {
  if (!v.is_object()) return std::unexpected(v.mismatch("struct Failure"));
  const jr::Field fields[] = {
      {"kind", true,
       [&](jr::Value k) -> Status {
         // Only a string will do here; unlike an operation, a failure kind cannot be given by its
         // index.
         if (!k.is_string()) return std::unexpected(k.mismatch("variant identifier"));
         if (k.string() == "fail") out.kind = FailureKind::Fail;
         else if (k.string() == "error") out.kind = FailureKind::Error;
         else return std::unexpected(k.error(jr::unknown_variant(k.string(), jr::key_list({"fail", "error"}))));
         return {};
       }},
      field("message", true, out.message, jr::read_string),
  };
  return jr::read_record(v, "Failure", fields, jr::UnknownKeys::Skip);
}

}  // namespace

std::string answer_too_long_message() {
  // The shift by 20 divides the byte limit by 1,048,576 and drops any remainder, so the text is
  // exact only for a limit of whole MiB.
  return "the answer is longer than " + std::to_string(kMaxAnswerLine >> 20) + " MiB";
}

std::string_view op_name(OpKind kind) { return kOpNames[static_cast<std::size_t>(kind)]; }

ql_core::Result<OpKind> op_from_name(std::string_view name) {
  // The comparison is exact, case included; an unknown name fails with a message built from the
  // whole table.
  for (std::size_t i = 0; i < kOpCount; ++i)
    if (kOpNames[i] == name) return static_cast<OpKind>(i);
  return ql_core::fail(jr::unknown_variant(name, jr::key_list(kOpNames)));
}

std::string_view failure_kind_name(FailureKind kind) { return kind == FailureKind::Fail ? "fail" : "error"; }

// The result has no line end; the client's writer adds the line feed. Id 7 with the operation
// Windows gives {"id":7,"op":"windows"}.
std::string serialize_request(const Request& request) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  out += std::to_string(request.id);
  LineWriter w{out};
  w.text("op", op_name(request.op.kind()));
  write_params(w, request.op);
  out += '}';
  return out;
}

std::string serialize_response(const Response& response) {
  std::string out;
  out.reserve(128);
  // The id has to stay first: when an answer is too long, the client keeps only the head of the
  // line and finds the waiting request by the id at its start.
  out += "{\"id\":";
  out += std::to_string(response.id);
  LineWriter w{out};
  // A present `ok` holding JSON null is still written, as "ok":null. With neither `ok` nor `err`
  // the line is just the id.
  if (response.ok) {
    w.key("ok");
    ql_core::append_json_text(out, *response.ok);
  }
  if (response.err) {
    w.key("err");
    out += "{\"kind\":\"";
    out += failure_kind_name(response.err->kind);
    out += "\",\"message\":";
    ql_core::append_json_string(out, response.err->message);
    out += '}';
  }
  out += '}';
  return out;
}

ql_core::Result<Request> parse_worker_request(std::string_view line) {
  jr::Document document(line);
  const jr::Value root = document.root();
  if (!root.is_object()) return std::unexpected(root.mismatch("struct Request"));
  // The id is read as met; every other entry waits, its syntax judged, until the operation
  // is known.
  std::optional<std::uint64_t> id;
  // Holds every entry but the id, in order of appearance. In
  // {"element":3,"id":7,"op":"click","count":2} the element is met before anything says that a
  // click takes one.
  std::vector<std::pair<std::string_view, jr::Value>> pending;
  jr::MapAccess map(root);
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "id" && id) return std::unexpected(map.key_error(jr::duplicate_field("id")));
    auto value = map.next_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (**key == "id") {
      auto n = jr::read_u64(*value);
      if (!n) return std::unexpected(std::move(n.error()));
      id = *n;
      continue;
    }
    // Broken syntax is reported here, where it stands, even in an entry whose key no operation
    // knows.
    if (auto syntax = value->check(); !syntax) return std::unexpected(std::move(syntax.error()));
    pending.emplace_back(**key, value->unplaced());
  }
  // What the entries mean is judged at the closing brace.
  auto at_end = [&](const ql_core::Error& e) { return std::unexpected(map.end_error(e.message())); };
  if (!id) return std::unexpected(map.end_error(jr::missing_field("id")));
  std::optional<OpKind> kind;
  // The whole list is walked even after the operation is found, so that a second "op" is refused.
  for (const auto& [key, value] : pending) {
    if (key != "op") continue;
    if (kind) return std::unexpected(map.end_error(jr::duplicate_field("op")));
    auto k = op_kind_from(value);
    if (!k) return at_end(k.error());
    kind = *k;
  }
  if (!kind) return std::unexpected(map.end_error(jr::missing_field("op")));
  // The request is built before its fields are collected, because the fields write straight into
  // request.op.
  Request request{*id, make_op(*kind, std::make_index_sequence<kOpCount>())};
  const auto fields = op_fields(request.op);
  if (!fields.empty()) {
    // Reads the same object again from the root, now with the expected keys known; "id" and "op"
    // count as unknown keys this time and are skipped. Without parameters this pass is left out,
    // so extra entries are ignored there too.
    if (auto read = jr::read_record(root.unplaced(), "Request", fields, jr::UnknownKeys::Skip); !read)
      return at_end(read.error());
  }
  if (auto end = document.finish(); !end) return std::unexpected(std::move(end.error()));
  return request;
}

ql_core::Result<Response> deserialize_response(std::string_view line) {
  jr::Document document(line);
  const jr::Value root = document.root();
  if (!root.is_object()) return std::unexpected(root.mismatch("struct Response"));
  Response response;
  bool has_id = false, has_ok = false, has_err = false;
  jr::MapAccess map(root);
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // One pointer serves both as the choice of member and as its duplicate flag; null means a key
    // that is skipped, however often it occurs.
    bool* seen = **key == "id" ? &has_id : **key == "ok" ? &has_ok : **key == "err" ? &has_err : nullptr;
    if (!seen) {
      if (auto skipped = map.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    // The flag is set before the value is looked at, so a null counts as an occurrence: "ok":null
    // followed by "ok":5 is a duplicate.
    if (*seen) return std::unexpected(map.key_error(jr::duplicate_field(**key)));
    *seen = true;
    auto value = map.next_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (seen == &has_id) {
      auto n = jr::read_u64(*value);
      if (!n) return std::unexpected(std::move(n.error()));
      response.id = *n;
    } else if (value->is_null()) {
      continue;  // null is absent, for both
    } else if (seen == &has_ok) {
      auto ok = value->to_json();
      if (!ok) return std::unexpected(std::move(ok.error()));
      response.ok = std::move(*ok);
    } else {
      // Read into a local first, so `err` is set only from a failure that was read completely.
      Failure failure;
      if (auto read = read_failure(*value, failure); !read) return std::unexpected(std::move(read.error()));
      response.err = std::move(failure);
    }
  }
  // Only the id is required. An answer with neither `ok` nor `err` is accepted, and the client
  // hands it on as a null value.
  if (!has_id) return std::unexpected(map.end_error(jr::missing_field("id")));
  if (auto end = document.finish(); !end) return std::unexpected(std::move(end.error()));
  return response;
}

}  // namespace ql_desktop
