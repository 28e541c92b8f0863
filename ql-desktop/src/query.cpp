#include "ql_desktop/query.h"

namespace ql_desktop {

namespace {
using json = nlohmann::json;
}  // namespace

json query_json(const Query& q) { return ql_core::query_to_json(q); }

std::expected<Query, std::string> query_from_json(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a query must be an object"));
  Query q;
  std::string error;
  ql_core::for_each_query_field(q, [&](const char* key, std::optional<std::string>& slot) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) {
      if (error.empty()) error = std::string("query field ") + key + " must be a string";
      return;
    }
    slot = it->get<std::string>();
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return q;
}

std::expected<Query, std::string> query_from_selector(const ql_core::Selector& s) {
  using S = ql_core::Selector;
  Query q;
  if (auto* r = std::get_if<S::Role>(&s.form)) {
    q.role = r->role;
    q.name = r->name;
  } else if (auto* t = std::get_if<S::Text>(&s.form)) {
    q.text = t->text;
  } else if (auto* d = std::get_if<S::Query>(&s.form)) {
    q = *d;
  } else {
    return std::unexpected(ql_core::selector_text(s) +
                           " is a browser selector; desktop journeys select by { role, name }, "
                           "{ text }, { automationId } or { ocr }");
  }
  return q;
}

}  // namespace ql_desktop
