/*
 * Searches windows for the one element a query describes, and condenses cached UI Automation
 * properties into plain facts. `find_elements` has UI Automation filter by role, automation id and
 * class name, then describes the hits and filters by name and text itself, because a name taken
 * from an element's content exists only after that step. One of the remaining candidates is picked
 * and registered under an id. Snapshots use `describe_and_name` too, so both report the same roles
 * and names.
 */
#include "win/uia.h"

#include <algorithm>

#include <fmt/format.h>

#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "win/app.h"
#include "win/util.h"

namespace ql_desktop {

namespace {

constexpr std::size_t kValueLimit = 500;
constexpr int kContentNameDepth = 4;

// `normalize_role` replaces a role once and stops: "tablist" becomes "tab" and does not go on to
// "tabitem", while a plain "tab" does mean "tabitem".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRoleAliases{{
    {"textbox", "edit"},
    {"link", "hyperlink"},
    {"radio", "radiobutton"},
    {"tab", "tabitem"},
    {"tablist", "tab"},
    {"option", "listitem"},
    {"row", "dataitem"},
    {"grid", "datagrid"},
    {"dialog", "window"},
    {"img", "image"},
    {"spinbutton", "spinner"},
}};

constexpr std::array<std::string_view, 10> kContentNamedRoles{
    "button", "tabitem", "menuitem", "listitem", "treeitem", "checkbox", "dataitem", "hyperlink", "splitbutton",
    "radiobutton"};

// The first `limit` characters of a text.
std::string first_characters(std::string_view text, std::size_t limit) {
  // Each decode moves `pos` past one character, so the cut falls between characters: a limit of
  // 500 keeps 1000 bytes of two-byte characters.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) (void)ql_core::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

// Depth first: a node's own name, then the names below it, then its next sibling. The search
// starts at depth 1, so depth 4 is the last one read.
std::optional<std::string> first_name(const std::vector<ql_winapi::NameNode>& nodes, int depth) {
  if (depth > kContentNameDepth) return std::nullopt;
  for (const auto& n : nodes) {
    if (n.name) {
      auto trimmed = ql_core::trim_white_space(*n.name);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    if (auto below = first_name(n.children, depth + 1)) return below;
  }
  return std::nullopt;
}

struct Candidate {
  ElementFacts facts;
  ql_winapi::UiElement element;
  // Points into the caller's window list, which must stay in place until the title has been copied
  // into the result.
  const WindowInfo* window;
};

}  // namespace

const std::array<std::string_view, 41>& desktop_roles() {
  static const auto roles = [] {
    auto sorted = ql_winapi::kControlTypeNames;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return roles;
}

std::string normalize_role(std::string_view role) {
  std::string out(ql_core::trim_white_space(role));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [alias, target] : kRoleAliases)
    if (out == alias) return std::string(target);
  return out;
}

std::string role_name(std::optional<std::int32_t> control_type) {
  const auto name = control_type ? ql_winapi::control_type_name(*control_type) : std::string_view();
  return name.empty() ? "unknown" : std::string(name);
}

bool is_content_named_role(std::string_view role) {
  return std::find(kContentNamedRoles.begin(), kContentNamedRoles.end(), role) != kContentNamedRoles.end();
}

ElementFacts describe_uia_element(const ql_winapi::CachedFacts& f) {
  ElementFacts e;
  e.role = role_name(f.control_type);
  const bool password = f.password.value_or(false);
  // An empty value stays unset, like one that is not offered.
  if (!password && f.value.offered && f.value.state && !f.value.state->empty())
    e.value = first_characters(*f.value.state, kValueLimit);
  if (f.bounds) e.bounds = *f.bounds;
  // An unreadable IsOffscreen counts as off screen.
  e.visible = e.bounds.width > 0 && e.bounds.height > 0 && f.offscreen == std::optional<bool>(false);
  // `checked`, `selected` and `expanded` stay unset when the pattern is not offered or has no
  // state, so a false there was really read.
  if (f.toggle.offered && f.toggle.state) {
    switch (*f.toggle.state) {
      case 0: e.checked = "false"; break;
      case 1: e.checked = "true"; break;
      case 2: e.checked = "mixed"; break;
      default: break;
    }
  }
  if (f.selection_item.offered && f.selection_item.state) e.selected = *f.selection_item.state;
  if (f.expand_collapse.offered && f.expand_collapse.state) {
    const auto s = *f.expand_collapse.state;
    // Partly expanded (2) counts as expanded; a leaf (3) has nothing to expand and stays unset.
    if (s == 0) e.expanded = false;
    else if (s == 1 || s == 2) e.expanded = true;
  }
  if (f.name) e.name = std::string(ql_core::trim_white_space(*f.name));
  e.automation_id = f.automation_id.value_or("");
  e.class_name = f.class_name.value_or("");
  e.enabled = f.enabled.value_or(true);
  e.focused = f.has_keyboard_focus.value_or(false);
  return e;
}

std::optional<std::string> name_from_content(const ql_winapi::Automation& automation,
                                             const ql_winapi::UiElement& element) {
  auto names = ql_winapi::descendant_names(automation, element);
  if (!names) return std::nullopt;
  return first_name(*names, 1);
}

ElementFacts describe_and_name(const ql_winapi::Automation& automation, const ql_winapi::CachedElement& element) {
  auto facts = describe_uia_element(element.facts);
  if (facts.name.empty() && is_content_named_role(facts.role))
    facts.name = name_from_content(automation, element.element).value_or("");
  return facts;
}

std::expected<std::optional<Element>, Failure> find_elements(WorkerUia& uia, const std::vector<WindowInfo>& windows,
                                                             const Query& query) {
  ql_winapi::Condition condition;
  if (query.role) {
    const auto id = ql_winapi::control_type_id(normalize_role(*query.role));
    // An unknown role is an error rather than an empty result, and is reported before any window
    // is searched.
    if (!id) {
      std::string all;
      for (auto r : desktop_roles()) all += (all.empty() ? "" : ", ") + std::string(r);
      return std::unexpected(Failure{FailureKind::Error, fmt::format("unknown role {}; desktop roles: {}", *query.role, all)});
    }
    condition.control_type = *id;
  }
  condition.automation_id = query.automation_id;
  condition.class_name = query.class_name;

  std::vector<Candidate> candidates;
  for (const auto& window : windows) {
    auto root = ql_winapi::window_element(uia.automation, window.handle);
    // A window that gives no element, or whose search fails, is skipped. If that happens to all of
    // them, the result is "nothing found", not an error.
    if (!root) continue;
    auto found = ql_winapi::find_all_cached(uia.automation, *root, condition);
    if (!found) continue;
    // The cap applies before the name and text filters, so a match past the first 2000 hits of a
    // window is not seen.
    const std::size_t take = std::min(found->size(), kFindLimitPerWindow);
    for (std::size_t i = 0; i < take; ++i)
      candidates.push_back(Candidate{describe_and_name(uia.automation, (*found)[i]), (*found)[i].element, &window});
  }

  if (query.name) {
    const std::string want = ql_core::collapse_whitespace(*query.name);
    std::vector<std::string> names;
    names.reserve(candidates.size());
    for (const auto& c : candidates) names.push_back(ql_core::collapse_whitespace(c.facts.name));
    std::vector<Candidate> exact;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (names[i] == want) exact.push_back(candidates[i]);
    // Matching part of a name, without case, is only the fallback. Among "Save" and "Save As", the
    // query "Save" keeps the first alone, while "save" equals neither and keeps both. An empty
    // name picks the unnamed elements, or everything if there are none.
    if (exact.empty()) {
      const std::string lower_want = lower_text(want);
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (lower_text(names[i]).find(lower_want) != std::string::npos) exact.push_back(candidates[i]);
    }
    candidates = std::move(exact);
  }
  if (query.text) {
    const std::string want = lower_text(ql_core::collapse_whitespace(*query.text));
    const auto holds = [&](std::string_view text) {
      return lower_text(ql_core::collapse_whitespace(text)).find(want) != std::string::npos;
    };
    // The value was already cut to 500 characters, so text further on does not match.
    std::erase_if(candidates, [&](const Candidate& c) {
      return !holds(c.facts.name) && !(c.facts.value && holds(*c.facts.value));
    });
  }
  if (candidates.empty()) return std::nullopt;
  // All windows have been searched by now, so a visible element in a later window wins over a
  // hidden one in the first. With none visible, the first candidate is returned with `visible`
  // false.
  auto picked = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.facts.visible; });
  if (picked == candidates.end()) picked = candidates.begin();

  Element e;
  e.id = register_uia_element(uia.elements, picked->window->handle, picked->element);
  e.role = picked->facts.role;
  e.name = picked->facts.name;
  e.automation_id = picked->facts.automation_id;
  e.class_name = picked->facts.class_name;
  e.value = picked->facts.value;
  e.visible = picked->facts.visible;
  e.enabled = picked->facts.enabled;
  e.bounds = picked->facts.bounds;
  e.window = picked->window->title;
  return e;
}

}  // namespace ql_desktop
