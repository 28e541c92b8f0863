// Windows of the simulated desktop.
#include "ql_winapi/window.h"

#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

// Sorted from the highest z to the lowest, so the frontmost window comes first; equal z keeps the
// order of s.windows. Hidden windows are listed whatever their session, visible ones only when
// their process belongs to s.session.
std::vector<WindowHandle> top_level_windows() {
  auto lock = lock_and_advance();
  auto& s = state();
  std::vector<const Window*> shown;
  // Windows of other sessions live on other desktops.
  for (const auto& w : s.windows)
    if (window_exists(s, *w) && (w->hidden || w->process->session == s.session)) shown.push_back(w.get());
  std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->z > b->z; });
  std::vector<WindowHandle> out;
  for (auto* w : shown) out.push_back(w->handle);
  return out;
}

std::optional<WindowFacts> visible_window_facts(WindowHandle window) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto w = find_window(s, window);
  if (!w || w->hidden) return std::nullopt;
  return WindowFacts{w->process->pid, w->title, w->class_name, w->bounds, w->app_user_model_id, w->minimized};
}

std::optional<WindowHandle> foreground_window() {
  auto lock = lock_and_advance();
  return state().foreground;
}

void raise_window(WindowHandle window) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto w = find_window(s, window);
  if (!w) return;
  // The event is recorded and the minimized flag cleared before s.raise is looked at, so a refused
  // or lost raise still leaves both effects.
  s.events.push_back("raise " + w->title);
  w->minimized = false;
  if (s.raise == "refused") return;
  // The foreground goes to the last visible window titled s.thief, or to none without a match; the
  // raised window keeps its old z.
  if (s.raise == "lost") {
    s.foreground.reset();
    for (const auto& other : s.windows)
      if (other->title == s.thief && window_exists(s, *other) && !other->hidden) s.foreground = other->handle;
    return;
  }
  w->z = ++s.next_z;
  s.foreground = w->handle;
}

void restore_window(WindowHandle window) {
  auto lock = lock_and_advance();
  auto& s = state();
  if (auto w = find_window(s, window)) {
    s.events.push_back("restore " + w->title);
    w->minimized = false;
  }
}

// True means the request was accepted, not that the window closed: "ignore" and "prompt" both
// return true with it still open.
bool post_close(WindowHandle window) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto w = find_window(s, window);
  if (!w || w->hidden) return false;
  s.events.push_back("close " + w->title);
  if (w->on_close == "ignore") return true;
  if (w->on_close == "prompt") {
    // Asks whether to save; the window stays while the question is open.
    w->on_close = "ignore";
    // on_close is already "ignore" here, so a repeated close request adds no second dialog.
    add_windows(s, w->process,
                nlohmann::json::array({{{"title", "Save changes?"}, {"class", "#32770"}, {"focus", true}}}),
                clock(s).now());
    advance(s);
    return true;
  }
  w->closed = true;
  // The process ends with its last open window. Hidden windows still count, since only closed is
  // tested.
  bool others = false;
  for (const auto& o : s.windows)
    if (o != w && o->process == w->process && !o->closed) others = true;
  if (!others) end_process(s, *w->process);
  advance(s);
  return true;
}

Rect virtual_screen() {
  auto lock = lock_and_advance();
  return state().screen;
}

}  // namespace ql_winapi
