/*
 * Converts SDDL text to security descriptors and puts them on files: a new file open only to the
 * system, the administrators and this process's own account, or a new DACL on an existing file. It
 * also reads a file's DACL back as SDDL. The descriptor type handed to callers holds just the
 * text, checked once by parsing; the native form is built again when it is applied and freed when
 * that call returns.
 */
#include "ql_winapi/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "ql_winapi/os_error.h"
#include "wide.h"

namespace ql_winapi {

using ql_core::win32::from_wide;
using ql_core::win32::to_wide;

namespace {

// A descriptor the system made, freed with LocalFree.
struct LocalDescriptor {
  // Filled through its address by the system calls; while it is null the destructor has nothing to
  // free.
  PSECURITY_DESCRIPTOR get = nullptr;
  ~LocalDescriptor() {
    if (get) ::LocalFree(get);
  }
};

ql_core::Status parse(std::string_view sddl, LocalDescriptor& out) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(sddl).c_str(), SDDL_REVISION_1, &out.get,
                                                              nullptr))
    return fail_os(::GetLastError());
  return {};
}

// The SID of the account this process runs as, as SDDL text.
ql_core::Result<std::wstring> own_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail_os(::GetLastError());
  ql_core::win32::Handle token(raw);
  // The first query has no buffer and is expected to fail; it only reports the size, which varies
  // with the length of the SID. Should it report nothing, the second query fails and its error is
  // returned.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return fail_os(::GetLastError());
  wchar_t* sid = nullptr;
  // The SID pointer leads into the buffer, so the buffer has to live until the text is made.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid))
    return fail_os(::GetLastError());
  std::wstring out(sid);
  ::LocalFree(sid);
  return out;
}

}  // namespace

ql_core::Result<ql_core::UniqueFd> create_owner_only_file(const std::filesystem::path& path) {
  auto sid = own_sid();
  if (!sid) return ql_core::fail(sid.error());
  LocalDescriptor descriptor;
  // P keeps out entries inherited from the folder. The three others each allow full file access:
  // to the local system (SY), the built-in administrators (BA) and the account's own SID.
  if (auto made = parse(from_wide(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + *sid + L")"), descriptor); !made)
    return ql_core::fail(made.error());
  // Only points at the descriptor, which must therefore stay alive until the file is created.
  // FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get, FALSE};
  // CREATE_NEW fails on any name already there, a link included: nothing is written through.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ql_core::fail(ql_core::win32::reason(::GetLastError()));
  return ql_core::UniqueFd(file);
}

ql_core::Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
  LocalDescriptor descriptor;
  // Parsed only to reject bad text early; the native descriptor is dropped and the text is kept.
  if (auto parsed = parse(sddl, descriptor); !parsed) return ql_core::fail(parsed.error());
  return SecurityDescriptor{std::string(sddl)};
}

ql_core::Status protect_file_dacl(const std::filesystem::path& path, const SecurityDescriptor& descriptor) {
  LocalDescriptor parsed;
  if (auto made = parse(descriptor.sddl, parsed); !made) return made;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(parsed.get, &present, &dacl, &defaulted)) return fail_os(::GetLastError());
  // Text such as "O:BA" is valid but names no DACL. Passing the null pointer on would set a null
  // DACL, which grants everyone full access.
  if (!present) return fail_os(win32::kInvalidSecurityDescriptor);
  std::wstring name = path.wstring();
  // The protected flag cuts the file off from its folder's inheritable entries, so the given DACL
  // is all that applies.
  const DWORD status = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return fail_os(status);
  return {};
}

std::optional<std::string> file_dacl(const std::filesystem::path& path) {
  LocalDescriptor descriptor;
  PACL dacl = nullptr;
  // The DACL pointer leads into the descriptor, so only the descriptor is freed. A file with a
  // null DACL gives no answer, just as a failed read does.
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor.get) != ERROR_SUCCESS || !dacl)
    return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
    return std::nullopt;
  std::string out = from_wide(text);
  ::LocalFree(text);
  return out;
}

}  // namespace ql_winapi
