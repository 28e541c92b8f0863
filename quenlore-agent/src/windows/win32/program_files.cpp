/*
 * Reads a secret from a disk file and sweeps out leftover browser profile folders, using Win32
 * calls. Both paths keep their handles in File, which closes them on every return, and the read
 * turns Win32 error codes into the shared error form. The sweep narrows by prefix, attributes,
 * owner and lock before it deletes a folder.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "windows/program_files.h"
#include "windows/steps.h"

namespace quenlore_agent::windows_steps {

namespace {

// An owned file handle.
struct File {
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that value marks an empty
  // File and is never closed.
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit File(HANDLE handle) : h(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
};

// On Windows system_category reads the number as a Win32 code, which is what GetLastError returns.
ql_core::Error system_error(DWORD code) { return io_error(std::error_code(static_cast<int>(code), std::system_category())); }

}  // namespace

ql_core::Result<SecretText> read_secret_file(const std::filesystem::path& path) {
  File file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(system_error(::GetLastError()));
  // A pipe's or a device's read may wait for ever.
  if (::GetFileType(file.h) != FILE_TYPE_DISK) return ql_core::fail("not a regular file");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.h, &size)) return std::unexpected(system_error(::GetLastError()));
  SecretText whole;
  // One byte more than the size, so the loop ends on a zero-byte read: for 20 bytes the buffer is
  // 21, ReadFile gives 20, then 0, and it shrinks to 20.
  whole.buffer().resize(static_cast<std::size_t>(size.QuadPart) + 1);
  std::size_t got = 0;
  while (got < whole.buffer().size()) {
    // ReadFile counts in a DWORD, so a larger remainder is capped at 1 GiB per call instead of
    // being cut off by the cast.
    const auto want = static_cast<DWORD>(std::min<std::size_t>(whole.buffer().size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.h, whole.buffer().data() + got, want, &n, nullptr))
      return std::unexpected(system_error(::GetLastError()));
    if (n == 0) break;
    got += n;
  }
  whole.buffer().resize(got);
  return whole;
}

namespace {

// Whether the folder itself (not a link's target) is owned by the service account.
bool owned_by_local_service(const std::filesystem::path& dir) {
  BYTE local_service[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof local_service;
  if (!::CreateWellKnownSid(WinLocalServiceSid, nullptr, local_service, &size)) return false;
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT opens a
  // link itself. READ_CONTROL is enough to read the owner.
  File handle(::CreateFileW(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!handle) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  // The owner SID points into the descriptor, so the comparison must come before LocalFree.
  const bool same = owner && ::EqualSid(owner, local_service);
  ::LocalFree(descriptor);
  return same;
}

}  // namespace

std::size_t remove_service_profiles(const std::filesystem::path& temp) {
  std::size_t removed = 0;
  std::error_code ec;
  // A failure to open or advance the listing ends the sweep, and the count so far is returned.
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const auto dir = it->path();
    if (!dir.filename().wstring().starts_with(L"quenlore-chromium-")) continue;
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !owned_by_local_service(dir))
      continue;
    // A live browser's agent holds its lock file open with no sharing.
    {
      // Only a sharing violation spares the folder; a missing lock file does not. The inner block
      // closes the handle before remove_all, since a handle opened without sharing would keep
      // owner.lock from being deleted.
      const auto lock_path = dir / "owner.lock";
      File lock(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!lock && ::GetLastError() == ERROR_SHARING_VIOLATION) continue;
    }
    std::error_code remove_ec;
    std::filesystem::remove_all(dir, remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

void wipe_bytes(char* bytes, std::size_t size) { ::SecureZeroMemory(bytes, size); }

}  // namespace quenlore_agent::windows_steps
