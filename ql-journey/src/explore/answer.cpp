/*
 * Turns exploration results and run evidence into JSON, and snapshot trees into indented text.
 * Rendering walks a tree twice: the first pass counts how often each pair of role and name occurs,
 * the second writes the lines and marks pairs that occur more than once. Both passes take the pair
 * from the same key function, so they must run over the same tree. Missing members and members of
 * the wrong type are treated as absent, so an odd tree still renders.
 */
#include "ql_journey/explore/answer.h"

#include <array>
#include <algorithm>

#include "ql_core/base64.h"
#include "ql_core/record_json.h"

namespace ql_journey {

using nlohmann::json;

namespace {

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Quotes and escapes the text as JSON. Invalid UTF-8 becomes the replacement character, where
// dump's default handling would throw.
std::string json_literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Nameless nodes of these roles are still what a selector would pick by role alone.
constexpr std::array<std::string_view, 23> kNamelessControlRoles = {
    "button",   "checkbox",   "combobox", "dataitem", "edit",       "hyperlink", "link",
    "listbox",  "listitem",   "menuitem", "option",   "radio",      "radiobutton", "searchbox",
    "slider",   "spinbutton", "spinner",  "splitbutton", "switch",  "tab",       "tabitem",
    "textbox",  "treeitem"};

const json* member(const json& node, const char* name) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(name);
  return it == node.end() ? nullptr : &*it;
}

const std::string* text_member(const json& node, const char* name) {
  const json* v = member(node, name);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const json* children_of(const json& node) {
  const json* v = member(node, "children");
  return v && v->is_array() ? v : nullptr;
}

// A link's address without its user name and password, as the page's own address is shown: a
// page reached through such an address resolves its links against it, and they would carry them.
// The browser writes addresses whole, with the user info's "/", "?", "#" and "@" encoded.
std::string without_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto start = scheme_end + 3;
  // When no delimiter follows, find_first_of gives npos; npos - start still reaches past the end,
  // and substr clamps it to the rest of the text.
  const auto authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

using MatchKey = std::pair<std::string, std::string>;

// Shared by the whole recursion. `counts` must be complete before the first line is written, since
// a node's mark depends on nodes that come after it; `cut` is the number of nodes left out.
struct Rendering {
  std::map<MatchKey, std::uint64_t> counts;
  std::string text;
  std::uint64_t cut = 0;
};

void count_snapshot_matches(const json& node, std::map<MatchKey, std::uint64_t>& counts) {
  if (auto key = snapshot_match_key(node)) ++counts[std::move(*key)];
  if (const json* children = children_of(node)) {
    for (const auto& child : *children) count_snapshot_matches(child, counts);
  }
}

// Writes a node's line, then its children one level deeper. At depth 1, a disabled button "Save"
// that occurs twice gives `- button "Save" (2 matches) disabled` behind two spaces.
void render_snapshot_node(const json& node, std::size_t depth, Rendering& r) {
  // Checked before a line is built, so the line that crosses the limit stays whole. From then on
  // nodes are only counted, descendants included, which makes the closing number cover everything
  // left out.
  if (r.text.size() > kSnapshotTextLimit) {
    ++r.cut;
    if (const json* children = children_of(node)) {
      for (const auto& child : *children) render_snapshot_node(child, depth + 1, r);
    }
    return;
  }
  std::string line(depth * 2, ' ');
  line += "- ";
  if (!node.is_object()) {
    line += "?\n";
    r.text += line;
    return;
  }
  const std::string* role = text_member(node, "role");
  line += role ? *role : std::string("?");
  if (const std::string* name = text_member(node, "name"); name && !name->empty()) {
    line += ' ';
    line += quote_snapshot_text(*name);
  }
  if (auto key = snapshot_match_key(node)) {
    // The count spans the whole tree, cut nodes too, so a line may say "(3 matches)" when the text
    // shows fewer.
    if (auto n = r.counts[*key]; n >= 2) line += " (" + std::to_string(n) + " matches)";
  }
  if (const json* level = member(node, "level")) {
    // The JSON library stores signed and unsigned integers as different types; both are accepted,
    // and a negative level is left out.
    if (level->is_number_unsigned()) {
      line += " level=" + std::to_string(level->get<std::uint64_t>());
    } else if (level->is_number_integer() && level->get<std::int64_t>() >= 0) {
      line += " level=" + std::to_string(level->get<std::int64_t>());
    }
  }
  if (const std::string* value = text_member(node, "value")) line += " value=" + quote_snapshot_text(*value);
  for (const char* tri : {"checked", "pressed"}) {
    if (const std::string* v = text_member(node, tri)) {
      line += ' ';
      line += tri;
      // These are texts, not booleans: "true" gives a bare "checked", while "mixed" gives
      // "checked=mixed" and "false" gives "checked=false".
      if (*v != "true") line += "=" + *v;
    }
  }
  // False is worth showing here, as it marks something that can be opened; the flags below appear
  // only when true.
  if (const json* expanded = member(node, "expanded"); expanded && expanded->is_boolean()) {
    line += expanded->get<bool>() ? " expanded" : " collapsed";
  }
  for (const char* flag : {"disabled", "focused", "selected", "required", "invalid"}) {
    if (const json* v = member(node, flag); v && v->is_boolean() && v->get<bool>()) {
      line += ' ';
      line += flag;
    }
  }
  if (const std::string* url = text_member(node, "url")) line += " url=" + quote_snapshot_text(without_credentials(*url));
  if (const std::string* id = text_member(node, "automationId")) {
    line += " automationId=" + quote_snapshot_text(*id);
  }
  line += '\n';
  r.text += line;
  if (const json* children = children_of(node)) {
    for (const auto& child : *children) render_snapshot_node(child, depth + 1, r);
  }
}

}  // namespace

json serialize_explore_answer(const ExploreAnswer& a) {
  json out = json::object();
  out["result"] = ql_core::run_result_value(a.result);
  out["message"] = or_null(a.message);
  out["line"] = or_null(a.line);
  out["output"] = or_null(a.output);
  out["url"] = a.url;
  out["title"] = a.title;
  // Left out when unset, unlike the optional members written as null.
  if (a.app) out["app"] = *a.app;
  out["snapshot"] = a.snapshot;
  out["screenshot"] = or_null(a.screenshot);
  return out;
}

json inline_evidence_item(const ql_core::EvidenceRecord& item) {
  json out = json::object();
  out["part"] = item.part;
  out["step"] = item.step;
  out["kind"] = item.kind == ql_core::EvidenceKind::Snapshot ? "snapshot" : "screenshot";
  out["media_type"] = item.media_type;
  out["data"] = ql_core::base64_encode(bytes_view(item.data));
  if (item.kind != ql_core::EvidenceKind::Snapshot) return out;
  // Parsed without exceptions: bytes that are not JSON leave the item with its base64 data and no
  // "text".
  json doc = json::parse(bytes_view(item.data), nullptr, false);
  if (doc.is_discarded()) return out;
  const std::string* url = text_member(doc, "url");
  const std::string* title = text_member(doc, "title");
  const json* tree = member(doc, "tree");
  out["text"] = "page: " + (url ? *url : std::string()) + " " + json_literal(title ? *title : std::string()) +
                "\n" + render_snapshot_tree(tree ? *tree : json(nullptr));
  return out;
}

json inline_evidence(const ql_core::RunRecord& record) {
  json value = ql_core::run_record_value(record);
  if (!value.is_object()) value = json::object();
  json items = json::array();
  for (const auto& item : record.evidence) items.push_back(inline_evidence_item(item));
  // Replaces whatever the record's own value holds under this key with the inline items.
  value["evidence"] = std::move(items);
  return value;
}

// The pair a selector would match by, or none for plain text and for nameless nodes outside the
// control roles. A nameless button gives ("button", ""), so several of them count as matches of
// each other; a nameless "generic" gives none.
std::optional<MatchKey> snapshot_match_key(const json& node) {
  const std::string* role = text_member(node, "role");
  if (!role || *role == "text") return std::nullopt;
  const std::string* name = text_member(node, "name");
  if (name && !name->empty()) return MatchKey{*role, *name};
  if (std::find(kNamelessControlRoles.begin(), kNamelessControlRoles.end(), *role) == kNamelessControlRoles.end()) {
    return std::nullopt;
  }
  return MatchKey{*role, std::string()};
}

std::string quote_snapshot_text(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Reached only at the start of a character beyond the limit, so a text of exactly the limit
    // stays whole and no UTF-8 sequence is split. With a limit of 3, "abc" is unchanged and "abcd"
    // becomes "abc…".
    if (chars == kSnapshotQuoteCut) return json_literal(std::string(text.substr(0, i)) + "\u2026");
    ++chars;
  }
  return json_literal(text);
}

std::string render_snapshot_tree(const json& tree) {
  Rendering r;
  count_snapshot_matches(tree, r.counts);
  const std::string* role = text_member(tree, "role");
  // The page or application root gets no line of its own; its children start at depth 0. A root
  // without children therefore leaves the text empty, which the end turns into "(empty page)".
  if (role && (*role == "RootWebArea" || *role == "application")) {
    if (const json* children = children_of(tree)) {
      for (const auto& child : *children) render_snapshot_node(child, 0, r);
    }
  } else {
    render_snapshot_node(tree, 0, r);
  }
  if (r.cut > 0) r.text += "\u2026 snapshot cut: " + std::to_string(r.cut) + " more elements\n";
  if (r.text.empty()) r.text = "(empty page)\n";
  // A member of a local is not moved implicitly on return; without std::move the whole text would
  // be copied.
  return std::move(r.text);
}

}  // namespace ql_journey
