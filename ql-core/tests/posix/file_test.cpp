#include "ql_core/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "fifo.h"
#include "ql_core/uuid.h"

namespace ql_core {
namespace {

namespace fs = std::filesystem;

TEST(FileOwnerOnly, TheNewFileIsTheOwnersAloneWhateverTheMask) {
  const fs::path dir = fs::temp_directory_path() / ("ql-mode-" + new_uuid_v4());
  fs::create_directories(dir);
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_file_atomic(dir / "secret", "s", FileAccess::owner_only));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "secret").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

// Files whose size tells nothing (a device, a /proc file that reads 0) are read up to one byte
// past the bound, never to their end.
TEST(FileBounded, FilesWithoutASizeStopPastTheBound) {
  const std::string more_than_10 = "file is more than 10 bytes, the limit is 10";
  EXPECT_EQ(read_file("/dev/zero", 10).error().message(), more_than_10);
  EXPECT_EQ(read_file("/dev/zero", 3 << 20).error().message(), "file is more than 3145728 bytes, the limit is 3145728");
  EXPECT_EQ(read_file("/proc/self/status", 10).error().message(), more_than_10);
  auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_EQ(read_file("/dev/null", 0).value_or("?"), "");
}

// A pipe is read as its writer gives it, through the same bound.
TEST(FileBounded, APipeIsReadToItsEndOrPastTheBound) {
  const fs::path dir = fs::temp_directory_path() / ("ql-fifo-" + new_uuid_v4());
  fs::create_directories(dir);
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes(200000, 'p');  // more than the pipe holds at once
  for (const std::size_t limit : {bytes.size(), bytes.size() - 1}) {
    SCOPED_TRACE(limit);
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto read = read_file(fifo, limit);
    writer.join();
    if (limit == bytes.size()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "file is more than 199999 bytes, the limit is 199999");
    }
  }
  fs::remove_all(dir);
}

// A file that must be a regular one is read as it is, through a link too; anything else is
// refused before a byte is read, and a FIFO without a writer is refused without waiting for one.
TEST(FileRegular, OnlyARegularFileIsReadAndNothingWaits) {
  const fs::path dir = fs::temp_directory_path() / ("ql-regular-" + new_uuid_v4());
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "file", "bytes"));
  fs::create_symlink(dir / "file", dir / "link");
  const ql_test::LonelyFifo fifo(dir / "fifo");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "file", "bytes"},
      {dir / "link", "bytes"},
      {fifo.path(), "error: not a regular file"},
      {dir / "socket", "error: not a regular file"},
      {"/dev/zero", "error: not a regular file"},
      {dir, "error: Is a directory (os error 21)"},
      {dir / "absent", "error: No such file or directory (os error 2)"},
  };
  for (const auto& [path, expected] : cases) {
    auto read = read_regular_file(path, 100, FileContent::secret);
    EXPECT_EQ(read ? *read : "error: " + read.error().message(), expected) << path;
  }
  ::close(sock);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ql_core
