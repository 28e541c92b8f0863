// Element queries: CSS, XPath, shadow-piercing CSS and text by a script in the page; role and
// name through the browser's accessibility tree. Both end with one visibility check.
#include <fmt/format.h>

#include "ql_core/unicode.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"
#include "page_js.h"

namespace ql_journey {

using nlohmann::json;

namespace {

constexpr std::string_view kSelectorEngine = page_js::selector_engine;

constexpr std::string_view kVisibilityCheck = page_js::visibility;

// Applies after the name filter. Each candidate costs a DOM.resolveNode exchange and, if that
// succeeds, a visibility call, so a role with 400 matching nodes stops after the first 50 instead
// of making up to 800 calls.
constexpr std::size_t kMaxRoleCandidates = 50;

// Any answer but a JSON true counts as hidden; only a failed call is an error.
asio::awaitable<OpResult<bool>> visibility_check(const Page& page, std::string object_id) {
  auto v = co_await call_function_on(page, std::move(object_id), std::string(kVisibilityCheck), {});
  if (!v) co_return std::unexpected(v.error());
  co_return v->is_boolean() && v->get<bool>();
}

std::string lower_case(const std::string& text) {
  return ql_core::lower_case(text);
}

// Null when a step of the path is missing, where at() alone would throw. The result points into
// `v`, which must outlive it unchanged.
const json* at_pointer(const json& v, const char* pointer) {
  json::json_pointer p(pointer);
  return v.contains(p) ? &v.at(p) : nullptr;
}

// One evaluation has three good outcomes: null for no match, the element itself when shown, or a
// one-element array when hidden. The remote object's id and subtype tell them apart.
asio::awaitable<OpResult<std::optional<PageElement>>> query_by_engine(const Page& page,
                                                                      const Selector& selector,
                                                                      std::string_view kind,
                                                                      const std::string& value) {
  // The visibility check rides along: a shown element comes back itself, a hidden one in an
  // array, so the look-up a click or fill waits on costs one exchange.
  json params = json::object();
  // Dumping the kind and value as JSON makes them quoted script literals: the CSS a[title="x"]
  // arrives as "a[title=\"x\"]", one string argument, and its quotes can't end the expression
  // early.
  params["expression"] = fmt::format("((e) => e && !({}).call(e) ? [e] : e)(({})({}, {}))", kVisibilityCheck,
                                     kSelectorEngine, json(kind).dump(), json(value).dump());
  // An element can't be returned as a JSON value; by reference the answer carries the object id
  // that later calls on the element need.
  params["returnByValue"] = false;
  auto answer = co_await page_command(page, "Runtime.evaluate", std::move(params));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_object()) {
    // A script that throws still gives a successful protocol answer, so this is checked apart from
    // the command's own error. Without it, a malformed selector would look like one that matches
    // nothing.
    if (auto d = answer->find("exceptionDetails"); d != answer->end())
      co_return op_error(fmt::format("invalid selector {}: {}", ql_core::selector_text(selector),
                                     page_exception_text(*d)));
  }
  const json* id = at_pointer(*answer, "/result/objectId");
  // A null result has no objectId, so no match is an empty optional and not an error.
  if (!id || !id->is_string()) co_return std::optional<PageElement>{};
  const json* subtype = at_pointer(*answer, "/result/subtype");
  if (!subtype || *subtype != "array") co_return PageElement{id->get<std::string>(), true};
  // Only a hidden match pays for this second exchange, which takes the element out of its array so
  // that the caller gets the element's own id.
  json unwrap = json::object();
  unwrap["objectId"] = *id;
  unwrap["functionDeclaration"] = "function () { return this[0]; }";
  unwrap["returnByValue"] = false;
  auto hidden = co_await page_command(page, "Runtime.callFunctionOn", std::move(unwrap));
  if (!hidden) co_return std::unexpected(hidden.error());
  const json* element = at_pointer(*hidden, "/result/objectId");
  if (!element || !element->is_string()) co_return std::optional<PageElement>{};
  co_return PageElement{element->get<std::string>(), false};
}

// Collects candidates from the accessibility tree, narrows them by name, then resolves them one by
// one to page objects. The first visible one wins; failing that, the first hidden one is returned.
asio::awaitable<OpResult<std::optional<PageElement>>> query_by_role(const Page& page,
                                                                    const Selector::Role& role) {
  OpResult<json> answer;
  if (role.role) {
    // Only the root's backendNodeId is needed, as the starting point of the role query, so no
    // children are asked for.
    json depth = json::object();
    depth["depth"] = 0;
    auto doc = co_await page_command(page, "DOM.getDocument", std::move(depth));
    if (!doc) co_return std::unexpected(doc.error());
    const json* backend = at_pointer(*doc, "/root/backendNodeId");
    json params = json::object();
    params["backendNodeId"] = backend ? *backend : json(nullptr);
    params["role"] = *role.role;
    // The browser answers this query only once the page draws its next frame.
    std::vector<std::pair<std::string, json>> query;
    query.emplace_back("Accessibility.queryAXTree", std::move(params));
    answer = co_await drawn_page_commands(page, std::move(query));
  } else {
    // Without a role there is nothing for the browser to filter by, so the whole tree is fetched
    // and the name does the narrowing below.
    answer = co_await page_command(page, "Accessibility.getFullAXTree", json::object());
  }
  if (!answer) co_return std::unexpected(answer.error());

  // `backend` points into `answer`, which must stay alive and unchanged until the last candidate
  // is resolved. Moving or copying candidates between vectors leaves the pointer valid.
  struct Candidate {
    const json* backend;
    std::string name;
  };
  std::vector<Candidate> candidates;
  if (const json* nodes = at_pointer(*answer, "/nodes"); nodes && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object()) continue;
      if (auto ig = node.find("ignored"); ig != node.end() && ig->is_boolean() && ig->get<bool>())
        continue;
      // A node with no DOM node behind it could not be resolved to an element later.
      auto backend = node.find("backendDOMNodeId");
      if (backend == node.end()) continue;
      const json* name = at_pointer(node, "/name/value");
      // A missing name becomes an empty one. Whitespace is collapsed here and in the wanted name,
      // so line breaks or double spaces in the page don't prevent a match.
      candidates.push_back(
          {&*backend, collapse_whitespace(name && name->is_string() ? name->get<std::string>()
                                                                    : std::string())});
    }
  }
  if (role.name) {
    std::string wanted = collapse_whitespace(*role.name);
    // The exact name, then the same name in any case ("Log In" for "Log in", before "Log in
    // with Google"), then any name that holds it.
    std::vector<Candidate> chosen;
    for (const auto& c : candidates)
      if (c.name == wanted) chosen.push_back(c);
    const std::string lowered = lower_case(wanted);
    // A looser pass runs only when the stricter one found no name at all. Visibility plays no part
    // yet: if the exact match turns out hidden, a visible element with a merely similar name is
    // not tried.
    if (chosen.empty()) {
      for (const auto& c : candidates)
        if (lower_case(c.name) == lowered) chosen.push_back(c);
    }
    if (chosen.empty()) {
      for (const auto& c : candidates)
        if (lower_case(c.name).find(lowered) != std::string::npos) chosen.push_back(c);
    }
    candidates = std::move(chosen);
  }

  std::optional<PageElement> fallback;
  for (std::size_t i = 0; i < candidates.size() && i < kMaxRoleCandidates; ++i) {
    json params = json::object();
    params["backendNodeId"] = *candidates[i].backend;
    auto resolved = co_await page_command(page, "DOM.resolveNode", std::move(params));
    // The node may have left the page since the tree was read, so a failed look-up only drops this
    // candidate. A failed visibility check, in contrast, ends the whole query with its error.
    if (!resolved) continue;
    const json* id = at_pointer(*resolved, "/object/objectId");
    if (!id || !id->is_string()) continue;
    auto visible = co_await visibility_check(page, id->get<std::string>());
    if (!visible) co_return std::unexpected(visible.error());
    if (*visible) co_return PageElement{id->get<std::string>(), true};
    // Keeps the earliest hidden match, so the caller can tell an element that is there but not
    // shown from one that doesn't exist.
    if (!fallback) fallback = PageElement{id->get<std::string>(), false};
  }
  co_return fallback;
}

// `value` points into the selector it was made from, so a form must not outlive that selector.
struct EngineForm {
  std::string_view kind;
  const std::string* value;
};

// The engine's kind and text of a selector it answers; none for a role selector or a
// desktop one.
std::optional<EngineForm> engine_form(const Selector& selector) {
  if (auto* t = std::get_if<Selector::Text>(&selector.form)) return EngineForm{"text", &t->text};
  if (auto* c = std::get_if<Selector::Css>(&selector.form)) return EngineForm{"css", &c->css};
  if (auto* x = std::get_if<Selector::XPath>(&selector.form)) return EngineForm{"xpath", &x->xpath};
  if (auto* p = std::get_if<Selector::Pierce>(&selector.form)) return EngineForm{"pierce", &p->pierce};
  return std::nullopt;
}

}  // namespace

std::string_view selector_engine_script() {
  return kSelectorEngine;
}

asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Page& page,
                                                                    const Selector& selector) {
  if (auto* r = std::get_if<Selector::Role>(&selector.form)) co_return co_await query_by_role(page, *r);
  if (auto form = engine_form(selector)) co_return co_await query_by_engine(page, selector, form->kind, *form->value);
  co_return op_error(ql_core::selector_text(selector) + " is a desktop selector");
}

}  // namespace ql_journey
