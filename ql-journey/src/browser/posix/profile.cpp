#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "browser/profile_platform.h"

namespace ql_journey::detail {

ql_core::Status make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return ql_core::fail(std::strerror(errno));
  return {};
}

bool is_own_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

ql_core::Result<ql_core::UniqueFd> create_owner_lock(const std::filesystem::path& file) {
  ql_core::UniqueFd lock(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return ql_core::fail(std::strerror(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return ql_core::fail(std::strerror(errno));
  return lock;
}

ql_core::UniqueFd take_owner_lock(const std::filesystem::path& file) {
  ql_core::UniqueFd lock(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return lock;
}

std::filesystem::path path_for_browser(const std::filesystem::path&, const std::filesystem::path& path) {
  return path;
}

bool process_exited(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (r != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace ql_journey::detail
