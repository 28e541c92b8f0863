#pragma once
// The journey API's element selector: its reading from a script's JSON value, its JSON form
// (members in byte order, as every value object) and its short text form for messages.
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace ql_core {

struct Selector {
  // { role, name }: never both absent.
  struct Role {
    std::optional<std::string> role;
    std::optional<std::string> name;
    bool operator==(const Role&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Css {
    std::string css;
    bool operator==(const Css&) const = default;
  };
  struct XPath {
    std::string xpath;
    bool operator==(const XPath&) const = default;
  };
  // A CSS selector applied to the document and every shadow root within it.
  struct Pierce {
    std::string pierce;
    bool operator==(const Pierce&) const = default;
  };
  // The desktop form (also text combined with role or name); every field optional.
  struct Query {
    std::optional<std::string> role;
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::string> automation_id;  // automationId
    std::optional<std::string> class_name;     // className
    std::optional<std::string> ocr;
    std::optional<std::string> window;
    bool operator==(const Query&) const = default;
  };

  std::variant<Role, Text, Css, XPath, Pierce, Query> form;

  bool is_desktop_form() const { return std::holds_alternative<Query>(form); }
  bool operator==(const Selector&) const = default;
};

// Calls f(wire name, field) for each field of a desktop query, const or not, always in the
// same order.
template <class Q, class F>
  requires std::is_same_v<std::remove_const_t<Q>, Selector::Query>
void for_each_query_field(Q& q, F&& f) {
  f("role", q.role);
  f("name", q.name);
  f("text", q.text);
  f("automationId", q.automation_id);
  f("className", q.class_name);
  f("ocr", q.ocr);
  f("window", q.window);
}

// Reads a selector; the error is the message for the journey's author.
std::expected<Selector, std::string> parse_selector(const nlohmann::json& value);

nlohmann::json selector_to_json(const Selector& s);
nlohmann::json query_to_json(const Selector::Query& q);

// "{ role: \"button\", name: \"Save\" }", "{ css: \"a.b\" }", ...
std::string selector_text(const Selector& s);

}  // namespace ql_core
