#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "file_platform.h"
#include "ql_core/file.h"
#include "ql_core/os_error.h"
#include "ql_core/process.h"

namespace ql_core {

namespace {

std::unexpected<Error> os_error(int err) { return fail(os_error_text(err)); }

Result<std::string> read_open(const UniqueFd& fd, const struct stat& st, std::size_t limit, FileContent content) {
  std::optional<std::uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return read_bounded(size, limit, content, [&](char* buffer, std::size_t room) -> Result<std::size_t> {
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return os_error(errno);
    }
  });
}

// A folder reads as the system says it; anything else that is not a file is named so.
std::optional<std::unexpected<Error>> not_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  return fail("not a regular file");
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileContent content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  return read_open(fd, st, limit, content);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit, FileContent content) {
  // Looked at before it is opened, which a device may act on; opened without waiting, and what
  // was opened looked at again, as something else may have taken the name in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (auto refused = not_regular(st)) return *refused;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_error(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (auto refused = not_regular(st)) return *refused;
  return read_open(fd, st, limit, content);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  const auto tmp = temporary_beside(target);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return os_error(errno);
  auto failed = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return os_error(err);
  };
  // The creation mask may have taken bits away; never adds any for owner_only.
  if (access == FileAccess::owner_only && ::fchmod(fd.get(), mode) != 0) return failed(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (::close(fd.release()) != 0) return failed(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
  // The rename lives in the folder: flush it too.
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return os_error(errno);
  return {};
}

Result<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(error_code_text(ec));
  return path;
}

}  // namespace ql_core
