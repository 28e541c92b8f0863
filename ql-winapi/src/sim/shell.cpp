// The shell's view of the simulated computer: its files, shortcuts, App Paths and packages.
#include "ql_winapi/shell.h"

#include <algorithm>

#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

// The result is copied out before the lock is released, so callers never hold a reference into the
// shared state.
std::optional<std::string> known_folder_path(KnownFolder folder) {
  auto lock = lock_and_advance();
  auto& s = state();
  return folder == KnownFolder::Programs ? s.programs_folder : s.common_programs_folder;
}

// Null means the folder is unknown; an empty list means it is known but has nothing in it.
std::optional<std::vector<FolderEntry>> list_folder(std::string_view path) {
  auto lock = lock_and_advance();
  auto& s = state();
  const auto key = path_key(path);
  if (!s.folders.contains(key)) return std::nullopt;
  // The key of a drive root such as "c:\" already ends in a backslash, and a second one would
  // match no entry.
  const std::string prefix = key.ends_with('\\') ? key : key + "\\";
  auto name_of = [&](const std::string& k) {
    // Keys are lower-cased, so the name comes from the path as written; a folder known only as
    // some file's parent has no such path and shows in lower case.
    const auto& shown = s.display_paths.contains(k) ? s.display_paths.at(k) : k;
    auto cut = shown.find_last_of("\\/");
    return cut == std::string::npos ? shown : shown.substr(cut + 1);
  };
  std::vector<FolderEntry> out;
  auto take = [&](const std::string& k, bool directory) {
    // The length test keeps a drive root, whose key equals the prefix, out of its own listing.
    if (k.size() <= prefix.size() || !k.starts_with(prefix)) return;
    // Only direct children count: under "c:\a\", "c:\a\b.txt" is taken and "c:\a\b\c.txt" is not.
    if (k.find('\\', prefix.size()) != std::string::npos) return;
    out.push_back(FolderEntry{name_of(k), directory});
  };
  for (const auto& [k, exists] : s.folders) take(k, true);
  for (const auto& [k, d] : s.files) take(k, false);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return ascii_lower(a.name) < ascii_lower(b.name); });
  return out;
}

std::expected<ShortcutFacts, WinError> read_shortcut(std::string_view lnk_path) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto it = s.shortcuts.find(path_key(lnk_path));
  // A missing shortcut and an unreadable one give the same error.
  if (it == s.shortcuts.end() || it->second.unreadable)
    return std::unexpected(WinError{0x80070057u, "The parameter is incorrect."});
  return ShortcutFacts{it->second.target, it->second.arguments, it->second.working_dir};
}

std::optional<std::vector<AppPathsEntry>> app_paths_entries(AppPathsView view) {
  auto lock = lock_and_advance();
  auto& s = state();
  // The view's number must match the index that extend files entries under: 0 user, 1 machine64, 2
  // machine32.
  const auto& entries = s.app_paths[static_cast<int>(view)];
  if (entries.empty()) return std::nullopt;  // no such key
  return entries;
}

// Null stands both for an unknown file and for one without a description; file_exists tells them
// apart.
std::optional<std::string> file_description(std::string_view path) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto it = s.files.find(path_key(path));
  if (it == s.files.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<PackagedAppItem>> packaged_app_items() {
  auto lock = lock_and_advance();
  auto& s = state();
  std::vector<PackagedAppItem> out;
  for (const auto& item : s.packaged) {
    PackagedAppItem p;
    if (!item.value("name_unreadable", false)) p.display_name = item.value("name", std::string());
    p.parsing_name = item.value("id", std::string());
    out.push_back(std::move(p));
  }
  return out;
}

std::string expand_environment(std::string_view text) {
  auto lock = lock_and_advance();
  return expand(state(), text);
}

// Folders are kept in a separate map, so a folder's path gives false here.
bool file_exists(std::string_view path) {
  auto lock = lock_and_advance();
  return state().files.contains(path_key(path));
}

bool directory_exists(std::string_view path) {
  auto lock = lock_and_advance();
  return state().folders.contains(path_key(path));
}

}  // namespace ql_winapi
