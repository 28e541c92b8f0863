// The simulated computer's state: loading desktop.json, the clock, processes and windows.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "sim/root.h"
#include "sim/sim.h"

namespace ql_winapi::sim {

using nlohmann::json;

// Only A to Z change, so the result does not depend on the locale and the bytes of other UTF-8
// letters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string path_key(std::string_view path) {
  std::string key = ascii_lower(path);
  for (auto& c : key)
    if (c == '/') c = '\\';
  while (key.size() > 3 && key.ends_with('\\')) key.pop_back();
  return key;
}

namespace {

// A missing key counts as 0 ms and gives `at` itself.
Clock::time_point after(Clock::time_point at, const json& spec, const char* key) {
  return at + std::chrono::milliseconds(spec.value(key, 0));
}

// The null that parse passes for a missing key ends here as "no error".
std::optional<WinError> win_error(const json& v) {
  if (!v.is_object()) return std::nullopt;
  return WinError{v.value("hresult", 0u), v.value("message", std::string())};
}

// Registers the folders above a path, so that a file's parents exist without being listed.
// "C:\a\b.txt" adds "c:\a" and then "c:\".
void add_folder_chain(State& s, std::string_view path) {
  std::string key = path_key(path);
  for (;;) {
    auto cut = key.rfind('\\');
    if (cut == std::string::npos) return;
    // A backslash at index 2 follows the drive's colon, so it is kept: the parent of "c:\a" is
    // "c:\" and not "c:". The root is then its own parent, which ends the loop.
    std::string parent = key.substr(0, cut == 2 ? 3 : cut);
    if (parent == key) return;
    s.folders.emplace(parent, true);
    key = parent;
  }
}

// Adding the same path again replaces its description and its spelling.
void add_file(State& s, const std::string& path, std::optional<std::string> description) {
  s.files[path_key(path)] = std::move(description);
  s.display_paths[path_key(path)] = path;
  add_folder_chain(s, path);
}

// The stand-in of every simulated program: it runs until its standard input closes.
const std::filesystem::path& stand_in() {
  // Looked up once and kept for the life of the process. Without arguments, cat waits on its
  // standard input, which is what ties it to the lifeline.
  static const std::filesystem::path path = [] {
    const char* env_path = std::getenv("PATH");
    auto found = ql_core::find_in_path("cat", env_path ? env_path : "/usr/bin:/bin");
    return found ? *found : std::filesystem::path("/bin/cat");
  }();
  return path;
}

}  // namespace

// Adds to what is there and clears nothing. The environment and the Start menu folders must be set
// before, since shortcuts and expanded App Paths values are built from them. A missing "path" or
// "subkey" throws and leaves the entries added so far.
void extend(State& s, const json& d) {
  for (const auto& f : d.value("files", json::array())) {
    std::optional<std::string> description;
    if (f.contains("description")) description = f["description"].get<std::string>();
    add_file(s, f.at("path").get<std::string>(), description);
  }
  for (const auto& f : d.value("folders", json::array())) {
    s.folders[path_key(f.get<std::string>())] = true;
    s.display_paths[path_key(f.get<std::string>())] = f.get<std::string>();
    add_folder_chain(s, f.get<std::string>());
  }
  for (const auto& l : d.value("shortcuts", json::array())) {
    const bool common = l.value("menu", std::string("user")) == "common";
    const auto& base = common ? s.common_programs_folder : s.programs_folder;
    // A Start menu folder described as null has no place for shortcuts, so they are skipped.
    if (!base) continue;
    const std::string path = *base + "\\" + l.at("path").get<std::string>();
    // The shortcut is registered as a file too, so that list_folder and file_exists see it.
    add_file(s, path, std::nullopt);
    s.shortcuts[path_key(path)] = Shortcut{l.value("target", std::string()), l.value("arguments", std::string()),
                                           l.value("working_dir", std::string()), l.value("unreadable", false)};
  }
  for (const auto& a : d.value("app_paths", json::array())) {
    const std::string view = a.value("view", std::string("user"));
    const int index = view == "machine64" ? 1 : view == "machine32" ? 2 : 0;
    AppPathsEntry entry{a.at("subkey").get<std::string>(), std::nullopt};
    // A subkey without a value, or with null, is still listed, with its value left empty.
    if (a.contains("value") && !a["value"].is_null()) {
      entry.value = a["value"].get<std::string>();
      if (a.value("expand", false)) entry.value = expand(s, *entry.value);
    }
    s.app_paths[index].push_back(std::move(entry));
  }
}

namespace {

// Fills a state that clear has just reset, and throws on members of the wrong type. The order
// matters: environment and known folders come before extend, files and programs before the running
// processes, and those before the foreground window.
void parse(State& s, const json& d) {
  s.description = d;
  s.session = d.value("session", 1u);
  // A process started in another session (spawn_as_user) sees the computer from there.
  if (const char* own = std::getenv("QUENLORE_WINAPI_SESSION")) {
    char* end = nullptr;
    const auto id = std::strtoul(own, &end, 10);
    // The whole text must be a number that fits 32 bits; "7x" leaves the description's session in
    // place.
    if (end && *end == 0 && end != own && id <= 0xFFFFFFFFul) s.session = static_cast<std::uint32_t>(id);
  }
  // A null here means there is no input desktop name, while a missing key keeps "Default".
  if (d.contains("input_desktop")) {
    const auto& v = d["input_desktop"];
    s.input_desktop = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  }
  if (d.contains("screen")) {
    // Once a screen is given, a member left out of it is 0 and not the default size.
    const auto& r = d["screen"];
    s.screen = Rect{r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)};
  }
  s.automation_error = win_error(d.value("automation_error", json()));
  s.activation_manager_error = win_error(d.value("activation_manager_error", json()));
  const std::string user = d.value("user", std::string("user"));
  const std::string profile = "C:\\Users\\" + user;
  // Names are stored in lower case because expand looks them up that way. The description's own
  // variables are written afterwards and so override these.
  for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
           {"ProgramFiles", "C:\\Program Files"},
           {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
           {"ProgramData", "C:\\ProgramData"},
           {"SystemRoot", "C:\\Windows"},
           {"windir", "C:\\Windows"},
           {"USERPROFILE", profile},
           {"APPDATA", profile + "\\AppData\\Roaming"},
           {"LOCALAPPDATA", profile + "\\AppData\\Local"},
           {"USERNAME", user}})
    s.environment[ascii_lower(k)] = v;
  // The copy must be named: items() only refers to the object, and a temporary could be gone
  // before the loop reads it.
  const json environment = d.value("environment", json::object());
  for (const auto& [k, v] : environment.items())
    s.environment[ascii_lower(k)] = v.get<std::string>();
  s.programs_folder = profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
  s.common_programs_folder = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  if (auto kf = d.value("known_folders", json::object()); kf.is_object()) {
    // A missing key keeps the default folder; null takes the folder away.
    auto pick = [&](const char* key, std::optional<std::string>& slot) {
      if (!kf.contains(key)) return;
      slot = kf[key].is_null() ? std::nullopt : std::optional<std::string>(kf[key].get<std::string>());
    };
    pick("programs", s.programs_folder);
    pick("common_programs", s.common_programs_folder);
  }
  // The Start menu folders exist even with no shortcuts in them, so list_folder gives an empty
  // list for them and not null.
  for (const auto* f : {&s.programs_folder, &s.common_programs_folder})
    if (*f) {
      s.folders[path_key(**f)] = true;
      s.display_paths[path_key(**f)] = **f;
      add_folder_chain(s, **f);
    }
  extend(s, d);
  for (const auto& p : d.value("packaged", json::array())) s.packaged.push_back(p);
  for (const auto& p : d.value("programs", json::array())) s.programs[path_key(p.at("path").get<std::string>())] = p;
  s.raise = d.value("raise", std::string("works"));
  s.thief = d.value("thief", std::string());
  s.tray_window_fails = d.value("tray", json::object()).value("window_fails", false);
  if (auto input = d.value("input", json::object()); input.contains("block_after"))
    s.input_block_after = input["block_after"].get<std::uint64_t>();
  s.double_click_ms = d.value("input", json::object()).value("double_click_ms", 500u);
  s.capture_fails = d.value("capture", json::object()).value("fails", std::string());
  s.jpeg = d.value("jpeg", json::object());
  s.ocr = d.value("ocr", json::object());
  // start_process refuses an image that is not among the files, so this has to follow extend. A
  // program that fails to start is passed over.
  for (const auto& r : d.value("running", json::array()))
    (void)start_process(s, r.at("path").get<std::string>(), r.value("session", s.session));
  // Gives the windows that are due their z; until then window_exists denies them and no title
  // below could match. If several share the title, the last one in the list gets the foreground.
  advance(s);
  if (auto fg = d.value("foreground", std::string()); !fg.empty()) {
    for (const auto& w : s.windows)
      if (w->title == fg && window_exists(s, *w)) s.foreground = w->handle;
  }
}

}  // namespace

// clear leaves the clock pointer alone, so a clock that was set stays in use when a new
// description is loaded.
Clock& clock(State& s) { return s.clock ? *s.clock : steady_clock(); }

// Processes are ended before their records are dropped. The handle and z counters go on counting,
// so a handle from the old state does not come to name a window of the new one.
void clear(State& s) {
  for (auto& p : s.processes) end_process(s, *p);
  s.description = json::object();
  s.session = 1;
  s.input_desktop = "Default";
  s.screen = Rect{0, 0, 1920, 1080};
  s.automation_error.reset();
  s.activation_manager_error.reset();
  s.environment.clear();
  s.programs_folder.reset();
  s.common_programs_folder.reset();
  s.files.clear();
  s.display_paths.clear();
  s.folders.clear();
  s.shortcuts.clear();
  for (auto& v : s.app_paths) v.clear();
  s.packaged.clear();
  s.programs.clear();
  s.raise = "works";
  s.thief.clear();
  s.processes.clear();
  s.windows.clear();
  s.foreground.reset();
  s.events.clear();
  s.tray_window_fails = false;
  s.queue.clear();
  s.quit.clear();
  s.icon.reset();
  s.last_menu = nullptr;
  s.choice_in_dispatch = 0;
  s.tray_input_read = 0;
  s.cursor_x = s.cursor_y = 0;
  s.input_log.clear();
  s.input_block_after.reset();
  s.input_sent = 0;
  s.ctrl = s.shift = s.alt = false;
  s.high_surrogate = 0;
  s.pressed_at.reset();
  s.double_click_ms = 500;
  s.capture_fails.clear();
  s.jpeg = json::object();
  s.ocr = json::object();
}

// Takes no lock itself; lock_and_advance calls it with the lock held, so nothing below may call
// lock_and_advance, as the mutex is not recursive.
void load(State& s, const json& description, std::optional<std::filesystem::path> root) {
  clear(s);
  // Set before parsing, so a description that throws is not tried again at each call; the state
  // keeps what was read up to the error.
  s.loaded = true;
  s.root = std::move(root);
  try {
    parse(s, description);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simulated desktop: %s\n", e.what());
  }
}

State& state() {
  static State s;
  return s;
}

// Callers keep the returned lock for as long as they use the state, and must not call this again
// on the same thread meanwhile.
std::unique_lock<std::mutex> lock_and_advance() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.loaded) {
    const auto root = sim::root();
    // Stays an empty object when desktop.json is absent or does not parse, which gives a computer
    // with the default settings and no programs.
    json description = json::object();
    std::ifstream in(root / "desktop.json");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      try {
        description = json::parse(text.str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "simulated desktop: %s\n", e.what());
      }
    }
    load(s, description, root);
  }
  advance(s);
  return lock;
}

// Message windows have no process and exist until closed. The others need a running process and a
// z, which advance gives them when they appear.
bool window_exists(const State& s, const Window& w) {
  (void)s;
  if (w.closed) return false;
  if (w.hidden) return true;
  return w.process && !w.process->ended && w.z != 0;
}

// Calling it again does nothing. The process's windows stop existing for window_exists at once,
// but stay in the list until the next advance erases them.
void end_process(State& s, Process& p) {
  (void)s;
  if (p.ended) return;
  p.ended = true;
  p.lifeline.reset();
  p.child.kill();
  ql_core::ChildProcess gone = std::move(p.child);  // reaped as it goes
}

// Brings processes and windows up to the clock; the caller holds the lock. Processes end first, so
// a window does not appear in the same step in which its process ends.
void advance(State& s) {
  const auto now = clock(s).now();
  for (auto& p : s.processes)
    if (!p->ended && p->exit_at && *p->exit_at <= now) end_process(s, *p);
  // Windows whose time has come appear in front, earliest first; gone ones are dropped.
  std::vector<Window*> appearing;
  for (auto& w : s.windows) {
    if (w->hidden || w->closed || !w->process || w->process->ended) continue;
    // The start is included and the end is not: with after_ms 100 and until_ms 300 a window shows
    // from 100 up to, but not at, 300 ms.
    const bool due = w->appear <= now && (!w->vanish || now < *w->vanish);
    if (due && w->z == 0) appearing.push_back(w.get());
    // Closes a window whose time is over, even one that never appeared because the clock jumped
    // past its whole span. One still waiting for its start is left alone.
    if (!due && (w->z != 0 || (w->vanish && now >= *w->vanish))) w->closed = true;
  }
  // The sort is stable, so windows due at the same moment keep their list order; the later one
  // lands in front, and the last that takes focus gets the foreground.
  std::stable_sort(appearing.begin(), appearing.end(), [](auto* a, auto* b) { return a->appear < b->appear; });
  for (auto* w : appearing) {
    w->z = ++s.next_z;
    if (w->takes_focus) s.foreground = w->handle;
  }
  // Message windows have no process, so only their closed flag counts; the test for the others
  // would drop them.
  std::erase_if(s.windows, [](const auto& w) {
    if (w->hidden) return w->closed;
    return w->closed || !w->process || w->process->ended;
  });
  // No other window takes over when the foreground window goes.
  if (s.foreground && !find_window(s, *s.foreground)) s.foreground.reset();
}

// A window that is listed but has not appeared yet gives null, as does one whose process has
// ended.
std::shared_ptr<Window> find_window(State& s, WindowHandle handle) {
  for (auto& w : s.windows)
    if (w->handle == handle && window_exists(s, *w)) return w;
  return nullptr;
}

// Only queues the windows: their z stays 0 until advance finds them due. Both after_ms and
// until_ms count from `at`, so until_ms is not a duration from the appearance.
void add_windows(State& s, const std::shared_ptr<Process>& p, const json& specs, Clock::time_point at) {
  for (const auto& spec : specs) {
    auto w = std::make_shared<Window>();
    w->handle = WindowHandle{s.next_handle};
    s.next_handle += 4;
    w->process = p;
    w->title = spec.value("title", std::string());
    w->class_name = spec.value("class", std::string("SimWindow"));
    if (spec.contains("bounds")) {
      const auto& r = spec["bounds"];
      w->bounds = Rect{r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)};
    } else {
      w->bounds = Rect{100, 100, 800, 600};
    }
    w->minimized = spec.value("minimized", false);
    if (spec.contains("app_user_model_id")) w->app_user_model_id = spec["app_user_model_id"].get<std::string>();
    w->controls = spec.value("controls", 10u);
    w->appear = after(at, spec, "after_ms");
    if (spec.contains("until_ms")) w->vanish = after(at, spec, "until_ms");
    w->on_close = spec.value("on_close", std::string("close"));
    w->takes_focus = spec.value("focus", false);
    w->color = spec.value("color", 0xF0F0F0u);
    w->noise = spec.value("noise", false);
    w->root = make_elements(*w, spec);
    // With elements but no count given, the count is taken from the tree; with neither, it stays
    // 10.
    if (spec.contains("elements") && !spec.contains("controls")) {
      std::uint32_t n = 0;
      // The lambda takes itself as an argument in order to recurse. Raw-only elements are not
      // counted but their children are: a root with one plain child and one raw-only child that
      // holds a plain one gives 2.
      const auto count = [&](const auto& self, const Element& e) -> void {
        for (const auto& c : e.children) {
          if (!c->raw_only) ++n;
          self(self, *c);
        }
      };
      count(count, *w->root);
      w->controls = n;
    }
    s.windows.push_back(std::move(w));
  }
}

// Checks the described start_error before looking for the file, so a program can be refused with
// its own code even when it is not among the files. The new process is recorded before its windows
// are added.
std::expected<std::shared_ptr<Process>, OsError> start_process(State& s, const std::string& image,
                                                               std::uint32_t session) {
  const auto key = path_key(image);
  // Tested with contains first, because operator[] on the map would add an entry for an unknown
  // image.
  const json program = s.programs.contains(key) ? s.programs[key] : json::object();
  if (auto refused = program.value("start_error", json()); refused.is_object())
    return std::unexpected(OsError{refused.value("code", 5u), refused.value("message", std::string())});
  if (!s.files.contains(key)) return std::unexpected(OsError{2, "The system cannot find the file specified."});

  ql_core::ProcessSpec spec;
  spec.program = stand_in();
  spec.pipe_stdin = true;
  auto child = ql_core::spawn(spec);
  if (!child) return std::unexpected(OsError{8, child.error().message()});
  auto p = std::make_shared<Process>();
  p->pid = static_cast<std::uint32_t>(child->pid());
  p->image = s.display_paths.contains(key) ? s.display_paths[key] : image;
  p->session = session;
  p->image_unreadable = program.value("image_unreadable", false);
  p->lifeline = child->take_stdin();
  p->child = std::move(*child);
  const auto now = clock(s).now();
  if (program.contains("exit_after_ms")) p->exit_at = after(now, program, "exit_after_ms");
  s.processes.push_back(p);
  add_windows(s, p, program.value("windows", json::array()), now);
  if (auto other = program.value("launches", std::string()); !other.empty()) {
    // A launcher with no exit time of its own ends at the next advance, before its own windows
    // could appear. The program it launches runs in the same session, and a failure to start it is
    // ignored.
    if (!p->exit_at) p->exit_at = now;
    (void)start_process(s, other, session);
  }
  return p;
}

// Replaces %NAME% in any letter case. With windir set to C:\Windows and nope unknown,
// "%windir%\%nope%\x" gives "C:\Windows\%nope%\x".
std::string expand(const State& s, std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const auto name = ascii_lower(text.substr(open + 1, close - open - 1));
    // "%%" has no name between the signs and is copied as it stands, like an unknown name.
    if (auto it = s.environment.find(name); it != s.environment.end() && !name.empty()) {
      out += it->second;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    // Goes on behind the closing sign in the input, so percent signs inside an inserted value are
    // not expanded again.
    i = close + 1;
  }
  // Copies the rest, including a percent sign that has no partner.
  out.append(text.substr(i));
  return out;
}

}  // namespace ql_winapi::sim
