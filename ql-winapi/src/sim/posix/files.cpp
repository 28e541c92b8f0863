// On the simulated computer the read-only attribute is the owner's missing write permission, as
// Wine shows it; like Windows, the computer then refuses to remove the entry, whoever asks.
#include "ql_winapi/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files_platform.h"
#include "ql_core/os_error.h"
#include "ql_winapi/os_error.h"

namespace ql_winapi {

namespace {

ql_core::Status errno_failure() { return ql_core::fail(ql_core::os_error_text(errno)); }

}  // namespace

namespace files_platform {

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::missing : EntryKind::other;
  return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::other;
}

ql_core::Status remove_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure();
  if (is_read_only(path)) return fail_os(win32::kAccessDenied);
  if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return errno_failure();
  return {};
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace files_platform

bool is_read_only(const std::filesystem::path& path) {
  struct stat st {};
  // A link has no attributes of its own here.
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR);
}

ql_core::Status set_read_only(const std::filesystem::path& path, bool read_only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure();
  if (S_ISLNK(st.st_mode)) return {};
  const mode_t mode = read_only ? (st.st_mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH}) : (st.st_mode | S_IWUSR);
  if (::chmod(path.c_str(), mode & 07777) != 0) return errno_failure();
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace ql_winapi
