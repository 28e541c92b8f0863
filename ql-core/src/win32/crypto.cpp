// SHA-256 and random bytes from BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "digest.h"
#include "ql_core/random.h"

namespace ql_core {

namespace {

// Opened once and kept: a provider may be shared by every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) std::abort();
    return h;
  }();
  return provider;
}

}  // namespace

namespace detail {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  // BCryptHash takes at most ULONG bytes at once: longer input goes through a hash object.
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
  while (true) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0) != 0) std::abort();
    bytes.remove_prefix(n);
    if (bytes.empty()) break;
  }
  if (BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) != 0) std::abort();
  BCryptDestroyHash(hash);
  return digest;
}

}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    if (BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) std::abort();
    out = out.subspan(n);
  }
}

}  // namespace ql_core
