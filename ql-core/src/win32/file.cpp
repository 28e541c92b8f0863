/*
 * Reads files up to a limit, replaces files atomically and finds the running program's path
 * through Win32 calls. Both readers open the file the same way and hand it to read_open, which
 * supplies read_bounded with data; read_regular_file first turns away anything that is not a disk
 * file. write_file_atomic fills a temporary file beside the target, flushes and closes it, and
 * only then renames it over the target.
 */
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

#include "file_platform.h"
#include "ql_core/file.h"
#include "win32/wide.h"

namespace ql_core {

namespace {

// As os_error_text does for errno values: the system's text and its code.
std::unexpected<Error> os_error(DWORD code) {
  return fail(win32::reason(code) + " (os error " + std::to_string(code) + ")");
}

// Full control for the current user, SYSTEM and the administrators; nothing inherited.
struct OwnerOnly {
  // Allocated by the system with LocalAlloc, hence LocalFree. SECURITY_ATTRIBUTES holds only a
  // pointer to it, so it must outlive the CreateFileW call.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~OwnerOnly() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

Status owner_only_descriptor(OwnerOnly& out) {
  win32::Handle token;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return os_error(::GetLastError());
  token.reset(raw);
  // The first query has no buffer and is expected to fail; it only reports the size needed. The
  // second call's result is the one checked.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return os_error(::GetLastError());
  wchar_t* sid = nullptr;
  // User.Sid points into buffer, which must therefore live until this conversion is done.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid))
    return os_error(::GetLastError());
  // P protects the list from entries inherited from the directory, and each FA entry grants full
  // file access.
  const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.descriptor,
                                                              nullptr))
    return os_error(::GetLastError());
  return {};
}

HANDLE open_for_reading(const std::filesystem::path& path) {
  // Sharing read, write and delete keeps this handle from blocking others that open the file
  // meanwhile.
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Result<std::string> read_open(const win32::Handle& file, std::size_t limit, FileContent content) {
  // Stays empty for pipes and devices, which have no length to ask for.
  std::optional<std::uint64_t> size;
  LARGE_INTEGER length{};
  if (::GetFileType(file.get()) == FILE_TYPE_DISK && ::GetFileSizeEx(file.get(), &length))
    size = static_cast<std::uint64_t>(length.QuadPart);
  return read_bounded(size, limit, content, [&](char* buffer, std::size_t room) -> Result<std::size_t> {
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. It may return less, and
    // zero bytes mean the end of the file.
    if (::ReadFile(file.get(), buffer, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), &n, nullptr))
      return static_cast<std::size_t>(n);
    // A pipe whose writer has closed its end is at its end.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return os_error(::GetLastError());
  });
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileContent content) {
  win32::Handle file(open_for_reading(path));
  if (!file) return os_error(::GetLastError());
  return read_open(file, limit, content);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit, FileContent content) {
  // Opening does not wait here, whatever the name is (a pipe, a console, a device); a read of
  // one might, for ever.
  win32::Handle file(open_for_reading(path));
  if (!file) return os_error(::GetLastError());
  // The check is made on the open handle, not the path, so what is checked is also what is read
  // even if the name changes hands in between.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return fail("not a regular file");
  return read_open(file, limit, content);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  const auto tmp = temporary_beside(target);
  // A leftover temporary file would make CREATE_NEW fail, so it goes first; finding none is the
  // normal case.
  if (!::DeleteFileW(tmp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return os_error(::GetLastError());
  OwnerOnly security;
  // With a null descriptor the new file gets the default security; FALSE keeps child processes
  // from inheriting the handle.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (access == FileAccess::owner_only) {
    if (auto made = owner_only_descriptor(security); !made) return made;
    attributes.lpSecurityDescriptor = security.descriptor;
  }
  // CREATE_NEW never opens what is there, a link included.
  win32::Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return os_error(::GetLastError());
  auto failed = [&](DWORD code) {
    // The file was opened without sharing, so it must be closed before it can be deleted. The
    // error code comes in as an argument because these calls may overwrite the last error.
    file.reset();
    ::DeleteFileW(tmp.c_str());
    return os_error(code);
  };
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return failed(::GetLastError());
    // Advances by what was really written, which may be less than the chunk.
    bytes.remove_prefix(n);
  }
  // Flushed before the rename, so that the target's name does not come to stand for data still
  // only in the cache.
  if (!::FlushFileBuffers(file.get())) return failed(::GetLastError());
  // The open handle shares nothing and would make the rename fail.
  file.reset();
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failed(::GetLastError());
  return {};
}

Result<std::filesystem::path> own_program_path() {
  // A path may be longer than MAX_PATH: grow until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return os_error(::GetLastError());
    // A name that does not fit is cut and n equals the buffer size, so only a smaller n is a whole
    // name. The buffer grows from 260 to 520, then 1040 characters.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ql_core
