/*
 * Builds the list of applications that can be opened, in two stages: discovery gathers raw finds
 * from Start menu shortcuts, App Paths entries and packaged apps, and the catalogue step merges
 * them by launch target. Finds with an executable pass one shared check, so a dead path or an
 * uninstaller never reaches the merge. The merge depends on order: candidates are sorted first,
 * because the first find of a target decides its title and launch data while later ones add only
 * aliases. The cache wraps both stages behind a mutex, and the answer is copied from its result.
 */
#include "win/apps.h"

#include <algorithm>
#include <map>


#include "ql_core/json.h"
#include "ql_core/text.h"
#include "ql_core/unicode.h"
#include "ql_core/utf8.h"
#include "ql_winapi/process.h"
#include "ql_winapi/shell.h"
#include "win/util.h"

namespace ql_desktop {

namespace {

// The start folder is depth 0, so depths 0 to 6 are read; the limit also ends the recursion if
// folders loop back on themselves.
constexpr int kMaxFolderDepth = 7;

bool has_non_white_space(std::string_view text) { return !ql_core::trim_white_space(text).empty(); }

std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

// The executable check: the find is kept only for an existing absolute .exe that is no
// uninstaller.
void check_executable(std::vector<AppCandidate>& out, bool from_app_paths, std::string_view title,
                      std::string_view path_text, std::string_view args, std::optional<std::string> working_dir) {
  // The order matters: outer spaces would hide the quotes, and the quotes would otherwise stay in
  // the path that is tested on disk.
  const std::string path = ql_winapi::expand_environment(strip_quotes(ql_core::trim_white_space(path_text)));
  const auto name = windows_file_name(path);
  // The cheap text checks run first, so the disk is asked only about absolute .exe paths.
  if (!is_absolute_windows_path(path) || !ascii_iequals(windows_extension(name), "exe") ||
      !ql_winapi::file_exists(path))
    return;
  if (drop_uninstallers(title, path)) return;
  // A working directory that does not exist costs only itself; the find stays and is launched
  // without one.
  if (working_dir) {
    working_dir = ql_winapi::expand_environment(*working_dir);
    if (!ql_winapi::directory_exists(*working_dir)) working_dir.reset();
  }
  AppCandidate c;
  c.title = has_non_white_space(title) ? std::string(title) : std::string(windows_stem(name));
  c.exe = path;
  c.args = std::string(args);
  c.working_dir = std::move(working_dir);
  c.from_app_paths = from_app_paths;
  out.push_back(std::move(c));
}

void walk_start_menu(std::vector<AppCandidate>& out, const std::string& folder, int depth) {
  if (depth == kMaxFolderDepth) return;
  auto entries = ql_winapi::list_folder(folder);
  // A folder that cannot be listed is skipped, and the walk goes on with its siblings.
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = folder + "\\" + e.name;
    if (e.directory) {
      walk_start_menu(out, path, depth + 1);
      continue;
    }
    if (!ascii_iequals(windows_extension(e.name), "lnk")) continue;
    auto link = ql_winapi::read_shortcut(path);
    if (!link || link->path.empty()) continue;
    std::optional<std::string> dir;
    // An empty directory stays nullopt, so that "none given" has a single form later on.
    if (!link->working_dir.empty()) dir = link->working_dir;
    check_executable(out, false, windows_stem(e.name), link->path, link->arguments, std::move(dir));
  }
}

// Prefers the description stored in the executable and falls back to the subkey without its
// ending, so "viewer.exe" gives "viewer" when the description is missing or blank.
std::string app_paths_title(const std::string& subkey, const std::string& value) {
  const std::string file = ql_winapi::expand_environment(strip_quotes(value));
  if (auto description = ql_winapi::file_description(file)) {
    std::string_view text = *description;
    // The description can carry a NUL and more text behind it; without a NUL, find gives npos and
    // substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    text = ql_core::trim_white_space(text);
    if (!text.empty()) return std::string(text);
  }
  std::string_view name = subkey;
  while (name.ends_with(".exe")) name.remove_suffix(4);
  while (name.ends_with(".EXE")) name.remove_suffix(4);
  return std::string(name);
}

// Lower-case a text character by character, as the slug wants.
bool slug_character(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // An undecodable byte counts as a separator and must not reach the Unicode lookups below.
  if (c == ql_core::kInvalidUtf8) return false;
  return ql_core::is_alphabetic(c) || ql_core::is_number(c);
}

// Carries the source flag beside the entry, because AppEntry has no field for it and the numbering
// of equal names still needs it.
struct Building {
  AppEntry entry;
  bool from_app_paths = false;
};

}  // namespace

// The title is searched anywhere, the file name only at its start: "unins000.exe" is dropped under
// any title, while "mysetup.exe" stays unless its title gives it away. Packaged finds do not pass
// through here.
bool drop_uninstallers(std::string_view title, std::string_view path) {
  const std::string t = lower_text(title);
  for (const char* word : {"uninstall", "uninstaller", "deinstall", "repair"})
    if (t.find(word) != std::string::npos) return true;
  const std::string name = lower_text(windows_file_name(path));
  return name.size() >= 5 && (name.starts_with("unins") || name.starts_with("setup"));
}

// Writes letters and digits and turns each run of other characters into one "-": "C++ Tool (x64)"
// becomes "c-tool-x64". A text without letters or digits gives an empty slug, which callers have
// to handle.
std::string app_slug(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    ql_core::decode_utf8(text, pos);
    // Each character mapped by itself, so no neighbour changes its case.
    const std::string lowered = lower_text(text.substr(start, pos - start));
    std::size_t at = 0;
    // Lower-casing one character may yield several, so the result is decoded again and each one
    // judged separately.
    while (at < lowered.size()) {
      const std::size_t from = at;
      const char32_t c = ql_core::decode_utf8(lowered, at);
      if (slug_character(c)) {
        out.append(lowered, from, at - from);
      } else if (!out.empty() && !out.ends_with('-')) {
        out += '-';
      }
    }
  }
  while (out.ends_with('-')) out.pop_back();
  return out;
}

std::vector<AppCandidate> discover_app_candidates() {
  std::vector<AppCandidate> out;
  for (auto folder : {ql_winapi::KnownFolder::Programs, ql_winapi::KnownFolder::CommonPrograms}) {
    if (auto path = ql_winapi::known_folder_path(folder); path && ql_core::is_valid_utf8(*path))
      walk_start_menu(out, *path, 0);
  }
  for (auto view : {ql_winapi::AppPathsView::CurrentUser, ql_winapi::AppPathsView::Machine64,
                    ql_winapi::AppPathsView::Machine32}) {
    auto entries = ql_winapi::app_paths_entries(view);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.value) continue;
      check_executable(out, true, app_paths_title(e.subkey, *e.value), *e.value, "", std::nullopt);
    }
  }
  if (auto items = ql_winapi::packaged_app_items()) {
    for (const auto& item : *items) {
      if (!item.display_name || !item.parsing_name) continue;
      const auto& id = *item.parsing_name;
      // A packaged app's id has the form family!app, so an item without "!" is no packaged app,
      // and one with a backslash is a path.
      if (id.find('!') == std::string::npos || id.find('\\') != std::string::npos) continue;
      AppCandidate c;
      c.title = *item.display_name;
      c.app_user_model_id = id;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<AppEntry> build_app_catalogue(std::vector<AppCandidate> candidates) {
  // Shortcuts and packaged apps come before App Paths finds, then shorter titles before longer
  // ones, so "Viewer" names a target rather than "Viewer Help". Full ties keep their source order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const AppCandidate& a, const AppCandidate& b) {
    if (a.from_app_paths != b.from_app_paths) return !a.from_app_paths;
    if (a.title.size() != b.title.size()) return a.title.size() < b.title.size();
    return lower_text(a.title) < lower_text(b.title);
  });
  std::map<std::string, Building> by_key;
  for (const auto& c : candidates) {
    const std::string title(ql_core::trim_white_space(c.title));
    if (title.empty()) continue;
    AppEntry e;
    if (c.exe) {
      const std::string exe_slug = app_slug(windows_stem(windows_file_name(*c.exe)));
      std::vector<std::string> args;
      const std::string arg_text = c.args.value_or("");
      if (!ql_core::trim_white_space(arg_text).empty()) {
        // The first word of a command line is parsed as the program name, under other quoting
        // rules. The dummy "x" takes that place and is then skipped; if the split fails, the app
        // stays without arguments.
        if (auto split = ql_winapi::command_line_to_argv("x " + arg_text)) {
          args.assign(split->begin() + 1, split->end());
          for (auto& a : args) a = ql_core::valid_utf8(a);
        }
      }
      // The editor shows its accessibility tree only when asked to.
      if (exe_slug == "code" && std::find(args.begin(), args.end(), "--force-renderer-accessibility") == args.end())
        args.push_back("--force-renderer-accessibility");
      // The arguments belong to the target, so two shortcuts to one executable with different
      // arguments become two entries. This text is for display and matching; the launch uses the
      // separate list.
      e.target = *c.exe;
      for (const auto& a : args) e.target += " " + a;
      e.kind = "exe";
      e.aliases.push_back(exe_slug);
      e.launch = ExeLaunch{*c.exe, std::move(args), c.working_dir};
    } else {
      e.target = c.app_user_model_id.value_or("");
      e.kind = "packaged";
      e.launch = PackagedLaunch{e.target};
    }
    e.aliases.push_back(title);
    // Lower-cased because Windows paths differing only in case name the same file.
    const std::string key = lower_text(e.target);
    // A known target gains only aliases; its title, arguments and working directory stay those of
    // the find sorted first.
    if (auto it = by_key.find(key); it != by_key.end()) {
      auto& aliases = it->second.entry.aliases;
      aliases.insert(aliases.end(), e.aliases.begin(), e.aliases.end());
      continue;
    }
    e.name = app_slug(title);
    // Nothing is stored for a title without a slug, so a later find of the same target can still
    // create the entry.
    if (e.name.empty()) continue;
    e.title = title;
    by_key.emplace(key, Building{std::move(e), c.from_app_paths});
  }

  std::vector<Building> entries;
  for (auto& [key, b] : by_key) entries.push_back(std::move(b));
  // Brings equal names together and fixes who gets the plain one: App Paths entries come last,
  // then the target decides, so the numbers do not depend on discovery order.
  std::stable_sort(entries.begin(), entries.end(), [](const Building& a, const Building& b) {
    if (a.entry.name != b.entry.name) return a.entry.name < b.entry.name;
    if (a.from_app_paths != b.from_app_paths) return !a.from_app_paths;
    return a.entry.target < b.entry.target;
  });
  std::map<std::string, int> bearers;
  for (auto& b : entries) {
    const int n = ++bearers[b.entry.name];
    // Of three entries named "viewer", the first keeps its name and the others become "viewer-2"
    // and "viewer-3".
    if (n >= 2) b.entry.name += "-" + std::to_string(n);
    auto& aliases = b.entry.aliases;
    // An executable's slug can be empty and is no use as an alias. The sort that follows is needed
    // because unique removes only neighbouring duplicates.
    std::erase(aliases, std::string());
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  }
  std::vector<AppEntry> out;
  for (auto& b : entries) out.push_back(std::move(b.entry));
  std::stable_sort(out.begin(), out.end(), [](const AppEntry& a, const AppEntry& b) {
    const auto la = lower_text(a.title), lb = lower_text(b.title);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return out;
}

std::vector<AppEntry> AppCache::list(ql_winapi::Clock& clock) {
  // Held during the rebuild too, so a second caller waits and then gets the fresh list instead of
  // scanning again.
  std::lock_guard lock(mutex_);
  // The age is cut to whole seconds: 59.9 s counts as 59 and is still served, 60 s rebuilds.
  if (built_ && std::chrono::duration_cast<std::chrono::seconds>(clock.now() - built_->second).count() < 60)
    return built_->first;
  auto catalogue = build_app_catalogue(discover_app_candidates());
  // The time is taken after the build, so a slow scan does not shorten the minute.
  built_.emplace(catalogue, clock.now());
  return catalogue;
}

std::vector<App> answer_apps(AppCache& cache, ql_winapi::Clock& clock) {
  std::vector<App> out;
  for (const auto& e : cache.list(clock)) out.push_back(e.record());
  return out;
}

}  // namespace ql_desktop
