// UI Automation on the simulated desktop: a window's content is the number of controls its
// description gives it.
#include "ql_winapi/uia.h"

#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

std::expected<Automation, WinError> create_automation() {
  auto lock = lock_and_advance();
  auto& s = state();
  if (s.automation_error) return std::unexpected(*s.automation_error);
  return Automation(std::make_shared<int>(0));
}

std::expected<std::uint32_t, WinError> count_control_descendants(const Automation& automation, WindowHandle window) {
  if (!automation.object()) return std::unexpected(WinError{0x80004003u, "Invalid pointer"});
  auto lock = lock_and_advance();
  auto w = find_window(state(), window);
  if (!w) return std::unexpected(WinError{0x80040201u, ""});  // UIA_E_ELEMENTNOTAVAILABLE
  return w->controls;
}

}  // namespace ql_winapi
