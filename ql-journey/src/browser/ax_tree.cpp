// The page's accessibility tree, condensed: the browser's flat node list becomes nested small
// objects shaped like the desktop tree's nodes.
#include <algorithm>
#include <unordered_map>

#include "ql_core/utf8.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"

namespace ql_journey {

using nlohmann::json;

namespace {

// Turns the flat node list into one nested object, starting at a node without a parent and
// following child ids through an index of pointers into that list. The walk returns a list per
// node, so a dropped wrapper hands its children up to its parent. One pair of budgets is shared by
// the whole walk, and the depth limit, which counts flattened levels too, ends cycles.
constexpr int kMaxDepth = 200;
constexpr std::size_t kKeptBudget = 5000;
// Nodes entered, flattened ones included: child lists that share nodes (or cycle through
// flattened ones) would otherwise take exponential time within the depth limit.
constexpr std::size_t kVisitBudget = 100000;

using Index = std::unordered_map<std::string, const json*>;

// Passed by reference through the recursion, so what one branch spends is gone for its later
// siblings.
struct Conversion {
  const Index& index;
  std::size_t kept = kKeptBudget;
  std::size_t visits = kVisitBudget;
};

const json* member(const json& node, const char* key) {
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

std::string text_at(const json& node, const char* key) {
  const json* outer = member(node, key);
  if (!outer || !outer->is_object()) return {};
  const json* v = member(*outer, "value");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A repeated property counts with its last usable value: "disabled" false and then true writes
// true. Entries without a value are skipped and do not override an earlier one.
void write_properties(const json& node, const std::string& role, json& out) {
  const json* props = member(node, "properties");
  if (!props || !props->is_array()) return;
  std::unordered_map<std::string, const json*> latest;
  std::vector<std::string> order;
  for (const auto& p : *props) {
    if (!p.is_object()) continue;
    const json* name = member(p, "name");
    const json* outer = member(p, "value");
    if (!name || !name->is_string() || !outer || !outer->is_object()) continue;
    const json* v = member(*outer, "value");
    if (!v) continue;
    auto key = name->get<std::string>();
    if (!latest.contains(key)) order.push_back(key);
    latest[key] = v;
  }
  for (const auto& key : order) {
    const json& v = *latest[key];
    if (key == "level") {
      if (v.is_number()) out["level"] = v;
    } else if (key == "expanded") {
      // False is written too, since a collapsed element differs from one that cannot expand; the
      // flags below appear only when true.
      if (v.is_boolean()) out["expanded"] = v;
    } else if (key == "disabled" || key == "selected" || key == "required" || key == "focused" ||
               key == "invalid") {
      if (v.is_boolean() && v.get<bool>()) out[key] = true;
    } else if (key == "checked" || key == "pressed") {
      // These may hold a third state, so they are written as text: boolean true becomes "true",
      // "mixed" passes through, and false is left out.
      if (v.is_boolean() && v.get<bool>()) out[key] = "true";
      else if (v.is_string() && v.get<std::string>() != "false") out[key] = v;
    } else if (key == "url") {
      if (role == "link" && v.is_string() && !v.get<std::string>().empty()) out["url"] = v;
    }
  }
}

// Returns what the node contributes to its parent's children: nothing, itself, or its own children
// when it is flattened. An unnamed "generic" around two buttons yields the two buttons.
std::vector<json> convert(const json& node, Conversion& c, int depth) {
  std::vector<json> none;
  if (depth > kMaxDepth || c.kept == 0 || c.visits == 0 || !node.is_object()) return none;
  --c.visits;
  std::string role = text_at(node, "role");
  if (role == "InlineTextBox") return none;

  std::vector<json> children;
  if (const json* ids = member(node, "childIds"); ids && ids->is_array()) {
    for (const auto& id : *ids) {
      if (!id.is_string()) continue;
      auto it = c.index.find(id.get_ref<const std::string&>());
      if (it == c.index.end()) continue;
      for (auto& child : convert(*it->second, c, depth + 1)) children.push_back(std::move(child));
    }
  }
  // Tested after the children are converted, because an ignored node may still hold ones worth
  // showing.
  if (const json* ig = member(node, "ignored"); ig && ig->is_boolean() && ig->get<bool>())
    return children;
  std::string name = collapse_whitespace(text_at(node, "name"));
  if ((role == "none" || role == "generic" || role == "LineBreak" || role == "presentation" ||
       role.empty()) &&
      name.empty())
    return children;
  // The children have already drawn on the budget and may have emptied it; the test keeps the
  // unsigned counter from wrapping. Ancestors of the last kept node are still written, so the
  // result can slightly exceed kKeptBudget.
  if (c.kept > 0) --c.kept;
  if (role == "StaticText") {
    if (name.empty()) return none;
    json text = json::object();
    text["name"] = name;
    text["role"] = "text";
    return {std::move(text)};
  }
  json out = json::object();
  out["role"] = role;
  if (!name.empty()) out["name"] = name;
  if (const json* outer = member(node, "value"); outer && outer->is_object()) {
    if (const json* v = member(*outer, "value"); v && !v->is_null()) {
      std::string text = v->is_string() ? v->get<std::string>() : v->dump();
      if (!text.empty()) out["value"] = std::move(text);
    }
  }
  write_properties(node, role, out);
  // A button "Save" whose one child is the text "Save" is written without children. Both names
  // have had their whitespace collapsed, so spacing cannot defeat the comparison.
  bool echo = children.size() == 1 && children[0].value("role", "") == "text" &&
              children[0].value("name", "") == name;
  if (!children.empty() && !echo) out["children"] = std::move(children);
  return {std::move(out)};
}

}  // namespace

// Words are joined by single spaces and the ends trimmed: "  a \n b " becomes "a b". Words keep
// their original bytes, as they are copied from the input and not encoded again.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t pos = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = ql_core::decode_utf8(text, pos);
    // Guarantees progress should the decoder consume nothing.
    if (pos == start) ++pos;
    if (is_unicode_white_space(static_cast<std::uint32_t>(cp)))
      flush();
    else
      word.append(text.substr(start, pos - start));
  }
  flush();
  return out;
}

json page_ax_tree(const json& nodes) {
  json root_only = json::object();
  root_only["role"] = "RootWebArea";
  if (!nodes.is_array() || nodes.empty()) return root_only;
  Index index;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    if (const json* id = member(node, "nodeId"); id && id->is_string())
      index[id->get<std::string>()] = &node;
  }
  // Used when every node names a parent.
  const json* root = &nodes[0];
  for (const auto& node : nodes) {
    if (node.is_object() && !node.contains("parentId")) {
      root = &node;
      break;
    }
  }
  Conversion c{index};
  // A longer list raises the limit, so a plain tree that reaches each node once never runs out of
  // visits.
  c.visits = std::max(kVisitBudget, nodes.size());
  auto converted = convert(*root, c, 0);
  // Several top nodes, left when the root itself was flattened, are wrapped in a RootWebArea; none
  // at all gives one with an empty child list.
  if (converted.size() == 1) return std::move(converted[0]);
  root_only["children"] = json::array();
  for (auto& n : converted) root_only["children"].push_back(std::move(n));
  return root_only;
}

asio::awaitable<OpResult<json>> page_accessibility_tree(const Page& page) {
  auto answer = co_await page_command(page, "Accessibility.getFullAXTree", json::object());
  if (!answer) co_return std::unexpected(answer.error());
  // Static so that both branches below are lvalues and the node list is not copied.
  static const json empty = json::array();
  const json* nodes = answer->is_object() ? member(*answer, "nodes") : nullptr;
  co_return page_ax_tree(nodes && nodes->is_array() ? *nodes : empty);
}

}  // namespace ql_journey
