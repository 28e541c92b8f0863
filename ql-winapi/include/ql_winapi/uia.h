#pragma once
// UI Automation: the automation object, searches over a window's control view with the
// element facts fetched in the same call, the control-view subtree of a window, the raw-view
// names below an element, and live calls on one element. Every failure carries its HRESULT;
// an element that is gone answers 0x80040201 (UIA_E_ELEMENTNOTAVAILABLE).
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_winapi/types.h"

namespace ql_winapi {

inline constexpr std::uint32_t kElementNotAvailable = 0x80040201u;  // UIA_E_ELEMENTNOTAVAILABLE
inline constexpr std::uint32_t kUiaTimeout = 0x80131505u;           // UIA_E_TIMEOUT

// Control type ids 50000 (button) to 50040 (app bar), named in lower case without separators.
inline constexpr std::int32_t kFirstControlType = 50000;
inline constexpr std::array<std::string_view, 41> kControlTypeNames{
    "button",    "calendar",   "checkbox",  "combobox",  "edit",       "hyperlink",    "image",
    "listitem",  "list",       "menu",      "menubar",   "menuitem",   "progressbar",  "radiobutton",
    "scrollbar", "slider",     "spinner",   "statusbar", "tab",        "tabitem",      "text",
    "toolbar",   "tooltip",    "tree",      "treeitem",  "custom",     "group",        "thumb",
    "datagrid",  "dataitem",   "document",  "splitbutton", "window",   "pane",         "header",
    "headeritem", "table",     "titlebar",  "separator", "semanticzoom", "appbar"};
inline constexpr std::int32_t kMenuItemControlType = 50011;

// The name of a control type id; empty outside the table.
std::string_view control_type_name(std::int32_t id);
// The id of a name of the table; absent for any other text.
std::optional<std::int32_t> control_type_id(std::string_view name);

// The automation object (IUIAutomation).
class Automation : public SystemObject {
  using SystemObject::SystemObject;
};

// One UI Automation element.
class UiElement : public SystemObject {
  using SystemObject::SystemObject;
};

// A pattern fetched into the cache: whether the element offers it, and its state when readable.
template <class T>
struct CachedPattern {
  bool offered = false;
  std::optional<T> state;
  bool operator==(const CachedPattern&) const = default;
};

// The thirteen cached properties and four cached patterns of one element; each property is
// absent when it cannot be read.
struct CachedFacts {
  std::optional<std::int32_t> control_type;
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<bool> offscreen;
  std::optional<bool> enabled;
  std::optional<bool> has_keyboard_focus;
  std::optional<Rect> bounds;
  std::optional<bool> password;
  CachedPattern<std::string> value;         // ValuePattern: the value
  CachedPattern<std::int32_t> toggle;       // TogglePattern: 0 off, 1 on, 2 indeterminate
  CachedPattern<bool> selection_item;       // SelectionItemPattern: is selected
  CachedPattern<std::int32_t> expand_collapse;  // 0 collapsed, 1 expanded, 2 partially, 3 leaf
  bool operator==(const CachedFacts&) const = default;
};

struct CachedElement {
  UiElement element;
  CachedFacts facts;
};

// One element of a fetched control-view subtree with its cached children; `children` absent
// when they cannot be read.
struct CachedNode {
  CachedElement self;
  std::optional<std::vector<CachedNode>> children;
};

// A raw-view name below an element, with its own names below; `name` absent when unreadable.
struct NameNode {
  std::optional<std::string> name;
  std::vector<NameNode> children;
};

// The search condition over the control view: each present field must match exactly.
struct Condition {
  std::optional<std::int32_t> control_type;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
};

// Creates the automation object (CoCreateInstance of CUIAutomation8, else CUIAutomation),
// with 10 s connection and transaction time-outs where they can be set, and its cache requests.
std::expected<Automation, WinError> create_automation();

// The number of descendants of the window's element in the control view.
std::expected<std::uint32_t, WinError> count_control_descendants(const Automation& automation, WindowHandle window);

// The window's element (ElementFromHandle).
std::expected<UiElement, WinError> window_element(const Automation& automation, WindowHandle window);

// Every control-view element of the element's subtree (itself included) that meets the
// condition, in tree order, with its facts (FindAllBuildCache, TreeScope_Subtree).
std::expected<std::vector<CachedElement>, WinError> find_all_cached(const Automation& automation,
                                                                   const UiElement& root,
                                                                   const Condition& condition);

// The element's control-view subtree with every node's facts (BuildUpdatedCache).
std::expected<CachedNode, WinError> fetch_subtree(const Automation& automation, const UiElement& root);

// The raw-view names of the element's descendants (BuildUpdatedCache, TreeScope_Descendants).
std::expected<std::vector<NameNode>, WinError> descendant_names(const Automation& automation,
                                                                const UiElement& element);

// Live reads and calls on one element.
std::expected<Rect, WinError> current_bounds(const UiElement& element);
std::expected<bool, WinError> current_offscreen(const UiElement& element);
std::expected<std::int32_t, WinError> current_control_type(const UiElement& element);
std::expected<bool, WinError> current_keyboard_focusable(const UiElement& element);
std::expected<void, WinError> set_focus(const UiElement& element);

enum class Pattern : std::uint8_t { Toggle, Invoke, SelectionItem, ExpandCollapse, Value, ScrollItem };
// Whether GetCurrentPatternAs gives the pattern; a failing call reads as false.
bool has_pattern(const UiElement& element, Pattern pattern);

std::expected<std::int32_t, WinError> toggle_state(const UiElement& element);
std::expected<void, WinError> toggle(const UiElement& element);
std::expected<void, WinError> invoke(const UiElement& element);
std::expected<void, WinError> select_item(const UiElement& element);
std::expected<std::int32_t, WinError> expand_collapse_state(const UiElement& element);
std::expected<void, WinError> expand(const UiElement& element);
std::expected<void, WinError> collapse(const UiElement& element);
std::expected<bool, WinError> value_read_only(const UiElement& element);
std::expected<void, WinError> set_value(const UiElement& element, std::string_view value);
std::expected<void, WinError> scroll_into_view(const UiElement& element);

}  // namespace ql_winapi
