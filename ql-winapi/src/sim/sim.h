#pragma once
// The simulated Windows computer behind the desktop facilities: one process-wide state,
// loaded from desktop.json in the simulation's folder at first use (or handed over by a
// test), guarded by one lock. Programs started on it are real child processes (stand-ins
// that end when their standard input closes, so none outlives the process that started
// them); windows appear and vanish on the shared clock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ql_core/process.h"
#include "ql_winapi/clock.h"
#include "ql_winapi/shell.h"
#include "ql_winapi/tray.h"
#include "ql_winapi/types.h"

namespace ql_winapi::sim {

// A Windows path as a lookup key: ASCII letters lower-cased, '/' as '\', no trailing '\'.
std::string path_key(std::string_view path);
std::string ascii_lower(std::string_view text);

struct Process {
  std::uint32_t pid = 0;
  std::string image;
  std::uint32_t session = 0;
  bool image_unreadable = false;
  std::optional<Clock::time_point> exit_at;
  bool ended = false;
  ql_core::ChildProcess child;
  ql_core::UniqueFd lifeline;  // the stand-in's standard input
};

// One UI Automation element of a window's content, as desktop.json describes it.
struct Element {
  WindowHandle window{};
  std::int32_t control_type = 50033;  // pane
  std::string name, automation_id, class_name;
  Rect bounds;
  bool offscreen = false;
  bool enabled = true;
  bool focusable = false;
  bool password = false;
  bool raw_only = false;  // outside the control view
  std::optional<std::string> value;  // the value pattern, when present
  bool read_only = false;
  std::optional<std::int32_t> toggle;  // the toggle pattern's state
  std::string toggle_flips = "now";    // "now", "late" (after 200 ms) or "never"
  std::optional<Clock::time_point> flip_at;
  std::optional<bool> selected;        // the selection item pattern
  std::optional<std::int32_t> expand;  // the expand/collapse pattern's state
  bool invoke = false;
  bool scroll_item = false;
  bool hangs = false;  // pattern calls never come back (until the UIA time-out)
  std::vector<std::string> unreadable;
  nlohmann::json on_invoke, on_toggle;
  std::optional<std::uint32_t> ocr_from;  // legible only at this reduction or more
  std::uint32_t color = 0xE1E1E1;
  bool all_selected = false;  // Control+a was pressed in it
  std::string keyed;          // typed into it when it has no value
  Element* parent = nullptr;
  std::vector<std::shared_ptr<Element>> children;

  bool unreadable_property(std::string_view property) const;
};

struct Window {
  WindowHandle handle{};
  std::shared_ptr<Process> process;  // null for message windows
  std::string title;
  std::string class_name;
  Rect bounds;
  bool minimized = false;
  std::optional<std::string> app_user_model_id;
  std::uint32_t controls = 10;
  Clock::time_point appear{};
  std::optional<Clock::time_point> vanish;
  std::string on_close = "close";  // "close", "ignore" or "prompt"
  bool takes_focus = false;
  bool closed = false;
  std::shared_ptr<Element> root;  // its own element, its content below
  std::weak_ptr<Element> focus;   // the element that takes its keys
  std::uint32_t color = 0xF0F0F0;
  bool noise = false;             // its picture is noise
  std::uint64_t z = 0;  // 0 until it has appeared; larger is nearer the front
  // Message windows (hidden, owned by a thread).
  bool hidden = false;
  std::thread::id owner;
  WindowProc proc;
};

struct Shortcut {
  std::string target;
  std::string arguments;
  std::string working_dir;
  bool unreadable = false;
};

struct Posted {
  WindowHandle window{};
  std::uint32_t choice = 0;  // what the user picks in a menu this message shows
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

inline constexpr std::uint32_t kDestroyRequest = 0xFFFFFFF0u;

struct State {
  std::mutex mutex;
  std::condition_variable changed;  // messages posted, windows destroyed
  bool loaded = false;
  std::optional<std::filesystem::path> root;  // where the tray files live
  Clock* clock = nullptr;

  nlohmann::json description = nlohmann::json::object();
  std::uint32_t session = 1;
  std::optional<std::string> input_desktop = "Default";
  Rect screen{0, 0, 1920, 1080};
  std::optional<WinError> automation_error;
  std::optional<WinError> activation_manager_error;
  std::map<std::string, std::string> environment;  // key: lower-case name
  std::optional<std::string> programs_folder, common_programs_folder;
  std::map<std::string, std::optional<std::string>> files;  // key → description
  std::map<std::string, std::string> display_paths;         // key → the path as written
  std::map<std::string, bool> folders;                      // key → exists
  std::map<std::string, Shortcut> shortcuts;                // key of the .lnk file
  std::vector<AppPathsEntry> app_paths[3];
  std::vector<nlohmann::json> packaged;
  std::map<std::string, nlohmann::json> programs;  // key: image path
  std::string raise = "works";
  std::string thief;

  std::vector<std::shared_ptr<Process>> processes;
  std::vector<std::shared_ptr<Window>> windows;
  std::uint64_t next_handle = 0x10010;
  std::uint64_t next_z = 0;
  std::optional<WindowHandle> foreground;
  std::vector<std::string> events;

  // Input, pictures and text recognition.
  std::int32_t cursor_x = 0, cursor_y = 0;
  std::vector<std::string> input_log;
  std::optional<std::uint64_t> input_block_after;
  std::uint64_t input_sent = 0;
  bool ctrl = false, shift = false, alt = false;
  char16_t high_surrogate = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> pressed_at;
  std::uint32_t double_click_ms = 500;
  std::string capture_fails;  // "dc", "bitblt" or "dibits"
  nlohmann::json jpeg = nlohmann::json::object();  // {"fails": {hresult, message}, "hangs": true}
  nlohmann::json ocr = nlohmann::json::object();   // {"missing", "max_dimension", "hangs", "fails"}

  // Tray.
  bool tray_window_fails = false;
  std::map<std::string, std::uint32_t> registered_messages;
  std::deque<Posted> queue;
  std::map<std::thread::id, bool> quit;  // threads asked to leave their loop
  std::map<std::thread::id, bool> looping;
  std::optional<NotifyIcon> icon;
  nlohmann::json last_menu = nullptr;
  std::uint32_t choice_in_dispatch = 0;
  std::uintmax_t tray_input_read = 0;
};

// The state, loaded on first use; its lock is not taken.
State& state();
// Takes the lock and brings the state up to the clock's now.
std::unique_lock<std::mutex> lock_and_advance();
void advance(State& s);
Clock& clock(State& s);

// Replaces the state from a description; kills the processes of the old one.
void load(State& s, const nlohmann::json& description, std::optional<std::filesystem::path> root);
void clear(State& s);
// Adds the files, folders, shortcuts and App Paths entries of a description.
void extend(State& s, const nlohmann::json& more);

std::shared_ptr<Window> find_window(State& s, WindowHandle handle);
bool window_exists(const State& s, const Window& w);
// Starts a program's stand-in with its windows; the launcher rule included.
std::expected<std::shared_ptr<Process>, OsError> start_process(State& s, const std::string& image,
                                                               std::uint32_t session);
void end_process(State& s, Process& p);
void add_windows(State& s, const std::shared_ptr<Process>& p, const nlohmann::json& specs, Clock::time_point at);
std::string expand(const State& s, std::string_view text);

// The element tree of a window from its description.
std::shared_ptr<Element> make_elements(Window& w, const nlohmann::json& spec);
// Brings late toggles up to the clock.
void settle(State& s, Element& e);
// Turns a two-state toggle over.
void flip(Element& e);
// Carries out an element's reaction (another element's name or value, a window opened or closed).
void react(State& s, const Element& e, const nlohmann::json& reaction);
// The window in front at a screen point, and its topmost element there.
std::shared_ptr<Window> window_at(State& s, std::int32_t x, std::int32_t y);
Element* element_at(Element& root, std::int32_t x, std::int32_t y);
// Windows of the caller's session that show on the screen, back to front.
std::vector<std::shared_ptr<Window>> shown_windows(State& s);

// The icon, its tooltip and the last menu shown.
nlohmann::json tray_state_value(const State& s);
// The tray files, when the state has a folder.
void write_tray_state(State& s);
void read_tray_input(State& s);
void apply_tray_input(State& s, std::string_view line);

}  // namespace ql_winapi::sim
