#include "ql_winapi/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

namespace ql_winapi {

namespace {

// The variable wins when set and not empty (an empty one would name the current folder); then
// the system's known folder; then the folder every installation has.
std::filesystem::path known_folder(const wchar_t* variable, REFKNOWNFOLDERID id, const wchar_t* fallback) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n = ::GetEnvironmentVariableW(variable, value.data(), static_cast<DWORD>(value.size()));
  if (n > value.size()) {
    value.resize(n);
    n = ::GetEnvironmentVariableW(variable, value.data(), n);
  }
  if (n > 0 && n < value.size()) return std::filesystem::path(value.substr(0, n));
  wchar_t* path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) {
    std::filesystem::path out(path);
    ::CoTaskMemFree(path);
    return out;
  }
  ::CoTaskMemFree(path);
  return fallback;
}

}  // namespace

std::filesystem::path program_data_dir() {
  return known_folder(L"ProgramData", FOLDERID_ProgramData, L"C:\\ProgramData");
}

std::filesystem::path program_files_dir() {
  return known_folder(L"ProgramFiles", FOLDERID_ProgramFiles, L"C:\\Program Files");
}

}  // namespace ql_winapi
