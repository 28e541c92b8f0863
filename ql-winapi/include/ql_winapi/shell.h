#pragma once
// The shell's view of installed programs: Start-menu folders and shortcuts, the App Paths
// registry key, file descriptions, the packaged-apps folder, environment references, and
// whether files and folders exist. Paths are Windows paths as UTF-8 texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "ql_winapi/types.h"

namespace ql_winapi {

enum class KnownFolder {
  Programs,        // the user's Start-menu programs folder
  CommonPrograms,  // the all-users one
};

// The folder's path; absent when the system does not know it.
std::optional<std::string> known_folder_path(KnownFolder folder);

// One entry of a folder listing.
struct FolderEntry {
  std::string name;        // file name with its extension
  bool directory = false;  // links followed
};

// The entries of a folder in the order the system lists them; absent when it cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder(std::string_view path);

// What a shortcut file holds; its target path raw, with environment references unexpanded.
struct ShortcutFacts {
  std::string path;
  std::string arguments;
  std::string working_dir;  // "" when none
};
std::expected<ShortcutFacts, WinError> read_shortcut(std::string_view lnk_path);

// The three views of the App Paths key ("Software\Microsoft\Windows\CurrentVersion\App Paths").
enum class AppPathsView {
  CurrentUser,  // HKEY_CURRENT_USER
  Machine64,    // HKEY_LOCAL_MACHINE, 64-bit view
  Machine32,    // HKEY_LOCAL_MACHINE, 32-bit view
};

// One subkey: its name and its default value as a string (an expandable one expanded);
// absent when it has no string value.
struct AppPathsEntry {
  std::string subkey;
  std::optional<std::string> value;
};

// The subkeys of the key in enumeration order; absent when the key cannot be opened.
std::optional<std::vector<AppPathsEntry>> app_paths_entries(AppPathsView view);

// The FileDescription of a file's version resource (its first translation) as stored; absent
// when the file has no version resource or no such text.
std::optional<std::string> file_description(std::string_view path);

// One item of the packaged-apps shell folder; a name that cannot be read is absent.
struct PackagedAppItem {
  std::optional<std::string> display_name;  // SIGDN_NORMALDISPLAY
  std::optional<std::string> parsing_name;  // SIGDN_PARENTRELATIVEPARSING
};

// The folder's items in enumeration order; absent when the folder cannot be opened.
std::optional<std::vector<PackagedAppItem>> packaged_app_items();

// The text with its %NAME% references replaced from the environment (ExpandEnvironmentStrings:
// unknown names and lone percent signs stay as written).
std::string expand_environment(std::string_view text);

// Whether a regular file (links followed), or a directory, is at the path.
bool file_exists(std::string_view path);
bool directory_exists(std::string_view path);

}  // namespace ql_winapi
