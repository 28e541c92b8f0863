// Account facts that read the same on every build.
#include <algorithm>
#include <cstdlib>

#include "ql_winapi/sessions.h"

#include "ql_core/utf8.h"

namespace ql_winapi {

std::string_view session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Active:
      return "Active";
    case SessionState::Disconnected:
      return "Disconnected";
    case SessionState::Other:
      break;
  }
  return "Other";
}

AccountParts split_account(std::string_view account) {
  if (auto slash = account.find('\\'); slash != std::string_view::npos)
    return {account.substr(slash + 1), account.substr(0, slash)};
  if (auto at = account.find('@'); at != std::string_view::npos) {
    auto dns = account.substr(at + 1);
    // With no dot in the domain, find gives npos and substr keeps it whole.
    return {account.substr(0, at), dns.substr(0, dns.find('.'))};
  }
  return {account, {}};
}

namespace {

// Folds A to Z alone; bytes of other letters must be identical to match.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

bool account_matches(std::string_view configured, std::string_view session_user) {
  auto want = split_account(configured);
  auto have = split_account(session_user);
  if (!equal_ascii_folded(want.user, have.user)) return false;
  // A domain missing on either side cannot contradict the other, so a configured ann matches
  // CORP\ann.
  if (want.domain.empty() || have.domain.empty()) return true;
  // The dot counts as a wildcard in the configured name alone, not in the session's.
  return equal_ascii_folded(want.domain, have.domain) || want.domain == ".";
}

std::optional<UserSession> find_user_session(std::string_view account) {
  std::vector<UserSession> matching;
  for (auto& s : list_user_sessions())
    if (account_matches(account, s.user)) matching.push_back(std::move(s));
  // Active sessions move to the front and the listing order is otherwise kept, so front() is the
  // first active match, or the first match when none is active.
  std::stable_partition(matching.begin(), matching.end(),
                        [](const UserSession& s) { return s.state == SessionState::Active; });
  if (matching.empty()) return std::nullopt;
  return std::move(matching.front());
}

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
  // The suffix is itself 30 bytes long, and what stands before it is not looked at:
  // C:\Windows\System32\config\systemprofile matches once folded.
  return lowered.size() >= 30 && lowered.ends_with(suffix);
}

bool is_system_profile() {
  const char* v = std::getenv("USERPROFILE");
  return is_system_profile_value(v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace ql_winapi
