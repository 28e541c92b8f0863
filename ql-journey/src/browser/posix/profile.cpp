/*
 * POSIX side of handling a browser's profile directory and process: private directories, owner
 * locks, home variables, cleanup and waiting for exit. A lock lives as long as its returned
 * descriptor stays open, so the caller must keep that descriptor while it owns the profile.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/profile_platform.h"
#include "ql_core/sync.h"

namespace ql_journey::detail {

// An existing path is an error, so success means the directory is new. Parent directories are not
// created.
ql_core::Status make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return ql_core::fail(std::strerror(errno));
  return {};
}

bool is_own_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory gives false.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

ql_core::Result<ql_core::UniqueFd> create_owner_lock(const std::filesystem::path& file) {
  // O_EXCL refuses a file that already exists. O_CLOEXEC keeps the descriptor out of executed
  // programs, where an inherited copy would hold the lock after this process lets go.
  ql_core::UniqueFd lock(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return ql_core::fail(std::strerror(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return ql_core::fail(std::strerror(errno));
  return lock;
}

// Takes over an existing lock file without waiting. An empty descriptor means the file could not
// be opened or the lock was not obtained.
ql_core::UniqueFd take_owner_lock(const std::filesystem::path& file) {
  ql_core::UniqueFd lock(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return lock;
}

std::filesystem::path path_for_browser(const std::filesystem::path&, const std::filesystem::path& path) {
  return path;
}

std::vector<std::pair<std::string, std::string>> browser_home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()}};
}

// Follows the profile's SingletonSocket link to the directory holding the socket and removes that
// directory. Nothing is deleted until the full listing has shown just the two expected names, so
// one foreign entry leaves it all in place.
void remove_socket_dir(const std::filesystem::path& profile_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path socket = fs::read_symlink(profile_dir / "SingletonSocket", ec);
  if (ec || !socket.is_absolute()) return;
  const fs::path dir = socket.parent_path();
  if (!is_own_dir(dir)) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name != "SingletonSocket" && name != "SingletonCookie") return;
    entries.push_back(it->path());
  }
  if (ec) return;
  for (const auto& entry : entries) ::unlink(entry.c_str());
  ::rmdir(dir.c_str());
}

bool process_exited(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by a later wait. With WNOHANG a running child also
  // returns 0, but si_pid stays 0.
  int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  // ECHILD means there is no such child to wait for, which counts as exited.
  if (r != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void kill_process_group(pid_t pid) {
  // A negative number addresses the whole group, so pid must be the group's leader. Zero is
  // excluded because it would signal the caller's own group.
  if (pid > 0) ::kill(-pid, SIGKILL);
}

// A process descriptor is readable once the process ends; the process is still ours to wait
// for, so its number cannot have been reused.
boost::asio::awaitable<bool> await_process_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) co_return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Takes ownership of the descriptor and closes it when the coroutine ends.
  asio::posix::stream_descriptor exit_fd(co_await asio::this_coro::executor, fd);
  co_await ql_core::with_timeout(
      exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable), limit);
  // True does not prove an exit, since the result of the timed wait is not looked at;
  // process_exited can tell. False means no process descriptor could be opened.
  co_return true;
}

void remove_tree(const std::filesystem::path& dir, std::error_code& ec) { std::filesystem::remove_all(dir, ec); }

}  // namespace ql_journey::detail
