#include "ql_core/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace ql_core
