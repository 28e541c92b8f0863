#pragma once
// The open application: resolving a name, starting and closing it, which windows and
// processes are its own, choosing the window to act on, and bringing it to the foreground.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"
#include "ql_winapi/types.h"
#include "ql_winapi/uia.h"
#include "win/apps.h"
#include "win/mod.h"

namespace ql_desktop {

// The facts of one visible top-level window, read fresh for each use.
struct WindowInfo {
  std::string title;
  std::string class_name;
  std::string process_path;  // empty when unreadable
  std::optional<std::string> app_user_model_id;
  ql_winapi::WindowHandle handle{};
  Rect bounds;
  std::uint32_t process_id = 0;
  bool minimized = false;

  Window record() const { return Window{title, process_id, process_path, bounds}; }
};

// Absent when the handle names no window any more or the window is not visible.
std::optional<WindowInfo> window_info(ql_winapi::WindowHandle handle);
// The visible top-level windows, front to back.
std::vector<WindowInfo> top_level_window_infos();

// Whether the session's input desktop is the normal one ("default", ASCII case ignored).
bool input_desktop_is_default();

// The package folder rule: the image lies in the package's folder under WindowsApps.
bool in_package_folder(std::string_view image_path, std::string_view app_user_model_id);
// The ownership rule of windows.
bool window_belongs_to_app(const AppEntry& entry, std::optional<std::uint32_t> started_pid, const WindowInfo& window);
// The entry's visible top-level windows, front to back.
std::vector<WindowInfo> find_app_windows(const AppEntry& entry, std::optional<std::uint32_t> started_pid);
// Ends the entry's processes in this session with exit code 1.
void terminate_app_processes(const AppEntry& entry);
// The first window with a title, an area and more than two controls.
std::optional<WindowInfo> first_ready_window(const std::vector<WindowInfo>& windows,
                                             const ql_winapi::Automation& automation);

// The catalogue entry a requested text names.
std::expected<AppEntry, Failure> resolve_app(WorkerEnv& env, std::string_view requested);
// Ends the open app and every running instance of `entry`, starts it and waits for its window.
std::expected<WindowInfo, Failure> start_app(WorkerEnv& env, WorkerState& state, const AppEntry& entry);
// Ends the open application, if any; never fails.
void close_app(WorkerEnv& env, WorkerState& state);

// The window to act on.
std::expected<WindowInfo, Failure> current_app_window(WorkerState& state);
// The application's windows, the one to act on first, those whose title holds `filter`.
std::vector<WindowInfo> app_windows(WorkerState& state, const std::optional<std::string>& filter);
// The `windows` answer.
std::vector<Window> list_windows(WorkerState& state);
// Brings a window of the application to the foreground, within a second.
std::expected<void, Failure> focus_app_window(WorkerEnv& env, WorkerState& state, ql_winapi::WindowHandle target);

}  // namespace ql_desktop
