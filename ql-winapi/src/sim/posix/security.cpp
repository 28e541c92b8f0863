// On the simulated computer the access rule is the file mode: owner read and write only.
#include "ql_winapi/security.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace ql_winapi {

ql_core::Result<ql_core::UniqueFd> create_owner_only_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ql_core::fail(std::generic_category().message(errno));
  ql_core::UniqueFd out(fd);
  // The umask may have taken bits away, never added any; make the mode exact.
  if (::fchmod(out.get(), 0600) != 0) return ql_core::fail(std::generic_category().message(errno));
  return out;
}

}  // namespace ql_winapi
