// Account facts that read the same on every build.
#include <cstdlib>

#include "ql_winapi/sessions.h"

#include "ql_core/utf8.h"

namespace ql_winapi {

std::filesystem::path local_service_temp_dir_for(const std::optional<std::string>& system_root,
                                                 const std::filesystem::path& default_windows) {
  std::filesystem::path base = system_root ? std::filesystem::path(*system_root) : default_windows;
  return base / "ServiceProfiles" / "LocalService" / "AppData" / "Local" / "Temp";
}

bool is_system_profile_value(const std::optional<std::string>& user_profile) {
  if (!user_profile || !ql_core::is_valid_utf8(*user_profile)) return false;
  std::string lowered = *user_profile;
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view suffix = "\\system32\\config\\systemprofile";
  return lowered.size() >= 30 && lowered.ends_with(suffix);
}

bool is_system_profile() {
  const char* v = std::getenv("USERPROFILE");
  return is_system_profile_value(v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace ql_winapi
