#pragma once
// A state folder that can be locked but not written, as the system makes one, for as long as the
// object lives. POSIX only.
//  - ImmutableEntry: a file marked immutable, which cannot be replaced.
//  - ImmutableFolder: a read-only folder that holds runner.lock. The folder is marked immutable
//    (FS_IMMUTABLE_FL), which nobody, root included, can create a file in, while the files
//    already in it stay writable and lockable. Not every file system takes the mark: made()
//    says whether it took.
//  - FileSizeLimit: a full disk, as writes meet it: this process may make no file larger than
//    `bytes` (RLIMIT_FSIZE, its signal ignored), so a longer write fails with EFBIG.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ql_test {

// A file or folder marked immutable (FS_IMMUTABLE_FL) for as long as the object lives: nobody,
// root included, can replace, rename or remove it, nor create a file in a folder so marked.
class ImmutableEntry {
 public:
  explicit ImmutableEntry(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    made_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableEntry() {
    int flags = 0;
    if (made_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableEntry(const ImmutableEntry&) = delete;
  ImmutableEntry& operator=(const ImmutableEntry&) = delete;
  bool made() const { return made_; }

 private:
  int fd_ = -1;
  bool made_ = false;
};

class ImmutableFolder : public ImmutableEntry {
 public:
  // Creates `dir` with an empty runner.lock in it, then marks the folder.
  explicit ImmutableFolder(const std::filesystem::path& dir) : ImmutableEntry(made_with_lock(dir)) {}

 private:
  static const std::filesystem::path& made_with_lock(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "runner.lock").flush();
    return dir;
  }
};

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_signal_ = SIG_DFL;
};

}  // namespace ql_test
