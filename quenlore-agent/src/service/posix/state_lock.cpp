#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "ql_core/os_error.h"
#include "service/state_lock.h"

namespace quenlore_agent::state_lock {

ql_core::Result<ql_core::UniqueFd> lock_file(const std::filesystem::path& file, bool& held) {
  held = false;
  ql_core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    // An existing lock file that refuses writing (a read-only mount, an immutable file) is
    // locked all the same: flock needs no write access. Writing is still tried first, as an
    // exclusive lock over NFS needs a descriptor open for writing. Without waiting: a FIFO in
    // its place would hold a reader until some writer came, before any line is logged.
    const int refused = errno;
    fd = ql_core::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      // A link or a socket in its place: the system's words for those (a loop of links, no
      // such device) would send the reader elsewhere.
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)))
        return ql_core::fail("not a regular file");
      return ql_core::fail(ql_core::os_error_text(refused));
    }
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    held = errno == EWOULDBLOCK;
    return ql_core::fail(ql_core::os_error_text(errno));
  }
  return fd;
}

}  // namespace quenlore_agent::state_lock
