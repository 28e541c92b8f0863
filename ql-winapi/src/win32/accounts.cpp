// This process's elevation, account lookup and the password check.
#include <windows.h>

#include "ql_winapi/os_error.h"
#include "ql_winapi/sessions.h"
#include "wide.h"

namespace ql_winapi {

using ql_core::win32::to_wide;

ql_core::Result<bool> token_elevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail_os(::GetLastError());
  ql_core::win32::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = sizeof elevation;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, size, &size)) return fail_os(::GetLastError());
  return elevation.TokenIsElevated != 0;
}

ql_core::Result<std::string> lookup_account_domain(std::string_view name) {
  const auto wname = to_wide(name);
  // The first lookup passes no buffers, so it fails and only reports the sizes needed; its result
  // is ignored, and a SID size still at 0 means the name could not be looked up.
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, wname.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return fail_os(::GetLastError());
  std::string sid(sid_size, '\0');
  std::wstring domain(domain_size, L'\0');
  if (!::LookupAccountNameW(nullptr, wname.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use))
    return fail_os(::GetLastError());
  // After success domain_size leaves out the terminating null that the first call counted, so this
  // trims it.
  domain.resize(domain_size);
  return ql_core::win32::from_wide(domain);
}

ql_core::Status logon_user(std::string_view user, std::string_view domain, std::string_view password) {
  std::wstring secret = to_wide(password);
  HANDLE token = nullptr;
  // An empty domain is passed as null, which makes LogonUserW expect it inside a user@domain name.
  const BOOL ok = ::LogonUserW(to_wide(user).c_str(), domain.empty() ? nullptr : to_wide(domain).c_str(),
                               secret.c_str(), LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
  // Read at once, before later calls can replace it. The check on ok waits until the wide copy of
  // the password is wiped, so both outcomes wipe it.
  const DWORD code = ::GetLastError();
  ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (!ok) return fail_os(code);
  ::CloseHandle(token);
  return {};
}

}  // namespace ql_winapi
