/*
 * Parses a JSON value into one of several selector forms and writes a selector back as JSON or as
 * readable text. parse_selector unwraps the value, takes a bare string as CSS, refuses unknown
 * keys, and then sends the object to desktop_form or page_form depending on which keys it has.
 * Both read their fields through read_field, so wrong types fail with the same messages. Failures
 * travel back as text in the expected; the forms themselves live in a variant that both writers
 * take apart.
 */
#include "ql_core/selector.h"

#include <array>
#include <utility>
#include <vector>

#include "ql_core/json.h"
#include "ql_core/text.h"

namespace ql_core {

namespace {

using json = nlohmann::json;
using Field = std::expected<std::optional<std::string>, std::string>;

// The check in parse_selector refuses every key outside this list, so a new field has to be
// entered here as well as in the form that reads it.
constexpr std::array<std::string_view, 10> kKnownFields = {
    "css", "ocr", "role", "name", "text", "xpath", "pierce", "window", "className", "automationId"};

// Absent or null: absent; a text: taken as it is; anything else is refused.
Field read_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) return std::optional<std::string>{it->get<std::string>()};
  if (it->is_object()) {
    return std::unexpected(std::string("selector field ") + key +
                           " must be a string; regular expressions are not supported");
  }
  return std::unexpected(std::string("selector field ") + key + " must be a string");
}

std::expected<Selector, std::string> desktop_form(const json& v) {
  // The key alone is enough to refuse here: a css member that is null still counts, since contains
  // does not look at the value.
  for (const char* k : {"css", "xpath", "pierce"}) {
    if (v.contains(k)) return std::unexpected(std::string(k) + " does not combine with desktop selector fields");
  }
  Selector::Query q;
  std::optional<std::string> error;
  for_each_query_field(q, [&](const char* key, std::optional<std::string>& slot) {
    // The callback cannot end the walk early, so later fields are skipped and the first error is
    // the one kept.
    if (error) return;
    auto f = read_field(v, key);
    if (!f)
      error = std::move(f.error());
    else
      slot = std::move(*f);
  });
  if (error) return std::unexpected(std::move(*error));
  if (q.ocr && (q.role || q.name || q.text || q.automation_id || q.class_name)) {
    return std::unexpected(std::string("an ocr selector takes only window besides the text"));
  }
  return Selector{std::move(q)};
}

constexpr const char* kOneOf = "a selector is one of { role, name }, { text }, { css }, { xpath }, { pierce }";

std::expected<Selector, std::string> page_form(const json& v) {
  std::vector<std::pair<std::string, std::string>> collected;
  for (const char* k : {"text", "css", "xpath", "pierce"}) {
    auto f = read_field(v, k);
    if (!f) return std::unexpected(std::move(f.error()));
    // Null fields were read as absent and do not count, but an empty string does: css set to an
    // empty text still makes a Css selector.
    if (*f) collected.emplace_back(k, std::move(**f));
  }
  auto role = read_field(v, "role");
  if (!role) return std::unexpected(std::move(role.error()));
  auto name = read_field(v, "name");
  if (!name) return std::unexpected(std::move(name.error()));

  if (!*role) {
    if (collected.empty() && !*name) return std::unexpected(std::string("empty selector"));
    // A name alone is held as a Role without a role.
    if (collected.empty()) return Selector{Selector::Role{std::nullopt, std::move(*name)}};
    if (collected.size() == 1 && !*name) {
      auto& [k, text] = collected[0];
      if (k == "text") return Selector{Selector::Text{std::move(text)}};
      if (k == "css") return Selector{Selector::Css{std::move(text)}};
      if (k == "xpath") return Selector{Selector::XPath{std::move(text)}};
      return Selector{Selector::Pierce{std::move(text)}};
    }
    // Text may be narrowed by a name, which needs a Query; css, xpath or pierce next to a name end
    // in the error below.
    if (collected.size() == 1 && collected[0].first == "text") {
      Selector::Query q;
      q.name = std::move(*name);
      q.text = std::move(collected[0].second);
      return Selector{std::move(q)};
    }
    return std::unexpected(std::string(kOneOf));
  }
  if (collected.empty()) return Selector{Selector::Role{std::move(*role), std::move(*name)}};
  if (collected.size() == 1 && collected[0].first == "text") {
    Selector::Query q;
    q.role = std::move(*role);
    q.name = std::move(*name);
    q.text = std::move(collected[0].second);
    return Selector{std::move(q)};
  }
  return std::unexpected(std::string(kOneOf));
}

std::string json_string(const std::string& s) { return json_text(json(s)); }

// The comma depends on what out already holds, so absent parts leave no stray separator.
void add_part(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  if (!out.empty()) out += ", ";
  out += key;
  out += ": ";
  out += json_string(*v);
}

}  // namespace

std::expected<Selector, std::string> parse_selector(const json& value) {
  // The pointer steps inward without copying while an object has both selector and tag, so nested
  // wrappers end at the innermost value. contains guards the const operator[], which requires the
  // key to exist.
  const json* v = &value;
  while (v->is_object() && v->contains("selector") && v->contains("tag")) v = &(*v)["selector"];

  if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    return Selector{Selector::Css{v->get<std::string>()}};
  }
  if (v->is_object()) {
    // nlohmann::json keeps members in byte order of their names.
    for (const auto& [k, _] : v->items()) {
      bool known = false;
      for (auto f : kKnownFields) known = known || f == k;
      if (!known) return std::unexpected("unknown selector field " + ql_core::quoted(k));
    }
    // Presence decides, not value: window set to null beside text still goes to desktop_form and
    // not to page_form.
    if (v->contains("automationId") || v->contains("className") || v->contains("window") ||
        v->contains("ocr")) {
      return desktop_form(*v);
    }
    return page_form(*v);
  }
  return std::unexpected("invalid selector " + json_text(*v));
}

json query_to_json(const Selector::Query& q) {
  json o = json::object();
  for_each_query_field(q, [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  });
  return o;
}

json selector_to_json(const Selector& s) {
  // One overload for each form: std::visit does not compile if an alternative has none.
  struct V {
    json operator()(const Selector::Role& r) const {
      json o = json::object();
      if (r.role) o["role"] = *r.role;
      if (r.name) o["name"] = *r.name;
      return o;
    }
    json operator()(const Selector::Text& t) const { return json{{"text", t.text}}; }
    json operator()(const Selector::Css& c) const { return json{{"css", c.css}}; }
    json operator()(const Selector::XPath& x) const { return json{{"xpath", x.xpath}}; }
    json operator()(const Selector::Pierce& p) const { return json{{"pierce", p.pierce}}; }
    json operator()(const Selector::Query& q) const { return query_to_json(q); }
  };
  return std::visit(V{}, s.form);
}

// Keys go unquoted and values as JSON strings, for example { role: "button", name: "OK" }. A form
// missing from this chain would print empty braces, with no word from the compiler.
std::string selector_text(const Selector& s) {
  std::string inner;
  if (auto* r = std::get_if<Selector::Role>(&s.form)) {
    add_part(inner, "role", r->role);
    add_part(inner, "name", r->name);
  } else if (auto* t = std::get_if<Selector::Text>(&s.form)) {
    add_part(inner, "text", t->text);
  } else if (auto* c = std::get_if<Selector::Css>(&s.form)) {
    add_part(inner, "css", c->css);
  } else if (auto* x = std::get_if<Selector::XPath>(&s.form)) {
    add_part(inner, "xpath", x->xpath);
  } else if (auto* p = std::get_if<Selector::Pierce>(&s.form)) {
    add_part(inner, "pierce", p->pierce);
  } else if (auto* q = std::get_if<Selector::Query>(&s.form)) {
    for_each_query_field(*q, [&](const char* key, const std::optional<std::string>& v) {
      add_part(inner, key, v);
    });
  }
  return "{ " + inner + " }";
}

}  // namespace ql_core
