#pragma once
// Elements through UI Automation: the role vocabulary, what the worker knows of one element,
// naming from content, and the find operation over the open application's windows.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"
#include "ql_winapi/uia.h"

namespace ql_desktop {

struct WindowInfo;
struct WorkerUia;

inline constexpr std::size_t kFindLimitPerWindow = 2000;

// The 41 role names in the order the unknown-role message lists them.
const std::array<std::string_view, 41>& desktop_roles();
// A query's role: trimmed, ASCII lower-cased, an alias of the journey language replaced.
std::string normalize_role(std::string_view role);
// "unknown" outside the table or when unreadable.
std::string role_name(std::optional<std::int32_t> control_type);
bool is_content_named_role(std::string_view role);

// What the worker knows of one element, from its cached facts.
struct ElementFacts {
  std::string name;  // trimmed
  std::string automation_id;
  std::string class_name;
  std::optional<std::string> value;  // never a password's; at most 500 characters
  std::string role;
  Rect bounds;
  std::optional<std::string> checked;  // "false", "true", "mixed"
  bool visible = false;
  bool enabled = true;
  bool focused = false;
  std::optional<bool> selected;
  std::optional<bool> expanded;
};

ElementFacts describe_uia_element(const ql_winapi::CachedFacts& facts);
// The first non-blank raw-view name up to four levels below the element.
std::optional<std::string> name_from_content(const ql_winapi::Automation& automation,
                                             const ql_winapi::UiElement& element);
// The facts, an unnamed element of a content-named role named from its content.
ElementFacts describe_and_name(const ql_winapi::Automation& automation, const ql_winapi::CachedElement& element);

// Finds one element over `windows` (the one to act on first); none when nothing matches.
std::expected<std::optional<Element>, Failure> find_elements(WorkerUia& uia, const std::vector<WindowInfo>& windows,
                                                             const Query& query);

}  // namespace ql_desktop
