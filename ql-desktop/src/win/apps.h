#pragma once
// The catalogue of applications the worker can open: discovery from the Start menus, the
// App Paths key and the packaged apps, and the merging of its finds into named entries.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_desktop/records.h"
#include "ql_winapi/clock.h"

namespace ql_desktop {

// One find of a source before merging; it has either `exe` or `app_user_model_id`.
struct AppCandidate {
  std::string title;  // as the source gave it
  std::optional<std::string> exe;
  std::optional<std::string> args;
  std::optional<std::string> working_dir;
  std::optional<std::string> app_user_model_id;
  bool from_app_paths = false;
  bool operator==(const AppCandidate&) const = default;
};

struct ExeLaunch {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  bool operator==(const ExeLaunch&) const = default;
};
struct PackagedLaunch {
  std::string app_user_model_id;
  bool operator==(const PackagedLaunch&) const = default;
};
using AppLaunch = std::variant<ExeLaunch, PackagedLaunch>;

// One catalogue entry; the first five fields are its `App` record.
struct AppEntry {
  std::string name;
  std::string title;
  std::vector<std::string> aliases;
  std::string kind;  // "exe" or "packaged"
  std::string target;
  AppLaunch launch;

  App record() const { return App{name, title, aliases, kind, target}; }
  bool operator==(const AppEntry&) const = default;
};

// Lower-cased letters and digits with single "-" between runs: "Photo Viewer" → photo-viewer.
std::string app_slug(std::string_view text);

// The finds merged per target, named, numbered and ordered.
std::vector<AppEntry> build_app_catalogue(std::vector<AppCandidate> candidates);

// Every find of the three sources, in source order; never fails.
std::vector<AppCandidate> discover_app_candidates();

// An uninstaller, repair or setup program, left out of the catalogue.
bool drop_uninstallers(std::string_view title, std::string_view path);

// The catalogue last built, kept for a minute.
class AppCache {
 public:
  std::vector<AppEntry> list(ql_winapi::Clock& clock);

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::vector<AppEntry>, ql_winapi::Clock::time_point>> built_;
};

// The `apps` answer: the catalogue's App records in catalogue order.
std::vector<App> answer_apps(AppCache& cache, ql_winapi::Clock& clock);

}  // namespace ql_desktop
