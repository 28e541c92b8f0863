#pragma once
// Sessions, accounts and processes started under another account.
//
// Listing the interactive sessions and finding a configured account's session; telling
// whether the agent runs as LocalSystem, the LocalService account's temporary folder, and
// starting a program as LocalService with its three standard streams on pipes held by the
// agent; the desktop worker's own session and the session's input desktop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"
#include "ql_core/process.h"

namespace ql_winapi {

// A session's connect state: Active stands for active and connected.
enum class SessionState : std::uint8_t { Active, Disconnected, Other };

// "Active", "Disconnected" or "Other".
std::string_view session_state_name(SessionState state);

// One session with a logged-on user.
struct UserSession {
  std::string user;  // "DOMAIN\\user", or the user name alone when there is no domain
  std::uint32_t session_id = 0;
  SessionState state = SessionState::Other;
  std::optional<bool> locked;  // absent when the system does not tell
  bool operator==(const UserSession&) const = default;
};

// The sessions that have a logged-on user, in enumeration order; empty when they cannot be
// listed.
std::vector<UserSession> list_user_sessions();

// The account's session, Active ones first (enumeration order otherwise), or none.
std::optional<UserSession> find_user_session(std::string_view account);

// The user and domain parts of "DOMAIN\\user", "user@dns.domain" or "user".
struct AccountParts {
  std::string_view user;
  std::string_view domain;
};
AccountParts split_account(std::string_view account);

// Whether a session's user belongs to the configured account: user parts equal with ASCII
// letters folded; an empty domain on either side, equal domains or a configured "." match.
bool account_matches(std::string_view configured, std::string_view session_user);

// A process started under another account, with the agent's ends of its three pipes. The
// caller owns everything: dropping the process handle kills a process still running.
struct SpawnedProcess {
  ql_core::ChildProcess process;
  ql_core::UniqueFd stdin_pipe;   // write end of the child's standard input
  ql_core::UniqueFd stdout_pipe;  // read end of its standard output
  ql_core::UniqueFd stderr_pipe;  // read end of its standard error
};

// A primary token of a session's user (WTSQueryUserToken). Closed when dropped; move-only,
// so it is closed once on every path.
class UserToken {
 public:
  UserToken() = default;
  UserToken(UserToken&& other) noexcept;
  UserToken& operator=(UserToken&& other) noexcept;
  UserToken(const UserToken&) = delete;
  UserToken& operator=(const UserToken&) = delete;
  ~UserToken();

  explicit operator bool() const { return open_; }
  std::uint32_t session_id() const { return session_id_; }

 private:
  friend ql_core::Result<UserToken> query_user_token(std::uint32_t session_id);
  friend ql_core::Result<SpawnedProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::optional<std::string>& desktop);
  void close();
  bool open_ = false;
  std::uint32_t session_id_ = 0;
  std::string user, domain;
  std::vector<std::pair<std::string, std::string>> environment;  // the user's defaults
  ql_core::UniqueFd handle_;  // the system's token, where there is one
};

// The token of the user logged on to the session; fails with the system's code (1008 when
// the session has no user, 5 without the right to ask).
ql_core::Result<UserToken> query_user_token(std::uint32_t session_id);

// Starts `program` with `args` in the token's session with the user's default environment
// (never the agent's), its three standard streams on pipes and nothing else inherited, on
// the given window station and desktop ("winsta0\\default"; the empty text and none differ).
// The caller keeps and closes the token.
ql_core::Result<SpawnedProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& desktop);

// Starts `program` with `args` as the LocalService account (service logon, no desktop), with
// `temp_dir` as its temporary folder unless that is empty (then the account's own). The error
// carries the system's reason.
ql_core::Result<SpawnedProcess> spawn_as_local_service(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& temp_dir = {});

// Whether this process's token is elevated (TokenElevation); the error is the system's.
ql_core::Result<bool> token_elevated();

// The account a name gives (LookupAccountNameW on this computer): the domain it belongs to.
// "DOMAIN\\user" or "user"; fails with 1332 when nothing matches.
ql_core::Result<std::string> lookup_account_domain(std::string_view name);

// Checks the password of the account with an interactive logon (LogonUserW); the token is
// closed at once. Fails with 1326 when the name or password is wrong.
ql_core::Status logon_user(std::string_view user, std::string_view domain, std::string_view password);

// The LocalService account's temporary folder: %SystemRoot% (else the Windows folder) joined
// with ServiceProfiles\LocalService\AppData\Local\Temp. Nothing is checked or created.
std::filesystem::path local_service_temp_dir();

// The same rule given the value of SystemRoot and the Windows folder to use without it.
std::filesystem::path local_service_temp_dir_for(const std::optional<std::string>& system_root,
                                                 const std::filesystem::path& default_windows);

// Whether the agent runs as LocalSystem: USERPROFILE (ASCII letters folded) ends with
// "\system32\config\systemprofile".
bool is_system_profile();
bool is_system_profile_value(const std::optional<std::string>& user_profile);

// The session of this process (ProcessIdToSessionId); 0 when the call fails.
std::uint32_t current_session_id();

// The name of the desktop that receives input in this session ("Default", or "Winlogon"
// while the secure desktop shows); absent when it cannot be opened or read.
std::optional<std::string> input_desktop_name();

}  // namespace ql_winapi
