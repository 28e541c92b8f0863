#include "ql_winapi/files.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>

#include "files_platform.h"
#include "wide.h"

namespace ql_winapi {

namespace {

// Long paths reach the wide calls whole (the program is long-path aware).
DWORD attributes_of(const std::filesystem::path& path) { return ::GetFileAttributesW(path.c_str()); }

// The system's own text, as the leftovers of a removal are named with it.
ql_core::Status last_failure() {
  const DWORD code = ::GetLastError();
  return ql_core::fail(ql_core::win32::reason(code) + " (os error " + std::to_string(code) + ")");
}

// The volume and the file's id on it; the 128-bit id where the volume has one (ReFS), else the
// 64-bit index.
std::optional<FILE_ID_INFO> identity_of(const std::filesystem::path& path) {
  // No access asked for: a running program or a file another holds with no sharing opens all the
  // same. A folder needs the backup flag.
  ql_core::win32::Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) return id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  id.VolumeSerialNumber = info.dwVolumeSerialNumber;
  const DWORD index[2] = {info.nFileIndexLow, info.nFileIndexHigh};
  std::memcpy(id.FileId.Identifier, index, sizeof index);
  return id;
}

}  // namespace

namespace files_platform {

EntryKind entry_kind(const std::filesystem::path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? EntryKind::missing : EntryKind::other;
  }
  // A junction or a link to a folder is removed itself, never what it points to.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return EntryKind::folder;
  return EntryKind::other;
}

ql_core::Status remove_entry(const std::filesystem::path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                               : ::DeleteFileW(path.c_str());
  if (!removed) return last_failure();
  return {};
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Separators as the system writes them; letters compared as the file system compares names.
  auto wa = std::filesystem::path(a).make_preferred().native(), wb = std::filesystem::path(b).make_preferred().native();
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace files_platform

bool is_read_only(const std::filesystem::path& path) {
  const DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

ql_core::Status set_read_only(const std::filesystem::path& path, bool read_only) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  DWORD wanted = read_only ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(path.c_str(), wanted)) return last_failure();
  return {};
}

ql_core::Status make_plain_file(const std::filesystem::path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  constexpr DWORD marks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (!(attributes & marks)) return {};
  DWORD wanted = attributes & ~marks;
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(path.c_str(), wanted)) return last_failure();
  return {};
}

ql_core::Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::CopyFileW(from.c_str(), to.c_str(), TRUE)) return last_failure();
  return {};
}

ql_core::Status write_through(const std::filesystem::path& path) {
  ql_core::win32::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file || !::FlushFileBuffers(file.get())) return last_failure();
  return {};
}

ql_core::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_failure();
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ia = identity_of(a), ib = identity_of(b);
  return ia && ib && ia->VolumeSerialNumber == ib->VolumeSerialNumber &&
         std::memcmp(ia->FileId.Identifier, ib->FileId.Identifier, sizeof ia->FileId.Identifier) == 0;
}

}  // namespace ql_winapi
