/*
 * Starts, finds, focuses and closes one application at a time, whose state is kept in WorkerState.
 * start_app records the entry, process id, process handle and first window there; the window
 * functions read them back, and close_app clears them. Ownership of a window is decided from its
 * current facts through window_belongs_to_app, so a stored handle is checked again before it is
 * chosen. Windows appear, close and come to the front in their own time, so those steps poll
 * against a deadline on env.clock.
 */
#include "win/app.h"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "ql_core/text.h"
#include "ql_winapi/process.h"
#include "ql_winapi/sessions.h"
#include "ql_winapi/window.h"
#include "win/util.h"

namespace ql_desktop {

namespace {

using namespace std::chrono_literals;

// The limit exists twice, once for the clock and once for the message; both have to change
// together.
constexpr auto kWindowWait = 30s;
constexpr int kWindowWaitSeconds = 30;
constexpr auto kWindowPoll = 200ms;
constexpr auto kSettle = 300ms;
constexpr auto kCloseWait = 3s;
constexpr auto kClosePoll = 100ms;
constexpr auto kForegroundWait = 1s;
constexpr auto kForegroundPoll = 25ms;
constexpr std::uint32_t kTerminatedExitCode = 1;
// The window class Windows gives its standard dialog boxes.
constexpr std::string_view kDialogClass = "#32770";

Failure fail(std::string message) { return Failure{FailureKind::Fail, std::move(message)}; }
Failure error(std::string message) { return Failure{FailureKind::Error, std::move(message)}; }

bool belongs(const WorkerState& state, const WindowInfo& w) {
  return state.open_app && window_belongs_to_app(*state.open_app, state.app_process_id, w);
}

// Checks a stored or foreground handle again before use: the window may have closed, and its
// handle may since name a window of another program.
std::optional<WindowInfo> owned_window(const WorkerState& state, std::optional<ql_winapi::WindowHandle> handle) {
  if (!handle) return std::nullopt;
  auto info = window_info(*handle);
  if (!info || !belongs(state, *info)) return std::nullopt;
  return info;
}

bool is_entry_process(const AppEntry& entry, std::string_view image) {
  if (const auto* exe = std::get_if<ExeLaunch>(&entry.launch)) return ascii_iequals(image, exe->path);
  return in_package_folder(image, std::get<PackagedLaunch>(entry.launch).app_user_model_id);
}

}  // namespace

std::optional<WindowInfo> window_info(ql_winapi::WindowHandle handle) {
  auto facts = ql_winapi::visible_window_facts(handle);
  if (!facts) return std::nullopt;
  WindowInfo w;
  w.title = std::move(facts->title);
  w.class_name = std::move(facts->class_name);
  w.process_path = ql_winapi::process_image_path(facts->process_id).value_or("");
  w.app_user_model_id = std::move(facts->app_user_model_id);
  if (w.app_user_model_id && w.app_user_model_id->empty()) w.app_user_model_id.reset();
  w.handle = handle;
  w.bounds = facts->bounds;
  w.process_id = facts->process_id;
  w.minimized = facts->minimized;
  return w;
}

std::vector<WindowInfo> top_level_window_infos() {
  std::vector<WindowInfo> out;
  for (auto handle : ql_winapi::top_level_windows())
    if (auto info = window_info(handle)) out.push_back(std::move(*info));
  return out;
}

bool input_desktop_is_default() {
  auto name = ql_winapi::input_desktop_name();
  return name && ascii_iequals(*name, "default");
}

bool in_package_folder(std::string_view image_path, std::string_view app_user_model_id) {
  const auto family = app_user_model_id.substr(0, app_user_model_id.find('!'));
  const auto cut = family.rfind('_');
  const std::string package = lower_text(cut == std::string_view::npos ? family : family.substr(0, cut));
  const std::string publisher = lower_text(cut == std::string_view::npos ? std::string_view() : family.substr(cut + 1));
  const std::string path = lower_text(image_path);
  return path.find("\\windowsapps\\" + package + "_") != std::string::npos &&
         path.find("_" + publisher + "\\") != std::string::npos;
}

bool window_belongs_to_app(const AppEntry& entry, std::optional<std::uint32_t> started_pid, const WindowInfo& window) {
  // Input-method windows sit on top of every application.
  if (window.class_name == "MSCTFIME UI" || window.class_name == "IME") return false;
  if (const auto* packaged = std::get_if<PackagedLaunch>(&entry.launch)) {
    // The id is tried first because a packaged app's window can belong to a host process whose
    // image lies outside the package folder.
    if (window.app_user_model_id && ascii_iequals(*window.app_user_model_id, packaged->app_user_model_id)) return true;
    return in_package_folder(window.process_path, packaged->app_user_model_id);
  }
  const auto& exe = std::get<ExeLaunch>(entry.launch);
  if (ascii_iequals(window.process_path, exe.path)) return true;
  // The started process counts even when its image path differs from the entry's or cannot be
  // read.
  return started_pid && window.process_id == *started_pid;
}

std::vector<WindowInfo> find_app_windows(const AppEntry& entry, std::optional<std::uint32_t> started_pid) {
  std::vector<WindowInfo> out;
  for (auto& w : top_level_window_infos())
    if (window_belongs_to_app(entry, started_pid, w)) out.push_back(std::move(w));
  return out;
}

void terminate_app_processes(const AppEntry& entry) {
  const auto session = ql_winapi::current_session_id();
  for (const auto& p : ql_winapi::running_processes()) {
    // Processes without a readable path are left alone, as are those of other sessions, where
    // another user may be running the same program.
    if (!p.image_path || p.session != session || !is_entry_process(entry, *p.image_path)) continue;
    if (auto handle = ql_winapi::open_process(p.pid)) ql_winapi::terminate_process(*handle, kTerminatedExitCode);
  }
}

std::optional<WindowInfo> first_ready_window(const std::vector<WindowInfo>& windows,
                                             const ql_winapi::Automation& automation) {
  for (const auto& w : windows) {
    if (w.title.empty() || w.bounds.width <= 0 || w.bounds.height <= 0) continue;
    // A splash screen shows next to nothing.
    auto count = ql_winapi::count_control_descendants(automation, w.handle);
    // A failed count passes the window over just like a low one; three controls are enough, two
    // are not.
    if (count && *count > 2) return w;
  }
  return std::nullopt;
}

std::expected<AppEntry, Failure> resolve_app(WorkerEnv& env, std::string_view requested) {
  const auto catalogue = env.apps.list(env.clock);
  const std::string text(ql_core::trim_white_space(requested));
  // An exact name wins at once, so it stays usable even when another entry has the same text as
  // its title or alias.
  for (const auto& e : catalogue)
    if (ascii_iequals(e.name, text)) return e;
  std::vector<const AppEntry*> matching;
  for (const auto& e : catalogue) {
    bool match = ascii_iequals(e.title, text);
    for (const auto& a : e.aliases) match = match || ascii_iequals(a, text);
    if (match) matching.push_back(&e);
  }
  // Titles and aliases may be shared, so exactly one match is required; with two, the message
  // below lists both names to choose from.
  if (matching.size() == 1) return *matching.front();
  if (matching.empty()) return std::unexpected(fail(fmt::format("no app {} on this runner (quenlore-agent desktop apps lists them)", text)));
  std::string names;
  for (const auto* e : matching) names += (names.empty() ? "" : ", ") + e->name;
  return std::unexpected(fail(fmt::format("{} names several apps: {}", text, names)));
}

std::expected<WindowInfo, Failure> start_app(WorkerEnv& env, WorkerState& state, const AppEntry& entry) {
  const auto started = env.clock.now();
  // The open app is closed first, through its recorded state. Then other running instances of the
  // new entry are ended, since a leftover window could otherwise be taken for the one this start
  // opens.
  close_app(env, state);
  terminate_app_processes(entry);

  std::uint32_t pid = 0;
  ql_winapi::ProcessHandle process;
  if (const auto* packaged = std::get_if<PackagedLaunch>(&entry.launch)) {
    auto activated = ql_winapi::activate_packaged_app(packaged->app_user_model_id);
    if (!activated) {
      if (activated.error().manager_unavailable) return std::unexpected(error(activated.error().error.text()));
      return std::unexpected(
          fail(fmt::format("starting {}: {}", packaged->app_user_model_id, activated.error().error.text())));
    }
    pid = *activated;
    // The app has been activated by now, so a process that cannot be opened is no failure; it
    // leaves an empty handle, which close_app checks for.
    process = ql_winapi::open_process(pid).value_or(ql_winapi::ProcessHandle());
  } else {
    const auto& exe = std::get<ExeLaunch>(entry.launch);
    auto created = ql_winapi::start_program(exe.path, exe.args, exe.working_dir);
    if (!created) return std::unexpected(fail(fmt::format("starting {}: {}", exe.path, created.error().text())));
    pid = created->pid();
    process = std::move(*created);
  }
  // Recorded after the launch succeeded and before the wait: a failed launch leaves no app open,
  // and on a timeout close_app needs this state to end the app.
  state.open_app = entry;
  state.app_process_id = pid;
  state.app_process = std::move(process);

  const auto deadline = env.clock.now() + kWindowWait;
  std::optional<WindowInfo> ready;
  for (;;) {
    ready = first_ready_window(find_app_windows(entry, pid), state.uia.automation);
    if (ready) break;
    if (env.clock.now() >= deadline) {
      close_app(env, state);
      return std::unexpected(fail(fmt::format("{} showed no window within {}s", entry.title, kWindowWaitSeconds)));
    }
    env.clock.sleep_for(kWindowPoll);
  }

  if (ready->minimized) ql_winapi::restore_window(ready->handle);
  state.start_window = ready->handle;
  // A failure to focus is noted, not returned: the app is running, and later actions ask for the
  // focus again.
  if (auto focused = focus_app_window(env, state, ready->handle); !focused)
    env.note(fmt::format("{}: {}", ready->title, focused.error().message));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock.now() - started).count();
  env.note(fmt::format("{} started (pid {}), window {} after {} ms", entry.title, pid, ql_core::quoted(ready->title), ms));
  env.clock.sleep_for(kSettle);
  // Restoring moves the window; answer where it is now.
  if (auto now = window_info(ready->handle)) return *now;
  return *ready;
}

void close_app(WorkerEnv& env, WorkerState& state) {
  auto entry = std::exchange(state.open_app, std::nullopt);
  if (!entry) return;
  // Windows are asked to close first, so the app can shut down in order; what remains after about
  // 3 s is terminated.
  for (const auto& w : find_app_windows(*entry, state.app_process_id)) ql_winapi::post_close(w.handle);
  const auto deadline = env.clock.now() + kCloseWait;
  while (env.clock.now() < deadline) {
    env.clock.sleep_for(kClosePoll);
    if (find_app_windows(*entry, state.app_process_id).empty()) break;
  }
  terminate_app_processes(*entry);
  // The handle reaches a started process that the image check in terminate_app_processes misses,
  // such as one running from another path.
  if (state.app_process) ql_winapi::terminate_process(state.app_process, kTerminatedExitCode);
  state.app_process = {};
  state.app_process_id.reset();
  state.start_window.reset();
  state.last_window.reset();
}

std::expected<WindowInfo, Failure> current_app_window(WorkerState& state) {
  if (!state.open_app) return std::unexpected(error("no app is open"));
  // Tried in order: what is in front, what was used last, what the app opened with. A candidate
  // that is closed or not the app's falls through to the next.
  auto chosen = owned_window(state, ql_winapi::foreground_window());
  if (!chosen) chosen = owned_window(state, state.last_window);
  if (!chosen) chosen = owned_window(state, state.start_window);
  if (!chosen) {
    // The largest window; the last of equals in enumeration order.
    std::int64_t best = -1;
    for (auto& w : find_app_windows(*state.open_app, state.app_process_id)) {
      // Widened before multiplying: 65536 by 65536 is 4294967296, which does not fit in 32 bits.
      const std::int64_t area = static_cast<std::int64_t>(w.bounds.width) * w.bounds.height;
      if (area >= best) {
        best = area;
        chosen = std::move(w);
      }
    }
  }
  if (!chosen) return std::unexpected(fail(fmt::format("{} has no open window", state.open_app->title)));
  state.last_window = chosen->handle;
  return *chosen;
}

std::vector<WindowInfo> app_windows(WorkerState& state, const std::optional<std::string>& filter) {
  // Called for its choice and for its update of last_window; an error here just means there is no
  // window to move to the front.
  auto chosen = current_app_window(state);
  if (!state.open_app) return {};
  auto windows = find_app_windows(*state.open_app, state.app_process_id);
  if (chosen) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.handle == chosen->handle; });
    // Moves the chosen window to the front and keeps the order of the rest: A, B, C with C chosen
    // becomes C, A, B.
    if (it != windows.end()) std::rotate(windows.begin(), it, it + 1);
  }
  if (filter) {
    const std::string want = lower_text(*filter);
    std::erase_if(windows, [&](const auto& w) { return lower_text(w.title).find(want) == std::string::npos; });
  }
  return windows;
}

std::vector<Window> list_windows(WorkerState& state) {
  std::vector<Window> out;
  for (const auto& w : app_windows(state, std::nullopt)) out.push_back(w.record());
  return out;
}

std::expected<void, Failure> focus_app_window(WorkerEnv& env, WorkerState& state, ql_winapi::WindowHandle target) {
  auto t = owned_window(state, target);
  if (!t) return std::unexpected(fail("the window is no longer open"));
  if (!input_desktop_is_default())
    return std::unexpected(error("the desktop is locked or shows the secure desktop; input is not possible"));
  const auto f_handle = ql_winapi::foreground_window();
  // Set only if the window in front is the app's own; a foreign one counts as none.
  const auto f = owned_window(state, f_handle);
  const bool t_dialog = t->class_name == kDialogClass;
  bool shows_dialog = false;
  for (const auto& w : top_level_window_infos())
    if (w.class_name == kDialogClass && belongs(state, w)) shows_dialog = true;
  if (f && (shows_dialog || t_dialog || f->handle == target)) {
    // Raising a window under a dialog of its own would hide the question the dialog asks.
    state.last_window = t_dialog ? f->handle : target;
    return {};
  }
  if (!f && t_dialog) {
    state.last_window = f_handle;
    return {};
  }
  ql_winapi::raise_window(target);
  const auto deadline = env.clock.now() + kForegroundWait;
  std::optional<WindowInfo> last_seen;
  for (;;) {
    const auto now_handle = ql_winapi::foreground_window();
    // Kept beyond the loop so that the error can name the window that holds the input.
    last_seen = now_handle ? window_info(*now_handle) : std::nullopt;
    // Any window of the app will do, not just the target, since a dialog of the app may come up
    // instead; last_window then holds the one really in front.
    if (last_seen && belongs(state, *last_seen)) {
      state.last_window = last_seen->handle;
      return {};
    }
    if (env.clock.now() >= deadline) break;
    env.clock.sleep_for(kForegroundPoll);
  }
  const std::string holder =
      last_seen ? fmt::format("{} ({})", ql_core::quoted(last_seen->title), last_seen->process_path) : "no window";
  return std::unexpected(error(fmt::format("the app did not come to the foreground; {} has the input", holder)));
}

}  // namespace ql_desktop
