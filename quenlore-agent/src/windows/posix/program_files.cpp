/*
 * Reads a secret from a regular file and sweeps out leftover browser profile folders, using POSIX
 * calls. The read checks the path before opening and the descriptor after, then sizes its buffer
 * from the second check. The sweep tests prefix, type, owner and lock before it deletes a folder.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <openssl/crypto.h>

#include "ql_core/process.h"
#include "windows/program_files.h"
#include "windows/steps.h"

namespace quenlore_agent::windows_steps {

ql_core::Result<SecretText> read_secret_file(const std::filesystem::path& path) {
  // Only a regular file, and neither the look nor the open waits: a FIFO without a writer would
  // hold the install for ever.
  struct stat st {};
  // Holds st by reference, so one test judges the stat result first and the fstat result later.
  const auto not_regular = [&]() -> std::optional<ql_core::Error> {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    return ql_core::Error("not a regular file");
  };
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  if (auto refused = not_regular()) return std::unexpected(std::move(*refused));
  // The path may name something else by now: O_NONBLOCK keeps a FIFO from blocking the open, and
  // fstat then judges what was really opened.
  ql_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
  if (auto refused = not_regular()) return std::unexpected(std::move(*refused));
  SecretText whole;
  // The extra byte leaves room for the read that reports end of file: for 10 bytes the buffer is
  // 11, read gives 10, then 0, and it shrinks to 10.
  whole.buffer().resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < whole.buffer().size()) {
    auto n = ::read(fd.get(), whole.buffer().data() + got, whole.buffer().size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  whole.buffer().resize(got);
  return whole;
}

std::size_t remove_service_profiles(const std::filesystem::path& temp) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const auto dir = it->path();
    if (!dir.filename().string().starts_with("quenlore-chromium-")) continue;
    struct stat st {};
    // The simulated service account is this process's own user.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A missing lock file does not spare the folder, a lock held elsewhere does. A lock taken here
    // lasts through remove_all.
    ql_core::UniqueFd lock(::open((dir / "owner.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code remove_ec;
    std::filesystem::remove_all(dir, remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

void wipe_bytes(char* bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

}  // namespace quenlore_agent::windows_steps
