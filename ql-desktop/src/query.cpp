/*
 * Turns a selector into a Query by copying the fields of whichever form it holds, and answers any
 * other form with an error that quotes the selector.
 */
#include "ql_desktop/query.h"

namespace ql_desktop {

std::expected<Query, std::string> query_from_selector(const ql_core::Selector& s) {
  using S = ql_core::Selector;
  Query q;
  if (auto* r = std::get_if<S::Role>(&s.form)) {
    q.role = r->role;
    q.name = r->name;
  } else if (auto* t = std::get_if<S::Text>(&s.form)) {
    q.text = t->text;
  } else if (auto* d = std::get_if<S::Query>(&s.form)) {
    // This form is assigned over q whole, not field by field.
    q = *d;
  } else {
    return std::unexpected(ql_core::selector_text(s) +
                           " is a browser selector; desktop journeys select by { role, name }, "
                           "{ text }, { automationId } or { ocr }");
  }
  return q;
}

}  // namespace ql_desktop
