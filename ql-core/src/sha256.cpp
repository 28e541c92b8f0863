/*
 * Writes the SHA-256 digest of the given bytes as lowercase hex, high half first, so 0xa5 becomes
 * a5.
 */
#include "ql_core/sha256.h"

#include "digest.h"

namespace ql_core {

std::string sha256_hex(std::string_view bytes) {
  const auto digest = detail::sha256(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const auto b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
}

}  // namespace ql_core
