#pragma once
// The local security policy's private data (LSA secrets).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ql_core/error.h"

namespace ql_winapi {

inline constexpr std::uint32_t kPolicyGetPrivateInformation = 0x4;
inline constexpr std::uint32_t kPolicyCreateSecret = 0x20;

// An open policy handle (LsaOpenPolicy), closed when dropped (LsaClose).
class LsaPolicy {
 public:
  std::uint32_t access() const { return access_; }

 private:
  friend ql_core::Result<LsaPolicy> open_lsa_policy(std::uint32_t access);
  std::uint32_t access_ = 0;
};

// Opens the local policy; failures are NTSTATUS values turned into Win32 codes
// (LsaNtStatusToWinError): 5 without elevation.
ql_core::Result<LsaPolicy> open_lsa_policy(std::uint32_t access);

// Stores `data` under `key`, replacing older data; without data the secret is deleted, which
// fails with 2 when there is none.
ql_core::Status store_private_data(const LsaPolicy& policy, std::string_view key,
                                   std::optional<std::string_view> data);
// The data stored under `key`; absent when there is none.
ql_core::Result<std::optional<std::string>> retrieve_private_data(const LsaPolicy& policy, std::string_view key);

}  // namespace ql_winapi
