#include <windows.h>

#include <system_error>

#include "ql_core/os_error.h"
#include "service/state_lock.h"

namespace quenlore_agent::state_lock {

namespace {

std::unexpected<ql_core::Error> fail_last_error() {
  return ql_core::fail(ql_core::error_code_text(std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
}

// Shared for reading, writing and deletion, so that nothing but a second lock is refused (a
// backup or a virus scanner may open any file); no security attributes, so the handle is not
// inheritable.
HANDLE open_lock_file(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  return ::CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

ql_core::Result<ql_core::UniqueFd> lock_file(const std::filesystem::path& file, bool& held) {
  held = false;
  HANDLE h = open_lock_file(file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    // An existing lock file that refuses writing (read-only, or an access rule that allows
    // reading alone) is locked all the same: LockFileEx needs read or write access, either.
    const DWORD refused = ::GetLastError();
    h = open_lock_file(file, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
      ::SetLastError(refused);
      return fail_last_error();
    }
  }
  ql_core::UniqueFd handle(h);
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    held = ::GetLastError() == ERROR_LOCK_VIOLATION;
    return fail_last_error();
  }
  return handle;
}

}  // namespace quenlore_agent::state_lock
