#include "ql_desktop/records.h"

#include <array>
#include <limits>
#include <string_view>

#include "ql_core/json.h"
#include "ql_core/json_reader.h"

namespace ql_desktop {

namespace {

namespace jr = ql_core::json_reader;
using json = nlohmann::json;
using ql_core::Result;
using ql_core::Status;

Result<std::int32_t> read_i32(const json& v) {
  if (!v.is_number_integer()) return ql_core::fail(jr::invalid_type(jr::found_text(v), "i32"));
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return ql_core::fail(jr::invalid_value(jr::found_text(v), "i32"));
  } else {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      return ql_core::fail(jr::invalid_value(jr::found_text(v), "i32"));
  }
  return static_cast<std::int32_t>(v.get<std::int64_t>());
}

// Null is absent; anything else must be the plain type.
Result<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = jr::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>{std::move(*s)};
}

Result<std::optional<bool>> read_optional_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  auto b = jr::read_bool(v);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<bool>{*b};
}

template <class T>
Result<std::vector<T>> read_list(const json& v, Result<T> (*read)(const json&)) {
  if (!v.is_array()) return ql_core::fail(jr::invalid_type(jr::found_text(v), "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto r = read(element);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<Node>> read_children(const json& v) { return read_list<Node>(v, node_from_value); }

// One field of a record: its key, how its value is read into the record, and whether it must
// be given (a field that need not be keeps the record's default).
template <class T>
struct Field {
  std::string_view key;
  Status (*read)(T&, const json&);
  bool required;
};

template <class T, auto Member, auto Read>
Status set(T& record, const json& v) {
  auto r = Read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  record.*Member = std::move(*r);
  return {};
}

// Object form: known keys read in the value's (byte) order, unknown ones skipped, then the
// required fields checked in declared order. Array form: the fields by position; when the
// array ends early the first required field not reached fails the read.
template <class T, std::size_t N>
Result<T> read_record(const json& v, std::string_view name, const std::array<Field<T>, N>& fields) {
  T out{};
  if (v.is_array()) {
    jr::SeqAccess seq(v, name, N);
    for (std::size_t i = 0; i < N; ++i) {
      const json* element = seq.element(i);
      if (!element) {
        if (fields[i].required) return std::unexpected(seq.missing(i));
        continue;
      }
      if (auto r = fields[i].read(out, *element); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto done = seq.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (!v.is_object()) return ql_core::fail(jr::invalid_type(jr::found_text(v), "struct " + std::string(name)));
  std::array<bool, N> given{};
  jr::MapAccess map(v);
  while (auto key = map.next_key()) {
    std::size_t i = 0;
    while (i < N && fields[i].key != *key) ++i;
    if (i == N) {
      map.skip_value();
      continue;
    }
    auto value = map.next_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto r = fields[i].read(out, **value); !r) return std::unexpected(std::move(r.error()));
    given[i] = true;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !given[i]) return ql_core::fail(jr::missing_field(fields[i].key));
  return out;
}

constexpr std::array<Field<Rect>, 4> kRectFields{{
    {"x", set<Rect, &Rect::x, read_i32>, true},
    {"y", set<Rect, &Rect::y, read_i32>, true},
    {"width", set<Rect, &Rect::width, read_i32>, true},
    {"height", set<Rect, &Rect::height, read_i32>, true},
}};

constexpr std::array<Field<Hello>, 6> kHelloFields{{
    {"protocol", set<Hello, &Hello::protocol, jr::read_u32>, true},
    {"version", set<Hello, &Hello::version, jr::read_string>, true},
    {"session", set<Hello, &Hello::session, jr::read_u32>, true},
    {"user", set<Hello, &Hello::user, jr::read_string>, true},
    {"interactive", set<Hello, &Hello::interactive, jr::read_bool>, true},
    {"screen", set<Hello, &Hello::screen, rect_from_value>, true},
}};

constexpr std::array<Field<App>, 5> kAppFields{{
    {"name", set<App, &App::name, jr::read_string>, true},
    {"title", set<App, &App::title, jr::read_string>, true},
    {"aliases", set<App, &App::aliases, jr::read_string_list>, true},
    {"kind", set<App, &App::kind, jr::read_string>, true},
    {"target", set<App, &App::target, jr::read_string>, true},
}};

constexpr std::array<Field<Window>, 4> kWindowFields{{
    {"title", set<Window, &Window::title, jr::read_string>, true},
    {"process_id", set<Window, &Window::process_id, jr::read_u32>, true},
    {"process", set<Window, &Window::process, jr::read_string>, true},
    {"bounds", set<Window, &Window::bounds, rect_from_value>, true},
}};

constexpr std::array<Field<Element>, 10> kElementFields{{
    {"id", set<Element, &Element::id, jr::read_u32>, true},
    {"role", set<Element, &Element::role, jr::read_string>, true},
    {"name", set<Element, &Element::name, jr::read_string>, true},
    {"automationId", set<Element, &Element::automation_id, jr::read_string>, false},
    {"className", set<Element, &Element::class_name, jr::read_string>, false},
    {"value", set<Element, &Element::value, read_optional_text>, false},
    {"visible", set<Element, &Element::visible, jr::read_bool>, true},
    {"enabled", set<Element, &Element::enabled, jr::read_bool>, true},
    {"bounds", set<Element, &Element::bounds, rect_from_value>, true},
    {"window", set<Element, &Element::window, jr::read_string>, true},
}};

constexpr std::array<Field<Node>, 10> kNodeFields{{
    {"role", set<Node, &Node::role, jr::read_string>, true},
    {"name", set<Node, &Node::name, read_optional_text>, false},
    {"value", set<Node, &Node::value, read_optional_text>, false},
    {"automationId", set<Node, &Node::automation_id, read_optional_text>, false},
    {"checked", set<Node, &Node::checked, read_optional_text>, false},
    {"disabled", set<Node, &Node::disabled, read_optional_bool>, false},
    {"expanded", set<Node, &Node::expanded, read_optional_bool>, false},
    {"focused", set<Node, &Node::focused, read_optional_bool>, false},
    {"selected", set<Node, &Node::selected, read_optional_bool>, false},
    {"children", set<Node, &Node::children, read_children>, false},
}};

constexpr std::array<Field<Image>, 4> kImageFields{{
    {"data", set<Image, &Image::data, jr::read_string>, true},
    {"media_type", set<Image, &Image::media_type, jr::read_string>, true},
    {"width", set<Image, &Image::width, jr::read_u32>, true},
    {"height", set<Image, &Image::height, jr::read_u32>, true},
}};

template <class T>
void put_optional(json& out, const char* key, const std::optional<T>& field) {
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
  if (!n.children.empty()) {
    json& children = out["children"] = json::array();
    for (const auto& child : n.children) children.push_back(node_to_value(child));
  }
  return out;
}

json image_to_value(const Image& i) {
  return json{{"data", i.data}, {"media_type", i.media_type}, {"width", i.width}, {"height", i.height}};
}

Result<Rect> rect_from_value(const json& v) { return read_record(v, "Rect", kRectFields); }
Result<Hello> hello_from_value(const json& v) { return read_record(v, "Hello", kHelloFields); }
Result<App> app_from_value(const json& v) { return read_record(v, "App", kAppFields); }
Result<Window> window_from_value(const json& v) { return read_record(v, "Window", kWindowFields); }
Result<Element> element_from_value(const json& v) { return read_record(v, "Element", kElementFields); }
Result<Node> node_from_value(const json& v) { return read_record(v, "Node", kNodeFields); }
Result<Image> image_from_value(const json& v) { return read_record(v, "Image", kImageFields); }

Result<std::vector<App>> app_list_from_value(const json& v) { return read_list<App>(v, app_from_value); }
Result<std::vector<Window>> window_list_from_value(const json& v) {
  return read_list<Window>(v, window_from_value);
}

std::string serialize_app_list(std::span<const App> apps) {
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
