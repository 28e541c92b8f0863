// The terminal sessions, their users' tokens and environments, and programs started as another
// account (a session's user, LocalService) with their standard streams on pipes.
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cwchar>
#include <utility>

#include "ql_core/file.h"
#include "ql_winapi/os_error.h"
#include "ql_winapi/sessions.h"
#include "spawned.h"
#include "wide.h"

namespace ql_winapi {

namespace {

using ql_core::win32::from_wide;
using ql_core::win32::to_wide;

// WTSSessionInfoEx and its level-1 record, as documented (the toolchain's headers lack them).
constexpr int kWtsSessionInfoEx = 25;
// Locked is 0 and unlocked is 1, so the flag must be compared with these names and not read as a
// truth value.
constexpr LONG kSessionLocked = 0;    // WTS_SESSIONSTATE_LOCK
constexpr LONG kSessionUnlocked = 1;  // WTS_SESSIONSTATE_UNLOCK
// The system fills this memory directly: the order, the types and the array lengths are its layout
// and must not change.
struct WtsInfoExLevel1 {
  ULONG SessionId;
  WTS_CONNECTSTATE_CLASS SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[33];
  WCHAR UserName[21];
  WCHAR DomainName[18];
  LARGE_INTEGER LogonTime, ConnectTime, DisconnectTime, LastInputTime, CurrentTime;
  DWORD IncomingBytes, OutgoingBytes, IncomingFrames, OutgoingFrames, IncomingCompressedBytes,
      OutgoingCompressedBytes;
};
// Level says which member of the union is filled; only level 1 is read here.
struct WtsInfoEx {
  DWORD Level;
  union {
    WtsInfoExLevel1 WTSInfoExLevel1;
  } Data;
};

// One text of a session; empty when it cannot be read.
std::string session_text(DWORD session, WTS_INFO_CLASS what) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  // The buffer belongs to the system and is copied before WTSFreeMemory releases it.
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buffer, &bytes) || !buffer) return {};
  std::string out = from_wide(buffer);
  ::WTSFreeMemory(buffer);
  return out;
}

std::optional<bool> session_locked(DWORD session) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, static_cast<WTS_INFO_CLASS>(kWtsSessionInfoEx),
                                     &buffer, &bytes) ||
      !buffer)
    return std::nullopt;
  // Stays empty when the level or the flag is neither of the known ones, so "unknown" is not
  // mistaken for "unlocked".
  std::optional<bool> out;
  // A shorter answer would make the cast below read past the buffer.
  if (bytes >= sizeof(WtsInfoEx)) {
    const auto* info = reinterpret_cast<const WtsInfoEx*>(buffer);
    if (info->Level == 1 && info->Data.WTSInfoExLevel1.SessionFlags == kSessionLocked) out = true;
    if (info->Level == 1 && info->Data.WTSInfoExLevel1.SessionFlags == kSessionUnlocked) out = false;
  }
  ::WTSFreeMemory(buffer);
  return out;
}

// The default environment of the token's account (never this process's own), with `extra`
// set over it.
ql_core::Result<std::vector<std::pair<std::string, std::string>>> account_environment(
    HANDLE token, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  void* block = nullptr;
  if (!::CreateEnvironmentBlock(&block, token, FALSE)) return fail_os(::GetLastError());
  std::vector<std::pair<std::string, std::string>> out;
  // The block is a run of null-closed texts ended by an empty one, as in A=1, null, B=2, null,
  // null; each step skips the text and its null.
  for (const wchar_t* entry = static_cast<const wchar_t*>(block); *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // "=C:=C:\\…" entries carry a drive's folder, not a variable.
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    // The search starts at index 1, so a leading equals sign stays in the name. "PATH=C:\bin"
    // splits at 4 into "PATH" and "C:\bin".
    std::string name = from_wide(text.substr(0, eq));
    // Names are compared without case, as Windows does: an extra "TEMP" replaces the account's
    // "Temp". The old entry is left out here and the extra ones are added after the loop, so that
    // the name does not appear twice.
    bool replaced = false;
    for (const auto& [k, v] : extra)
      if (::CompareStringOrdinal(to_wide(k).c_str(), -1, to_wide(name).c_str(), -1, TRUE) == CSTR_EQUAL) replaced = true;
    if (!replaced) out.emplace_back(std::move(name), from_wide(text.substr(eq + 1)));
  }
  ::DestroyEnvironmentBlock(block);
  for (const auto& kv : extra) out.push_back(kv);
  return out;
}

ql_core::Result<SpawnedProcess> spawn_with_token(HANDLE token, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 std::vector<std::pair<std::string, std::string>> env,
                                                 const std::optional<std::string>& desktop, bool die_with_parent) {
  ql_core::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = std::move(env);
  // All three streams are piped, as with_pipes takes the child over with them.
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  spec.new_process_group = true;
  spec.die_with_parent = die_with_parent;
  // Only lent: the callers keep the token's owner alive until the spawn returns.
  spec.user_token = token;
  spec.desktop = desktop;
  auto child = ql_core::spawn(spec);
  if (!child) return std::unexpected(child.error());
  return with_pipes(std::move(*child));
}

}  // namespace

std::uint32_t current_session_id() {
  DWORD session = 0;
  // 0 is also the number of a real session, the one services run in, so a failure cannot be told
  // from it.
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : 0;
}

std::optional<std::string> input_desktop_name() {
  // The desktop that receives the user's input at this moment: usually "Default", but "Winlogon"
  // while the logon or lock screen is shown.
  HDESK desk = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return std::nullopt;
  wchar_t name[256];
  DWORD needed = 0;
  const BOOL ok = ::GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name, &needed);
  ::CloseDesktop(desk);
  if (!ok) return std::nullopt;
  name[std::size(name) - 1] = L'\0';
  return from_wide(name);
}

std::vector<UserSession> list_user_sessions() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return {};
  std::vector<UserSession> out;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD id = sessions[i].SessionId;
    const auto user = session_text(id, WTSUserName);
    // Sessions without a user, such as the services' own or one waiting at the logon screen, are
    // not listed. A failed name query has the same effect.
    if (user.empty()) continue;
    const auto domain = session_text(id, WTSDomainName);
    UserSession s;
    s.user = domain.empty() ? user : domain + "\\" + user;
    s.session_id = id;
    switch (sessions[i].State) {
      case WTSActive:
      case WTSConnected:
        s.state = SessionState::Active;
        break;
      case WTSDisconnected:
        s.state = SessionState::Disconnected;
        break;
      default:
        s.state = SessionState::Other;
    }
    s.locked = session_locked(id);
    out.push_back(std::move(s));
  }
  ::WTSFreeMemory(sessions);
  return out;
}

// Clearing the source's open flag makes it read as closed, so a token has one owner at a time.
UserToken::UserToken(UserToken&& other) noexcept
    : open_(std::exchange(other.open_, false)), session_id_(other.session_id_), handle_(std::move(other.handle_)) {}

UserToken& UserToken::operator=(UserToken&& other) noexcept {
  if (this != &other) {
    // Drops the token held so far before taking the other. The self check above matters here:
    // without it, moving onto itself would close the very token to be kept.
    close();
    open_ = std::exchange(other.open_, false);
    session_id_ = other.session_id_;
    handle_ = std::move(other.handle_);
  }
  return *this;
}

UserToken::~UserToken() { close(); }

// May run more than once: the destructor calls it again after an explicit close.
void UserToken::close() {
  open_ = false;
  handle_.reset();
}

ql_core::Result<UserToken> query_user_token(std::uint32_t session_id) {
  HANDLE raw = nullptr;
  // Windows grants this only to a caller running as LocalSystem, in practice a service, and only
  // for a session with a user logged on.
  if (!::WTSQueryUserToken(session_id, &raw)) return fail_os(::GetLastError());
  UserToken token;
  token.handle_.reset(raw);
  token.open_ = true;
  token.session_id_ = session_id;
  return token;
}

ql_core::Result<SpawnedProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& desktop) {
  if (!token) return fail_os(win32::kInvalidHandle);
  auto env = account_environment(token.handle_.get());
  if (!env) return std::unexpected(env.error());
  // The last argument leaves the program free to outlive this process, unlike the one started by
  // spawn_as_local_service.
  return spawn_with_token(token.handle_.get(), program, args, std::move(*env), desktop, false);
}

std::filesystem::path local_service_temp_dir() {
  // A SystemRoot that is set but empty counts as missing.
  if (const wchar_t* root = ::_wgetenv(L"SystemRoot"); root && *root)
    return local_service_temp_dir_for(from_wide(root), {});
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(folder, MAX_PATH);
  // GetWindowsDirectoryW returns 0 on failure and the size needed when the buffer is too small, so
  // only a length from 1 to MAX_PATH - 1 means the folder was written.
  return local_service_temp_dir_for(std::nullopt, n > 0 && n < MAX_PATH ? std::filesystem::path(folder)
                                                                         : std::filesystem::path(L"C:\\Windows"));
}

ql_core::Result<SpawnedProcess> spawn_as_local_service(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& temp_dir) {
  HANDLE raw = nullptr;
  // LocalService has no password, hence the null; the service logon type is the one made for such
  // accounts.
  if (!::LogonUserW(L"LocalService", L"NT AUTHORITY", nullptr, LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &raw))
    return fail_os(::GetLastError());
  // Owns the token from here on, so each return below closes it.
  ql_core::UniqueFd token(raw);
  std::vector<std::pair<std::string, std::string>> temp;
  // Both names are set because programs differ in which they read. An empty folder leaves the
  // account's own values in place.
  if (!temp_dir.empty())
    for (const char* name : {"TEMP", "TMP"}) temp.emplace_back(name, ql_core::path_to_utf8(temp_dir));
  auto env = account_environment(token.get(), temp);
  if (!env) return std::unexpected(env.error());
  // In a job that ends it with its starter, as a browser of a stopped service must end. The
  // empty desktop text, not none: a service's own desktop is not one LocalService may open.
  return spawn_with_token(token.get(), program, args, std::move(*env), std::string(), true);
}

}  // namespace ql_winapi
