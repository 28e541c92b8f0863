#include "ql_desktop/protocol.h"

#include <array>
#include <type_traits>

#include "ql_core/json.h"
#include "ql_core/json_reader.h"

namespace ql_desktop {

namespace {

namespace jr = ql_core::json_reader;
using json = nlohmann::json;

constexpr std::array<std::string_view, kOpCount> kOpNames{
    "hello", "apps", "open",  "close", "find", "windows",    "click",    "click_at",
    "drag",  "fill", "clear", "press", "type", "screenshot", "snapshot", "read_text",
};

// Members after the first, written into one line buffer.
struct LineWriter {
  std::string& out;

  void key(std::string_view k) {
    out += ",\"";
    out += k;
    out += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    ql_core::append_json_string(out, v);
  }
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

}  // namespace

std::string_view op_name(OpKind kind) { return kOpNames[static_cast<std::size_t>(kind)]; }

ql_core::Result<OpKind> op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpCount; ++i)
    if (kOpNames[i] == name) return static_cast<OpKind>(i);
  return ql_core::fail(jr::unknown_variant(name, jr::key_list(kOpNames)));
}

std::string_view failure_kind_name(FailureKind kind) { return kind == FailureKind::Fail ? "fail" : "error"; }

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
  out += "{\"id\":";
  out += std::to_string(response.id);
  LineWriter w{out};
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

}  // namespace ql_desktop
