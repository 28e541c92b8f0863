#pragma once
// The records that desktop worker answers carry in their `ok` value, with the worker's writers
// (JSON values, keys in byte order) and the agent's readers (an object, or the positional array
// of the fields in declared order). Reading errors are the JSON reader's texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_core/json_reader.h"
#include "ql_winapi/types.h"

namespace ql_desktop {

// Screen pixels of the virtual desktop (x and y negative left of and above the primary
// monitor): the facilities' rectangle, carried as they give it.
using Rect = ql_winapi::Rect;

// What the worker tells about itself and its desktop.
struct Hello {
  std::uint32_t protocol = 0;
  std::string version;
  std::uint32_t session = 0;
  std::string user;  // DOMAIN\user
  bool interactive = false;
  Rect screen;
  bool operator==(const Hello&) const = default;
};

// One application the worker can open.
struct App {
  std::string name;
  std::string title;
  std::vector<std::string> aliases;
  std::string kind;    // "exe" or "packaged"
  std::string target;  // opaque to the agent
  bool operator==(const App&) const = default;
};

// One top-level window.
struct Window {
  std::string title;
  std::uint32_t process_id = 0;
  std::string process;  // full image path; empty when unreadable
  Rect bounds;
  bool operator==(const Window&) const = default;
};

// One element a find answered; `id` names it in later requests of the same worker.
struct Element {
  std::uint32_t id = 0;
  std::string role;
  std::string name;
  std::string automation_id;  // automationId, left out when empty
  std::string class_name;     // className, left out when empty
  std::optional<std::string> value;
  bool visible = false;
  bool enabled = false;
  Rect bounds;
  std::string window;
  bool operator==(const Element&) const = default;
};

// One node of a desktop accessibility tree; absent fields and empty children are left out.
struct Node {
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> automation_id;  // automationId
  std::optional<std::string> checked;        // "true", "false" or "mixed"
  std::optional<bool> disabled;
  std::optional<bool> expanded;
  std::optional<bool> focused;
  std::optional<bool> selected;
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
};

// A captured picture: a whole PNG or JPEG file in Base64.
struct Image {
  std::string data;
  std::string media_type;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

// Writers; none can fail.
nlohmann::json rect_to_value(const Rect& r);
nlohmann::json hello_to_value(const Hello& h);
nlohmann::json app_to_value(const App& a);
nlohmann::json window_to_value(const Window& w);
nlohmann::json app_list_to_value(std::span<const App> apps);
nlohmann::json window_list_to_value(std::span<const Window> windows);
nlohmann::json element_to_value(const Element& e);
nlohmann::json node_to_value(const Node& n);
nlohmann::json image_to_value(const Image& i);

// Readers, from a value (an nlohmann value converts) or straight from a text. Rect, Hello, App
// and Window need every field; Element, Node and Image fill the fields their wire form may
// leave out with defaults.
ql_core::Result<Rect> rect_from_value(ql_core::json_reader::Value v);
ql_core::Result<Hello> hello_from_value(ql_core::json_reader::Value v);
ql_core::Result<App> app_from_value(ql_core::json_reader::Value v);
ql_core::Result<Window> window_from_value(ql_core::json_reader::Value v);
ql_core::Result<std::vector<App>> app_list_from_value(ql_core::json_reader::Value v);
ql_core::Result<std::vector<Window>> window_list_from_value(ql_core::json_reader::Value v);
ql_core::Result<Element> element_from_value(ql_core::json_reader::Value v);
ql_core::Result<Node> node_from_value(ql_core::json_reader::Value v);
ql_core::Result<Image> image_from_value(ql_core::json_reader::Value v);

// The text of `desktop apps --json`: two-space indented, members in declared order, without
// a final line feed.
std::string serialize_app_list(std::span<const App> apps);

}  // namespace ql_desktop
