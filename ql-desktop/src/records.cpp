/*
 * Converts the desktop records to JSON values and back. The writers build plain JSON objects and
 * call one another for nested parts, such as the rectangle inside a window. The readers go the
 * other way: they start from an empty record, bind its members to keys in a table of fields, and
 * hand both to read_into, which returns the filled record or an error. Writer and reader of a
 * record share nothing but the spelling of the keys, so a key changed on one side must be changed
 * on the other.
 */
#include "ql_desktop/records.h"

#include <limits>
#include <string_view>

#include "ql_core/json.h"
#include "ql_core/json_reader.h"
#include "fields.h"

namespace ql_desktop {

namespace {

namespace jr = ql_core::json_reader;
using json = nlohmann::json;
using jr::Value;
using ql_core::Result;
using ql_core::Status;

// Accepts whole numbers that fit in 32 signed bits. The value arrives as either unsigned or
// negative, so one bound is enough in each branch: 2147483647 passes and 2147483648 fails in the
// first, -2147483648 passes and -2147483649 fails in the second.
Result<std::int32_t> read_i32(Value v) {
  using K = Value::Kind;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.kind() == K::Unsigned) {
    // The check has to come before the cast: narrowing first would turn 4294967295 into -1 and let
    // it pass.
    if (v.uint() > static_cast<std::uint64_t>(kMax)) return std::unexpected(v.error(jr::invalid_value(jr::found_text(v), "i32")));
    return static_cast<std::int32_t>(v.uint());
  }
  if (v.kind() == K::Negative) {
    if (v.sint() < kMin) return std::unexpected(v.error(jr::invalid_value(jr::found_text(v), "i32")));
    return static_cast<std::int32_t>(v.sint());
  }
  return std::unexpected(v.mismatch("i32"));
}

// Reads a record through `fields`, which store into `out`; unknown keys are skipped.
template <class T>
Result<T> read_into(T& out, Value v, std::string_view name, std::span<const jr::Field> fields) {
  if (auto read = jr::read_record(v, name, fields, jr::UnknownKeys::Skip); !read)
    return std::unexpected(std::move(read.error()));
  // The move may leave the caller's record emptied, so the readers return this result at once and
  // do not touch the record again.
  return std::move(out);
}

template <class T>
void put_optional(json& out, const char* key, const std::optional<T>& field) {
  // An absent value leaves the key out instead of writing null; a present one is written even when
  // it is false or an empty string.
  if (field) out[key] = *field;
}

}  // namespace

json rect_to_value(const Rect& r) {
  return json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

json hello_to_value(const Hello& h) {
  return json{{"protocol", h.protocol}, {"version", h.version},         {"session", h.session},
              {"user", h.user},         {"interactive", h.interactive}, {"screen", rect_to_value(h.screen)}};
}

json app_to_value(const App& a) {
  return json{{"name", a.name}, {"title", a.title}, {"aliases", a.aliases}, {"kind", a.kind}, {"target", a.target}};
}

json window_to_value(const Window& w) {
  return json{{"title", w.title},
              {"process_id", w.process_id},
              {"process", w.process},
              {"bounds", rect_to_value(w.bounds)}};
}

json app_list_to_value(std::span<const App> apps) {
  // Starting from an explicit array makes an empty span come out as [], where a default json value
  // would be null.
  json out = json::array();
  for (const auto& a : apps) out.push_back(app_to_value(a));
  return out;
}

json window_list_to_value(std::span<const Window> windows) {
  json out = json::array();
  for (const auto& w : windows) out.push_back(window_to_value(w));
  return out;
}

json element_to_value(const Element& e) {
  json out{{"id", e.id}, {"role", e.role}, {"name", e.name}};
  // These two members are plain strings, so empty stands for absent and the key is dropped; value
  // is optional, so an empty value is still written.
  if (!e.automation_id.empty()) out["automationId"] = e.automation_id;
  if (!e.class_name.empty()) out["className"] = e.class_name;
  put_optional(out, "value", e.value);
  out["visible"] = e.visible;
  out["enabled"] = e.enabled;
  out["bounds"] = rect_to_value(e.bounds);
  out["window"] = e.window;
  return out;
}

json node_to_value(const Node& n) {
  json out{{"role", n.role}};
  put_optional(out, "name", n.name);
  put_optional(out, "value", n.value);
  put_optional(out, "automationId", n.automation_id);
  put_optional(out, "checked", n.checked);
  put_optional(out, "disabled", n.disabled);
  put_optional(out, "expanded", n.expanded);
  put_optional(out, "focused", n.focused);
  put_optional(out, "selected", n.selected);
  // A leaf gets no children key at all. node_from_value does not require that key, so the node
  // reads back with an empty list.
  if (!n.children.empty()) {
    json& children = out["children"] = json::array();
    for (const auto& child : n.children) children.push_back(node_to_value(child));
  }
  return out;
}

json image_to_value(const Image& i) {
  return json{{"data", i.data}, {"media_type", i.media_type}, {"width", i.width}, {"height", i.height}};
}

// The record readers: Rect, Hello, App and Window require every field; Element, Node and
// Image leave out what their wire form may leave out.

Result<Rect> rect_from_value(Value v) {
  Rect r;
  // The signed reader is needed for x and y: a rectangle on a monitor left of or above the primary
  // one has negative coordinates, such as x = -1920.
  const jr::Field fields[] = {field("x", true, r.x, read_i32), field("y", true, r.y, read_i32),
                              field("width", true, r.width, read_i32), field("height", true, r.height, read_i32)};
  return read_into(r, v, "Rect", fields);
}

Result<Hello> hello_from_value(Value v) {
  Hello h;
  const jr::Field fields[] = {
      field("protocol", true, h.protocol, jr::read_u32), field("version", true, h.version, jr::read_string),
      field("session", true, h.session, jr::read_u32),   field("user", true, h.user, jr::read_string),
      field("interactive", true, h.interactive, jr::read_bool), field("screen", true, h.screen, rect_from_value)};
  return read_into(h, v, "Hello", fields);
}

Result<App> app_from_value(Value v) {
  App a;
  const jr::Field fields[] = {
      field("name", true, a.name, jr::read_string), field("title", true, a.title, jr::read_string),
      field("aliases", true, a.aliases, jr::read_string_list), field("kind", true, a.kind, jr::read_string),
      field("target", true, a.target, jr::read_string)};
  return read_into(a, v, "App", fields);
}

Result<Window> window_from_value(Value v) {
  Window w;
  const jr::Field fields[] = {
      field("title", true, w.title, jr::read_string), field("process_id", true, w.process_id, jr::read_u32),
      field("process", true, w.process, jr::read_string), field("bounds", true, w.bounds, rect_from_value)};
  return read_into(w, v, "Window", fields);
}

Result<Element> element_from_value(Value v) {
  Element e;
  // automationId and className are read straight into strings, so a missing key leaves them empty,
  // which is the case element_to_value drops again.
  const jr::Field fields[] = {
      field("id", true, e.id, jr::read_u32),
      field("role", true, e.role, jr::read_string),
      field("name", true, e.name, jr::read_string),
      field("automationId", false, e.automation_id, jr::read_string),
      field("className", false, e.class_name, jr::read_string),
      field("value", false, e.value, optional_of(jr::read_string)),
      field("visible", true, e.visible, jr::read_bool),
      field("enabled", true, e.enabled, jr::read_bool),
      field("bounds", true, e.bounds, rect_from_value),
      field("window", true, e.window, jr::read_string)};
  return read_into(e, v, "Element", fields);
}

Result<Node> node_from_value(Value v) {
  Node n;
  // These two readers serve the optional texts and the optional flags. A missing key leaves its
  // member unset, so an unknown flag stays apart from a false one.
  const auto text = optional_of(jr::read_string);
  const auto flag = optional_of(jr::read_bool);
  const jr::Field fields[] = {
      field("role", true, n.role, jr::read_string),
      field("name", false, n.name, text),
      field("value", false, n.value, text),
      field("automationId", false, n.automation_id, text),
      field("checked", false, n.checked, text),
      field("disabled", false, n.disabled, flag),
      field("expanded", false, n.expanded, flag),
      field("focused", false, n.focused, flag),
      field("selected", false, n.selected, flag),
      field("children", false, n.children, [](Value c) { return jr::read_list<Node>(c, node_from_value); })};
  return read_into(n, v, "Node", fields);
}

Result<Image> image_from_value(Value v) {
  Image i;
  const jr::Field fields[] = {
      field("data", true, i.data, jr::read_string), field("media_type", true, i.media_type, jr::read_string),
      field("width", true, i.width, jr::read_u32), field("height", true, i.height, jr::read_u32)};
  return read_into(i, v, "Image", fields);
}

Result<std::vector<App>> app_list_from_value(Value v) { return jr::read_list<App>(v, app_from_value); }
Result<std::vector<Window>> window_list_from_value(Value v) { return jr::read_list<Window>(v, window_from_value); }

std::string serialize_app_list(std::span<const App> apps) {
  // An ordered object keeps its keys in insertion order, so name comes first in the printed text;
  // the plain json type used above sorts them and would start with aliases.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : apps) {
    nlohmann::ordered_json app;
    app["name"] = a.name;
    app["title"] = a.title;
    app["aliases"] = a.aliases;
    app["kind"] = a.kind;
    app["target"] = a.target;
    out.push_back(std::move(app));
  }
  return ql_core::json_pretty(out);
}

}  // namespace ql_desktop
