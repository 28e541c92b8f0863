// The simulated desktop's model shared by its facilities and its loader: element trees and
// their reactions, the windows on screen, and the tray's files.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "ql_core/json.h"
#include "ql_winapi/tray.h"
#include "ql_winapi/uia.h"
#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;
using nlohmann::json;

namespace {

// Accepts the number itself, without a range check, or a name whose position in the list is the
// number: with off, on, mixed, "mixed" gives 2. Anything else gives no state.
std::optional<std::int32_t> state_number(const json& v, std::initializer_list<const char*> names) {
  if (v.is_number_integer()) return v.get<std::int32_t>();
  if (!v.is_string()) return std::nullopt;
  std::int32_t i = 0;
  for (const char* n : names) {
    if (v.get<std::string>() == n) return i;
    ++i;
  }
  return std::nullopt;
}

Rect rect_of(const json& r) { return Rect{r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)}; }

// Builds the element and its children recursively. Parents own their children through shared
// pointers, while the parent link is a plain pointer, which avoids an ownership cycle.
std::shared_ptr<Element> make_element(const Window& w, const json& spec, Element* parent) {
  auto e = std::make_shared<Element>();
  e->window = w.handle;
  e->parent = parent;
  const std::string role = spec.value("role", std::string("pane"));
  // A known role decides the type; the numeric control_type counts only for a role that has no id.
  e->control_type = control_type_id(role).value_or(spec.value("control_type", 0));
  e->name = spec.value("name", std::string());
  e->automation_id = spec.value("automation_id", std::string());
  e->class_name = spec.value("class", std::string());
  // An element without bounds covers its parent, and a root covers the window.
  e->bounds = spec.contains("bounds") ? rect_of(spec["bounds"]) : (parent ? parent->bounds : w.bounds);
  e->offscreen = spec.value("offscreen", false);
  e->enabled = spec.value("enabled", true);
  e->focusable = spec.value("focusable", role == "edit");
  e->password = spec.value("password", false);
  e->raw_only = spec.value("raw", false);
  if (spec.contains("value")) e->value = spec["value"].get<std::string>();
  e->read_only = spec.value("read_only", false);
  // Being read-only is a trait of a value, so such an element gets an empty one if none was given.
  if (e->read_only && !e->value) e->value = "";
  // An unrecognised state name leaves toggle unset, and a click then does not treat the element as
  // a toggle.
  if (spec.contains("toggle")) e->toggle = state_number(spec["toggle"], {"off", "on", "mixed"});
  e->toggle_flips = spec.value("toggle_flips", std::string("now"));
  if (spec.contains("selected")) e->selected = spec["selected"].get<bool>();
  if (spec.contains("expand")) e->expand = state_number(spec["expand"], {"collapsed", "expanded", "partial", "leaf"});
  e->invoke = spec.value("invoke", false);
  e->scroll_item = spec.value("scroll_item", false);
  e->hangs = spec.value("hangs", false);
  e->unreadable = spec.value("unreadable", std::vector<std::string>());
  e->on_invoke = spec.value("on_invoke", json());
  e->on_toggle = spec.value("on_toggle", json());
  if (spec.contains("ocr_from")) e->ocr_from = spec["ocr_from"].get<std::uint32_t>();
  e->color = spec.value("color", e->color);
  for (const auto& c : spec.value("children", json::array())) e->children.push_back(make_element(w, c, e.get()));
  return e;
}

// Searches depth first, parent before children, so with duplicate ids the first in document order
// wins.
Element* find_by_id(Element& e, std::string_view automation_id) {
  if (e.automation_id == automation_id) return &e;
  for (auto& c : e.children)
    if (auto* f = find_by_id(*c, automation_id)) return f;
  return nullptr;
}

}  // namespace

// The element must have a toggle state; it is read without a check.
void sim::flip(Element& e) { e.toggle = *e.toggle == 1 ? 0 : 1; }

bool sim::Element::unreadable_property(std::string_view property) const {
  return std::find(unreadable.begin(), unreadable.end(), property) != unreadable.end();
}

// The root's name, class and bounds come from the window. Of the window's spec just the role, the
// elements and the automation id are passed on, so other element keys set there have no effect on
// the root.
std::shared_ptr<Element> sim::make_elements(Window& w, const json& spec) {
  json root = {{"role", spec.value("role", std::string("window"))},
               {"name", w.title},
               {"class", w.class_name},
               {"children", spec.value("elements", json::array())}};
  if (spec.contains("automation_id")) root["automation_id"] = spec["automation_id"];
  auto e = make_element(w, root, nullptr);
  e->bounds = w.bounds;
  // Walks the elements and their JSON side by side, which works because make_element keeps the
  // order of the children. If several are marked, the last one visited gets the focus. The lambda
  // receives itself as an argument in order to recurse.
  const auto find_focus = [&](const auto& self, const std::shared_ptr<Element>& at, const json& at_spec) -> void {
    auto kids = at_spec.value("children", json::array());
    for (std::size_t i = 0; i < at->children.size() && i < kids.size(); ++i) {
      if (kids[i].value("focus", false)) w.focus = at->children[i];
      self(self, at->children[i], kids[i]);
    }
  };
  find_focus(find_focus, e, root);
  return e;
}

// A delayed toggle has no timer of its own: it happens when the element is next settled at or
// after its time. Clearing flip_at first makes it happen once.
void sim::settle(State& s, Element& e) {
  if (e.flip_at && clock(s).now() >= *e.flip_at) {
    e.flip_at.reset();
    flip(e);
  }
}

// Applies a reaction's parts in a fixed order: change the target, open windows, close windows. The
// default reaction is JSON null, which is no object and does nothing.
void sim::react(State& s, const Element& e, const json& reaction) {
  if (!reaction.is_object()) return;
  if (auto target = reaction.value("target", std::string()); !target.empty()) {
    for (auto& w : s.windows) {
      if (!w->root || !window_exists(s, *w)) continue;
      if (auto* t = find_by_id(*w->root, target)) {
        if (reaction.contains("name")) t->name = reaction["name"].get<std::string>();
        if (reaction.contains("value")) t->value = reaction["value"].get<std::string>();
        // Ends the search at the first existing window that holds the target, even if others use
        // the same id.
        break;
      }
    }
  }
  auto from = find_window(s, e.window);
  if (reaction.contains("open") && from) {
    // The new windows belong to the process of the window whose element caused them.
    add_windows(s, from->process, reaction["open"], clock(s).now());
    advance(s);
  }
  if (auto title = reaction.value("close", std::string()); !title.empty()) {
    // Closes every visible window with that title, minimized ones included.
    for (auto& w : s.windows)
      if (w->title == title && window_exists(s, *w) && !w->hidden) w->closed = true;
    advance(s);
  }
}

// Lists windows back to front: drawing takes them in this order and window_at walks it backwards
// to find the topmost. Equal z values keep the order of s.windows.
std::vector<std::shared_ptr<Window>> sim::shown_windows(State& s) {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : s.windows)
    if (window_exists(s, *w) && !w->hidden && !w->minimized && w->process->session == s.session) out.push_back(w);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->z < b->z; });
  return out;
}

namespace {
bool inside(const Rect& r, std::int32_t x, std::int32_t y) {
  // Right and bottom edges are outside: x 5 with width 10 covers 5 to 14. Comparing offsets avoids
  // adding the width to x, which could overflow.
  return x >= r.x && y >= r.y && x - r.x < r.width && y - r.y < r.height;
}
}  // namespace

std::shared_ptr<Window> sim::window_at(State& s, std::int32_t x, std::int32_t y) {
  auto shown = shown_windows(s);
  for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    if (inside((*it)->bounds, x, y)) return *it;
  return nullptr;
}

// Later children lie on top, hence the reverse walk. The first child hit is final, with no return
// to its siblings, and a child outside its parent's bounds is not found. Skipping a raw-only or
// offscreen element skips its whole subtree.
Element* sim::element_at(Element& root, std::int32_t x, std::int32_t y) {
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) {
    auto& c = **it;
    if (c.raw_only || c.offscreen || !inside(c.bounds, x, y)) continue;
    return element_at(c, x, y);
  }
  return &root;
}

namespace sim {

nlohmann::json tray_state_value(const State& s) {
  nlohmann::json out{{"icon", s.icon.has_value()}, {"menu", s.last_menu}};
  out["tooltip"] = s.icon ? nlohmann::json(s.icon->tooltip) : nlohmann::json(nullptr);
  return out;
}

void write_tray_state(State& s) {
  if (!s.root) return;
  const auto out = tray_state_value(s);
  const auto path = *s.root / "tray-state.json";
  // Written beside the target and then renamed over it, so a reader does not meet a half-written
  // file.
  const auto temp = *s.root / "tray-state.json.tmp";
  {
    // The surrounding block closes the stream, and so flushes it, before the rename.
    std::ofstream f(temp, std::ios::trunc);
    if (!f) return;
    f << ql_core::json_text(out) << '\n';
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

// A line is a word and an optional number, such as "right 3"; without the number, choice stays 0.
// The line is logged as an event even if the word is unknown.
void apply_tray_input(State& s, std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string what;
  std::uint32_t choice = 0;
  words >> what >> choice;
  if (what.empty()) return;
  s.events.push_back("tray " + std::string(line));
  if (what == "taskbar-restart") {
    // A new taskbar has lost its icons. Hidden windows still open are then sent the TaskbarCreated
    // message, if it was registered, as the cue to add the icon again.
    s.icon.reset();
    write_tray_state(s);
    if (auto it = s.registered_messages.find("TaskbarCreated"); it != s.registered_messages.end())
      for (const auto& w : s.windows)
        if (w->hidden && !w->closed) s.queue.push_back(Posted{w->handle, 0, it->second, 0, 0});
    s.changed.notify_all();
    return;
  }
  static const std::map<std::string, std::uint32_t> buttons{
      {"left", kWmLButtonUp}, {"right", kWmRButtonUp},   {"middle", kWmMButtonUp},     {"move", kWmMouseMove},
      {"context", kWmContextMenu}, {"select", kNinSelect}, {"keyselect", kNinKeySelect}};
  auto b = buttons.find(what);
  if (b == buttons.end() || !s.icon) return;
  // Posted to the icon's window as its own callback message, with the icon id and then the mouse
  // or select message as the last two values.
  s.queue.push_back(Posted{s.icon->window, choice, s.icon->callback_message, s.icon->id,
                           static_cast<std::intptr_t>(b->second)});
  s.changed.notify_all();
}

void read_tray_input(State& s) {
  if (!s.root) return;
  std::ifstream in(*s.root / "tray-input", std::ios::binary);
  if (!in) return;
  // Resumes after the lines already handled, so each call applies new ones alone.
  in.seekg(static_cast<std::streamoff>(s.tray_input_read));
  std::string line;
  while (std::getline(in, line)) {
    // At the end of the file without a newline, the piece is not counted and is read again in full
    // on the next call.
    if (in.eof()) break;  // a line still being written
    // The 1 is the newline that getline removes: "left" advances by 5. Binary mode keeps this
    // count equal to the bytes in the file.
    s.tray_input_read += line.size() + 1;
    apply_tray_input(s, line);
  }
}

}  // namespace sim

}  // namespace ql_winapi
