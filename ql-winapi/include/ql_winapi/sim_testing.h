#pragma once
// For tests only: the simulated Windows computer behind the facilities of this library.
//
// A description (the content of desktop.json in the simulation's folder) says what the
// computer holds and how its programs behave:
//   "session" (the caller's session id, 1), "user" ("user"), "input_desktop" ("Default";
//   a name, or null when none opens), "screen" ({x, y, width, height}),
//   "automation_error" / "activation_manager_error" ({hresult, message}: creating fails),
//   "environment" ({NAME: value} over the usual folders), "known_folders" ({"programs",
//   "common_programs"}: a path, or null when unknown),
//   "files" ([{path, description?}]: existing files; no description, no version resource),
//   "folders" ([path]),
//   "shortcuts" ([{menu: "user"|"common", path (below the menu's programs folder), target,
//   arguments, working_dir, unreadable}]),
//   "app_paths" ([{view: "user"|"machine64"|"machine32", subkey, value?, expand}]),
//   "packaged" ([{name, id (the parsing name), image (the started process's path),
//   name_unreadable, activation_error}]),
//   "programs" ([{path, start_error: {code, message}, launches (another program started
//   before this one exits), exit_after_ms, image_unreadable, windows: [{title, class, bounds,
//   minimized, app_user_model_id, controls (UI Automation descendants, 10), after_ms,
//   until_ms, on_close: "close"|"ignore"|"prompt", focus (takes the input on appearing)}]}]),
//   Each window may also give "color" (0xRRGGBB), "noise" (its picture is noise), "role" and
//   "automation_id" of its own element, and "elements": a tree of [{role (a control type
//   name), name, automation_id, class, bounds, offscreen, enabled, focus (has the keyboard
//   focus), focusable, password, raw (raw view only), value (the value pattern), read_only,
//   toggle ("off"|"on"|"mixed"), toggle_flips ("now"|"late": 200 ms on|"never"), selected
//   (selection item), expand ("collapsed"|"expanded"|"partial"|"leaf"), invoke, scroll_item,
//   unreadable ([property names]), hangs (pattern calls time out after 10 s), on_invoke /
//   on_toggle ({target: automation id, name, value, open: [window], close: title}), ocr_from
//   (legible only from this reduction on), color, children}].
//   "input": {block_after (events), double_click_ms}, "capture": {fails: "dc"|"bitblt"|
//   "dibits"}, "jpeg": {fails: {hresult, message}, hangs}, "ocr": {missing, max_dimension,
//   hangs, fails: {hresult, message}}.
//   "running" ([{path, session}]: started at load), "foreground" (the title of the window
//   that has the input at load), "raise": "works"|"refused"|"lost" with "thief" (the title
//   of the window that keeps the input), "tray": {"window_fails": true}.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ql_winapi/clock.h"

namespace ql_winapi::sim_testing {

// Replaces the computer with the one described; the processes of the previous one end.
// With a folder, the tray reads its input from and writes its state to files there.
void load_desktop(const nlohmann::json& description, std::optional<std::filesystem::path> folder = std::nullopt);
// Adds files, folders, shortcuts and App Paths entries, as a description gives them.
void extend_desktop(const nlohmann::json& more);
// The clock windows appear and vanish by; nullptr for the steady clock.
void use_clock(Clock* clock);
// Everything done to the computer since the last call, one line each ("start {command line}
// in {folder}", "activate {id}", "terminate {image} {code}", "close {title}", "raise {title}",
// "restore {title}", "tray {input}", "menu" when one is shown).
std::vector<std::string> take_events();
// User tokens taken and not yet closed.
int open_user_tokens();
// The processes started as a session's user: {"session", "desktop" (text or null),
// "command_line"}, in order.
std::vector<nlohmann::json> spawned_as_user();
// Input sent since the last call, one line each: "move x,y", "down x,y", "up x,y",
// "key {vk} {scan} down|up[ ext]", "unicode {unit as 4 hex digits} down|up".
std::vector<std::string> take_input();
// The state of the first element (any window) with the automation id: {name, value, keyed,
// toggle, selected, expand, offscreen, focused}; null when there is none.
nlohmann::json element_state(std::string_view automation_id);
// A user action on the tray icon, as a line of the tray input file.
void tray_input(std::string_view line);
// {"icon": shown, "tooltip": text or null, "menu": the last menu's items or null}.
nlohmann::json tray_state();

// A clock that never moves by itself: sleeping moves it.
class VirtualClock final : public Clock {
 public:
  time_point now() override;
  void sleep_for(duration d) override;
  void advance(duration d) { sleep_for(d); }

 private:
  std::mutex mutex_;
  time_point now_{};
};

}  // namespace ql_winapi::sim_testing
