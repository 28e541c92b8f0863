#pragma once
// UI Automation. So far: creating the automation object, and counting what a window shows.
#include <cstdint>
#include <expected>
#include <memory>

#include "ql_winapi/types.h"

namespace ql_winapi {

// The automation object (IUIAutomation); moves, does not copy.
class Automation {
 public:
  Automation() = default;
  explicit Automation(std::shared_ptr<void> object) : object_(std::move(object)) {}
  const std::shared_ptr<void>& object() const { return object_; }

 private:
  std::shared_ptr<void> object_;
};

// Creates the automation object (CoCreateInstance of CUIAutomation).
std::expected<Automation, WinError> create_automation();

// The number of descendants of the window's element in the control view.
std::expected<std::uint32_t, WinError> count_control_descendants(const Automation& automation, WindowHandle window);

}  // namespace ql_winapi
