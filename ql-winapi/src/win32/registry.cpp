/*
 * Writes, deletes and reads string values under the machine's or the current user's registry root,
 * converting text to and from UTF-16 at the edge. No key handle is kept: each operation names
 * root, key and value in a single system call, so the functions share no state and need no order.
 * Reading treats a missing key or value as an empty optional, while deleting one that is missing
 * is reported as an error.
 */
#include "ql_winapi/registry.h"

#include <windows.h>

#include "ql_winapi/os_error.h"
#include "wide.h"

namespace ql_winapi {

using ql_core::win32::from_wide;
using ql_core::win32::to_wide;

namespace {

HKEY root_key(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

}  // namespace

ql_core::Status set_string_value(RegistryRoot root, std::string_view key, std::string_view name,
                                 std::string_view text) {
  const auto wkey = to_wide(key), wname = to_wide(name), wtext = to_wide(text);
  // The stored size is in bytes and includes the closing null: "ab" takes (2 + 1) * 2 = 6.
  const auto bytes = static_cast<DWORD>((wtext.size() + 1) * sizeof(wchar_t));
  const LSTATUS status = ::RegSetKeyValueW(root_key(root), wkey.c_str(), wname.c_str(), REG_SZ, wtext.c_str(), bytes);
  if (status != ERROR_SUCCESS) return fail_os(static_cast<std::uint32_t>(status));
  return {};
}

ql_core::Status delete_value(RegistryRoot root, std::string_view key, std::string_view name) {
  const LSTATUS status = ::RegDeleteKeyValueW(root_key(root), to_wide(key).c_str(), to_wide(name).c_str());
  if (status != ERROR_SUCCESS) return fail_os(static_cast<std::uint32_t>(status));
  return {};
}

ql_core::Result<std::optional<std::string>> string_value(RegistryRoot root, std::string_view key,
                                                         std::string_view name) {
  const auto wkey = to_wide(key), wname = to_wide(name);
  std::wstring buffer(64, L'\0');
  while (true) {
    // Set again on each pass, because the call overwrites it with the size it found or needs.
    auto size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // RRF_RT_REG_SZ: a value of another type reads as a failure, never as bytes taken for text.
    const LSTATUS status =
        ::RegGetValueW(root_key(root), wkey.c_str(), wname.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (status == ERROR_MORE_DATA) {
      // The needed size is in bytes: 200 give 101 characters, one to spare. The loop asks again
      // because the value may have grown in between.
      buffer.resize(size / sizeof(wchar_t) + 1);
      continue;
    }
    if (status != ERROR_SUCCESS) return fail_os(static_cast<std::uint32_t>(status));
    // The size counts the closing null.
    buffer.resize(size / sizeof(wchar_t));
    while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
    return from_wide(buffer);
  }
}

}  // namespace ql_winapi
