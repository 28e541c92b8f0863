#include <windows.h>

#include <string_view>

#include "browser/profile_platform.h"
#include "ql_core/file.h"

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

std::filesystem::path path_for_browser(const std::filesystem::path& browser, const std::filesystem::path& path) {
  using UnixFileName = char*(__cdecl*)(const wchar_t*);
  static const auto unix_file_name = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_file_name) return path;
  char magic[4] = {};
  {
    ql_core::UniqueFd file(::CreateFileW(browser.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    DWORD n = 0;
    if (!file || !::ReadFile(file.get(), magic, sizeof magic, &n, nullptr) || n != sizeof magic) return path;
  }
  // A Linux program, or a script Wine hands to Linux (as Debian's own chromium launcher is).
  const std::string_view head(magic, 4);
  if (head != std::string_view("\x7F" "ELF", 4) && !head.starts_with("#!")) return path;
  char* unix_path = unix_file_name(path.c_str());
  if (!unix_path) return path;
  std::filesystem::path out = ql_core::path_from_utf8(unix_path);
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
}

std::vector<std::pair<std::string, std::string>> browser_home_env(const std::filesystem::path&) { return {}; }

void remove_socket_dir(const std::filesystem::path&) {}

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

// The caller's periodic look is enough here: a close that waits is rare and bounded.
boost::asio::awaitable<bool> await_process_exit(pid_t, std::chrono::steady_clock::duration) {
  co_return false;
}

void remove_tree(const std::filesystem::path& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() == fs::file_type::directory)
      remove_tree(it->path(), entry_ec);
    else
      fs::remove(it->path(), entry_ec);
  }
  if (ec) return;
  fs::remove(dir, ec);
}

}  // namespace ql_journey::detail
