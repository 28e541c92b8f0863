// The local policy's private data. The data is stored as UTF-16 text, the form the system's own
// readers of a secret (the automatic logon's password) expect.
#include "ql_winapi/lsa.h"

#include <windows.h>
#include <ntsecapi.h>

#include "ql_winapi/os_error.h"
#include "wide.h"

namespace ql_winapi {

using ql_core::win32::to_wide;

namespace {

constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);

// LSA calls answer with NTSTATUS values; mapping them to Win32 codes first lets failures here go
// through the same fail_os as the rest of the library.
std::unexpected<ql_core::Error> fail_nt(NTSTATUS status) {
  return fail_os(static_cast<std::uint32_t>(::LsaNtStatusToWinError(status)));
}

// The result borrows the string's buffer, so the string must outlive it and stay unchanged. Both
// lengths count bytes, not characters, and leave out the closing null: three characters give 6.
LSA_UNICODE_STRING unicode(std::wstring& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  return LSA_UNICODE_STRING{bytes, bytes, text.data()};
}

// SecureZeroMemory is used because the compiler may drop a plain memset on a string that is about
// to be destroyed.
void wipe(std::wstring& text) { ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }

// A policy handle for one call; the header's policy only records the access it was opened with.
class Policy {
 public:
  NTSTATUS open(std::uint32_t access) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    return ::LsaOpenPolicy(nullptr, &attributes, access, &handle_);
  }
  ~Policy() {
    if (handle_) ::LsaClose(handle_);
  }
  LSA_HANDLE get() const { return handle_; }

 private:
  LSA_HANDLE handle_ = nullptr;
};

}  // namespace

ql_core::Result<LsaPolicy> open_lsa_policy(std::uint32_t access) {
  // Opened only to prove that the access is granted; the handle closes on return, and later calls
  // open their own with the recorded access.
  Policy policy;
  if (NTSTATUS status = policy.open(access); status != 0) return fail_nt(status);
  LsaPolicy out;
  out.access_ = access;
  return out;
}

ql_core::Status store_private_data(const LsaPolicy& lsa, std::string_view key, std::optional<std::string_view> data) {
  Policy policy;
  if (NTSTATUS status = policy.open(lsa.access()); status != 0) return fail_nt(status);
  std::wstring wkey = to_wide(key);
  auto key_string = unicode(wkey);
  std::wstring secret = data ? to_wide(*data) : std::wstring();
  auto secret_string = unicode(secret);
  // A null data pointer deletes the key, while present but empty data is passed as a string of
  // length 0.
  const NTSTATUS status = ::LsaStorePrivateData(policy.get(), &key_string, data ? &secret_string : nullptr);
  // Wiped before the status is looked at, so the failure path clears the copy too.
  wipe(secret);
  if (status != 0) return fail_nt(status);
  return {};
}

ql_core::Result<std::optional<std::string>> retrieve_private_data(const LsaPolicy& lsa, std::string_view key) {
  Policy policy;
  if (NTSTATUS status = policy.open(lsa.access()); status != 0) return fail_nt(status);
  std::wstring wkey = to_wide(key);
  auto key_string = unicode(wkey);
  PLSA_UNICODE_STRING stored = nullptr;
  const NTSTATUS status = ::LsaRetrievePrivateData(policy.get(), &key_string, &stored);
  // A key that does not exist is an ordinary answer, kept apart from a failed read.
  if (status == kObjectNameNotFound) return std::nullopt;
  if (status != 0) return fail_nt(status);
  std::wstring secret;
  // Length is in bytes and the text need not end in a null, so the count is given: 16 bytes are 8
  // characters.
  if (stored && stored->Buffer) secret.assign(stored->Buffer, stored->Length / sizeof(wchar_t));
  if (stored) {
    ::SecureZeroMemory(stored->Buffer, stored->Length);
    ::LsaFreeMemory(stored);
  }
  std::string out = ql_core::win32::from_wide(secret);
  wipe(secret);
  return out;
}

}  // namespace ql_winapi
