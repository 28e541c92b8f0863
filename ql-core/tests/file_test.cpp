#include "ql_core/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ql_core/uuid.h"

namespace ql_core {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Byte size as the system reports it, apart from our own reader.
  static std::uintmax_t size_on_disk(const fs::path& p) { return fs::file_size(p); }
  fs::path dir_ = fs::temp_directory_path() / ("ql-file-" + new_uuid_v4());
};

TEST_F(FileTest, UnicodeNamesAreUtf8BothWays) {
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5.txt";  // "café-日.txt"
  const fs::path path = dir_ / path_from_utf8(name);
  ASSERT_TRUE(write_file_atomic(path, "x"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(path_to_utf8(path.filename()), name);
  EXPECT_EQ(read_file(path).value_or("?"), "x");
}

TEST_F(FileTest, BytesStayAsTheyAre) {
  // Line ends of both kinds, Ctrl-Z (end of a text file to a text-mode reader) and NUL.
  const std::string bytes("one\ntwo\r\nthree\x1a" "after\0end\n", 24);
  const fs::path path = dir_ / "data.bin";
  ASSERT_TRUE(write_file_atomic(path, bytes));
  EXPECT_EQ(size_on_disk(path), bytes.size());
  EXPECT_EQ(read_file(path).value_or("?"), bytes);
}

TEST_F(FileTest, ReplacesAnExistingFileAndLeavesNoTemporary) {
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "old contents"));
  // A leftover of an interrupted write is not in the way either.
  std::ofstream(dir_ / "state.json.tmp") << "leftover";
  ASSERT_TRUE(write_file_atomic(path, "new", FileAccess::owner_only));
  EXPECT_EQ(read_file(path).value_or("?"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(FileTest, AFailedWriteLeavesNothingBehind) {
  const fs::path path = dir_ / "missing" / "state.json";
  EXPECT_FALSE(write_file_atomic(path, "x"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A folder in the target's place keeps it and takes the temporary file away.
  fs::create_directories(dir_ / "taken" / "inside");
  EXPECT_FALSE(write_file_atomic(dir_ / "taken", "x"));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
  EXPECT_FALSE(read_file(dir_ / "absent"));
}

// A file up to the bound is read whole; a longer one is refused by its size before any read.
TEST_F(FileTest, ABoundedReadTakesUpToTheBoundAndRefusesMore) {
  const std::string large(200000, 'x');  // past the size a stream is first read in
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string error;  // empty: the bytes are read
  } cases[] = {
      {"", 0, ""},
      {"a", 0, "file is 1 bytes, the limit is 0"},
      {"abc", 3, ""},
      {"abcd", 3, "file is 4 bytes, the limit is 3"},
      {large, large.size(), ""},
      {large, large.size() - 1, "file is 200000 bytes, the limit is 199999"},
  };
  const fs::path path = dir_ / "bounded";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes, limit " << c.limit);
    ASSERT_TRUE(write_file_atomic(path, c.bytes));
    for (const auto content : {FileContent::plain, FileContent::secret}) {
      auto read = read_file(path, c.limit, content);
      if (c.error.empty()) {
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, c.bytes);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.error);
      }
    }
  }
}

TEST(OwnProgramPath, NamesThisTestProgram) {
  auto self = own_program_path();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(path_to_utf8(self->stem()), QL_TEST_PROGRAM);
  EXPECT_TRUE(fs::is_regular_file(*self));
}

}  // namespace
}  // namespace ql_core
