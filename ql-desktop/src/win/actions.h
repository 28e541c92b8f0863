#pragma once
// Acting on a found element: a click through the pattern that fits or the mouse, a fill
// through the value pattern or the keyboard. Each answers how it was done.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ql_desktop/protocol.h"
#include "win/mod.h"

namespace ql_desktop {

// "toggle", "invoke", "select", "expand" or "physical".
std::expected<std::string, Failure> click_element(WorkerEnv& env, WorkerState& state, std::uint32_t id,
                                                  std::uint32_t count);
// "value" or "keyboard"; `clear` is a fill with the empty text.
std::expected<std::string, Failure> fill_element(WorkerEnv& env, WorkerState& state, std::uint32_t id,
                                                 std::string_view text);

}  // namespace ql_desktop
