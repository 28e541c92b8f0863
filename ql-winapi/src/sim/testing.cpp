/*
 * Lets a test describe the simulated desktop, swap its clock, drive the tray and read back what
 * happened, all through the one shared state object. Loading and changing the clock lock the
 * state's mutex directly; the other calls that reach the state go through lock_and_advance first.
 * Reading the event or input log also empties it, so an entry is handed out once.
 */
#include "ql_winapi/sim_testing.h"

#include "sim/sim.h"

namespace ql_winapi::sim_testing {

void load_desktop(const nlohmann::json& description, std::optional<std::filesystem::path> folder) {
  auto& s = sim::state();
  std::lock_guard lock(s.mutex);
  sim::load(s, description, std::move(folder));
}

void extend_desktop(const nlohmann::json& more) {
  auto lock = sim::lock_and_advance();
  sim::extend(sim::state(), more);
}

// The pointer is kept as it is, without ownership, so the clock has to outlive its use by the
// state.
void use_clock(Clock* clock) {
  auto& s = sim::state();
  std::lock_guard lock(s.mutex);
  s.clock = clock;
}

std::vector<std::string> take_events() {
  auto lock = sim::lock_and_advance();
  return std::exchange(sim::state().events, {});
}

std::vector<std::string> take_input() {
  auto lock = sim::lock_and_advance();
  return std::exchange(sim::state().input_log, {});
}

namespace {
// Depth first, with the element tested before its children, so of several elements sharing an id
// the first in tree order wins.
sim::Element* find_element(sim::Element& e, std::string_view id) {
  if (e.automation_id == id) return &e;
  for (auto& c : e.children)
    if (auto* f = find_element(*c, id)) return f;
  return nullptr;
}
}  // namespace

nlohmann::json element_state(std::string_view automation_id) {
  auto lock = sim::lock_and_advance();
  auto& s = sim::state();
  for (auto& w : s.windows) {
    if (!w->root || !sim::window_exists(s, *w)) continue;
    auto* e = find_element(*w->root, automation_id);
    if (!e) continue;
    sim::settle(s, *e);
    nlohmann::json v = {{"name", e->name}, {"keyed", e->keyed}, {"offscreen", e->offscreen},
                        {"focused", w->focus.lock().get() == e}};
    // A pattern the element lacks becomes JSON null, which keeps it apart from a real value: a
    // toggle that is off reads 0, an element that cannot toggle reads null.
    v["value"] = e->value ? nlohmann::json(*e->value) : nlohmann::json();
    v["toggle"] = e->toggle ? nlohmann::json(*e->toggle) : nlohmann::json();
    v["selected"] = e->selected ? nlohmann::json(*e->selected) : nlohmann::json();
    v["expand"] = e->expand ? nlohmann::json(*e->expand) : nlohmann::json();
    return v;
  }
  return nullptr;
}

void tray_input(std::string_view line) {
  auto lock = sim::lock_and_advance();
  sim::apply_tray_input(sim::state(), line);
}

nlohmann::json tray_state() {
  auto lock = sim::lock_and_advance();
  return sim::tray_state_value(sim::state());
}

Clock::time_point VirtualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::sleep_for(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

}  // namespace ql_winapi::sim_testing
