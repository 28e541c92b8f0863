// The state directory's lock with Windows' own calls: one holder at a time, also where the lock
// file can only be read.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ql_core/process.h"
#include "quenlore_agent/service/state.h"

namespace {

namespace fs = std::filesystem;
using quenlore_agent::lock_state_dir;

// A folder of the test's own, gone with it whatever the test left in it.
struct Folder {
  const fs::path path = fs::temp_directory_path() / ("ql-state-lock-" + std::to_string(::GetCurrentProcessId()));
  Folder() { fs::remove_all(path); }
  ~Folder() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(path, ec);
  }
};

// The lock file refuses writing when it is read-only; under Wine as root the attribute does not
// refuse it (the Unix mode bits do not bind root), so a handle that lets others only read
// the file refuses it there too.
TEST(StateLock, OneHolderAtATimeAlsoOnALockFileThatCanOnlyBeRead) {
  enum class Refusal { None, ReadOnly, SharedForReading };
  const std::pair<Refusal, const char*> cases[] = {{Refusal::None, "a lock file of its own"},
                                                   {Refusal::ReadOnly, "a read-only lock file"},
                                                   {Refusal::SharedForReading, "a lock file others let it only read"}};
  const Folder root;
  for (const auto& [refusal, what] : cases) {
    SCOPED_TRACE(what);
    const auto state = root.path / std::to_string(static_cast<int>(refusal));
    const auto file = state / "runner.lock";
    ql_core::UniqueFd other;  // closed before the folder goes
    if (refusal != Refusal::None) {
      fs::create_directories(state);
      HANDLE made = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  refusal == Refusal::ReadOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(made, INVALID_HANDLE_VALUE);
      ::CloseHandle(made);
    }
    if (refusal == Refusal::SharedForReading) {
      other.reset(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(other);
    }
    if (refusal != Refusal::None) {
      HANDLE writable = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (writable != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writable);
        ASSERT_EQ(refusal, Refusal::ReadOnly) << "the file takes writing";
        continue;  // Wine as root
      }
    }
    bool held = true;
    auto lock = lock_state_dir(state, &held);
    EXPECT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(held);
    auto second = lock_state_dir(state, &held);
    EXPECT_FALSE(second);
    EXPECT_TRUE(held);
    if (!second) {
      EXPECT_TRUE(second.error().message().starts_with("another runner holds the state directory "))
          << second.error().message();
    }
    if (lock) lock->reset();
    auto after = lock_state_dir(state, &held);
    EXPECT_TRUE(after) << after.error().message();
  }
}

}  // namespace
