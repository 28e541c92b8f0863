#pragma once
// The platform's side of browser profiles and processes: private folders, the owner lock
// that tells a live profile from one whose process is gone, and the browser's process group.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ql_core/error.h"
#include "ql_core/process.h"

namespace ql_journey::detail {

// Creates the folder readable by its owner only; the system's reason on failure.
ql_core::Status make_private_dir(const std::filesystem::path& dir);
// A folder of this user's own, not a link to one elsewhere: as root, another user's folder is
// theirs.
bool is_own_dir(const std::filesystem::path& dir);

// Creates the lock file (never over an existing one) and holds its lock for as long as the
// handle lives (Linux: an flock; Windows: the file open with no sharing).
ql_core::Result<ql_core::UniqueFd> create_owner_lock(const std::filesystem::path& file);
// Takes an existing lock file's lock when no process holds it: an invalid handle while its
// owner lives (or when there is none to take).
ql_core::UniqueFd take_owner_lock(const std::filesystem::path& file);

// The path as the browser must be given it: the path itself, but for a Linux browser started
// under Wine, which reads the Unix path of the same file.
std::filesystem::path path_for_browser(const std::filesystem::path& browser, const std::filesystem::path& path);

// Removes the folder and what it holds, following no link. On Windows entry by entry: the
// library's remove_all never returns under Wine from a folder that lists an entry it cannot
// look at, as a Linux browser's link to its socket is there.
void remove_tree(const std::filesystem::path& dir, std::error_code& ec);

// The variables that keep the browser's own files (settings, caches, crash reports, the
// downloads folder) in `home` instead of the user's home: none on Windows, where the profile
// holds them already.
std::vector<std::pair<std::string, std::string>> browser_home_env(const std::filesystem::path& home);

// Removes the folder the profile's browser made for its singleton socket when it lies outside
// the profile (a temporary folder too deep for the socket): the folder the profile's
// "SingletonSocket" link points into, when it is this user's own and holds nothing but the
// socket and its cookie. Nothing on Windows.
void remove_socket_dir(const std::filesystem::path& profile_dir);

// Whether the process has ended, without reaping it: an unreaped leader keeps its process
// group's number reserved, so the group can still be killed safely afterwards (on Windows the
// handle its ChildProcess holds keeps the id).
bool process_exited(pid_t pid);
// Kills the group the process leads (Linux), or the process (Windows, where its job object
// takes the rest when its ChildProcess lets go).
void kill_process_group(pid_t pid);
// Waits up to `limit` for the process to end, without reaping it. False when the platform has
// no way to be told at once; the caller then looks now and then.
boost::asio::awaitable<bool> await_process_exit(pid_t pid, std::chrono::steady_clock::duration limit);

}  // namespace ql_journey::detail
