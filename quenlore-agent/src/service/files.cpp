#include "service/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ql_core/os_error.h"
#include "ql_core/process.h"

namespace quenlore_agent::service_files {

ql_core::Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
  if (missing) *missing = false;
  ql_core::UniqueFd fd;
  {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
      const int err = errno;
      if (missing) *missing = err == ENOENT;
      return ql_core::fail(ql_core::os_error_text(err));
    }
    fd.reset(raw);
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ql_core::fail(ql_core::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quenlore_agent::service_files
