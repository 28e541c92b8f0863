// On the simulated computer the read-only attribute is the owner's missing write permission, as
// Wine shows it; like Windows, the computer then refuses to remove the entry, whoever asks.
#include "ql_winapi/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files_platform.h"
#include "ql_core/os_error.h"
#include "ql_core/process.h"
#include "ql_winapi/os_error.h"

namespace ql_winapi {

namespace {

// Call this straight after the failing call, since any call in between may overwrite errno.
ql_core::Status errno_failure() { return ql_core::fail(ql_core::os_error_text(errno)); }

}  // namespace

namespace files_platform {

// lstat doesn't follow links, so a link to a folder is other, not folder. Only ENOENT means
// missing; a path that can't be examined for another reason is other.
EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::missing : EntryKind::other;
  return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::other;
}

ql_core::Status remove_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure();
  // This has to be asked explicitly: POSIX removal depends on the parent folder's permissions, not
  // on the entry's own mode.
  if (is_read_only(path)) return fail_os(win32::kAccessDenied);
  // rmdir takes only an empty folder, so contents must be removed first. A link is unlinked itself
  // and its target stays.
  if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return errno_failure();
  return {};
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace files_platform

// A path that can't be examined counts as not read-only, so callers go on and report the error of
// their own system call.
bool is_read_only(const std::filesystem::path& path) {
  struct stat st {};
  // A link has no attributes of its own here.
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR);
}

ql_core::Status set_read_only(const std::filesystem::path& path, bool read_only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure();
  // chmod follows links, so going on would change the target's mode.
  if (S_ISLNK(st.st_mode)) return {};
  // Setting clears write for everyone, clearing gives it back to the owner only: 0664 becomes 0444
  // and then 0644.
  const mode_t mode = read_only ? (st.st_mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH}) : (st.st_mode | S_IWUSR);
  if (::chmod(path.c_str(), mode & 07777) != 0) return errno_failure();
  return {};
}

ql_core::Status make_plain_file(const std::filesystem::path& path) { return set_read_only(path, false); }

// Copies contents, the read-only mark and whether anyone may execute; the other mode bits are
// normalised. An existing target is an error, never overwritten.
ql_core::Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  ql_core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return errno_failure();
  // The read-only mark goes along, as the system's copy takes the attributes.
  mode_t mode = (st.st_mode & 0111) ? 0755 : 0644;
  // A source of 0555 gives 0755 without its write bits, 0555 again.
  if (!(st.st_mode & S_IWUSR)) mode &= ~mode_t{0222};
  // The creating open may write even when the mode has no write bit. O_EXCL also ensures that
  // failed() unlinks only a file made here.
  ql_core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return errno_failure();
  const auto failed = [&] {
    // Saved first, because unlink may change errno.
    const int code = errno;
    ::unlink(to.c_str());
    return ql_core::fail(ql_core::os_error_text(code));
  };
  char buffer[1 << 16];
  for (;;) {
    auto n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again.
    for (ssize_t done = 0; done < n;) {
      auto w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed();
      done += w;
    }
  }
  // The mode asked for is cut by the process's umask.
  if (::fchmod(out.get(), mode) != 0 || ::close(out.release()) != 0) return failed();
  return {};
}

ql_core::Status write_through(const std::filesystem::path& path) {
  if (is_read_only(path)) return fail_os(win32::kAccessDenied);
  // A program that is running refuses this.
  ql_core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file || ::fsync(file.get()) != 0) return errno_failure();
  return {};
}

// rename replaces an existing target in one step but fails across file systems. A target that
// doesn't exist yet passes the read-only test.
ql_core::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (is_read_only(to)) return fail_os(win32::kAccessDenied);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return {};
}

// stat follows links, so a link and its target are the same file, as are two hard links. If either
// path can't be examined the answer is false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace ql_winapi
