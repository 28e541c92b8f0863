// Owner-only files on the simulated computer.
#include "ql_winapi/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace {

TEST(SecurityTest, CreatesOwnerOnlyFilesAndNeverThroughWhatIsThere) {
  char tmpl[] = "/tmp/ql-security-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // With the mask cleared, nothing but the call itself can narrow the mode to 0600. The mask
  // belongs to the whole process, so it is put back straight after.
  const mode_t old_mask = ::umask(0);
  auto fd = ql_winapi::create_owner_only_file(dir / "a");
  ::umask(old_mask);
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The wider mask also covers the setuid, setgid and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file, or a link to one, is refused and left untouched.
  EXPECT_FALSE(ql_winapi::create_owner_only_file(dir / "a"));
  { std::ofstream(dir / "target") << "keep"; }
  std::filesystem::create_symlink(dir / "target", dir / "link");
  auto through_link = ql_winapi::create_owner_only_file(dir / "link");
  ASSERT_FALSE(through_link);
  // The link's own name already counts as existing, so its target is not opened.
  EXPECT_EQ(through_link.error().message(), "File exists");
  std::ifstream in(dir / "target");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  std::filesystem::remove_all(dir);
}

}  // namespace
