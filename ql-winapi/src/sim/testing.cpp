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

void use_clock(Clock* clock) {
  auto& s = sim::state();
  std::lock_guard lock(s.mutex);
  s.clock = clock;
}

std::vector<std::string> take_events() {
  auto lock = sim::lock_and_advance();
  return std::exchange(sim::state().events, {});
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
