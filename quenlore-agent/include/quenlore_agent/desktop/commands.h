#pragma once
// `desktop apps` and `desktop inspect` (declared with the other local commands in local.h).
#include <span>
#include <string>

#include "ql_desktop/records.h"

namespace quenlore_agent {

// The table of `desktop apps`: NAME (at least 4 wide, as wide as the longest name), KIND (8),
// TITLE, widths in terminal cells; a value longer than its column is printed whole. Control
// characters in the values are escaped for the terminal.
std::string render_app_table(std::span<const ql_desktop::App> apps);
// The line `desktop inspect` prints for the opened window: "{title} ({process}, pid {id})",
// control characters escaped for the terminal.
std::string render_window_line(const ql_desktop::Window& window);

}  // namespace quenlore_agent
