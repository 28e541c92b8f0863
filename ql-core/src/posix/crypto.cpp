// SHA-256 and random bytes from OpenSSL.
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "digest.h"
#include "ql_core/random.h"

namespace ql_core {

namespace detail {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    std::abort();  // only fails when the library cannot allocate
  return digest;
}

}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace ql_core
