#include <windows.h>

#include "browser/profile_platform.h"

namespace ql_journey::detail {

namespace {

std::unexpected<ql_core::Error> fail_last_error() {
  return ql_core::fail(std::system_category().message(static_cast<int>(::GetLastError())));
}

}  // namespace

// A folder under the user's own temporary folder inherits its protection, which admits the
// user, SYSTEM and the administrators only.
ql_core::Status make_private_dir(const std::filesystem::path& dir) {
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) return fail_last_error();
  return {};
}

bool is_own_dir(const std::filesystem::path& dir) {
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Open without sharing (but for deletion, so the owner can remove its folder while it holds
// the lock): no other process opens the file while the owner lives.
ql_core::Result<ql_core::UniqueFd> create_owner_lock(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last_error();
  return ql_core::UniqueFd(h);
}

ql_core::UniqueFd take_owner_lock(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  return ql_core::UniqueFd(h);
}

bool process_exited(pid_t pid) {
  if (pid <= 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const bool exited = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return exited;
}

void kill_process_group(pid_t pid) {
  if (pid <= 0) return;
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}

}  // namespace ql_journey::detail
