#pragma once
// The platform's SHA-256 (OpenSSL on Linux, BCrypt on Windows).
#include <array>
#include <cstdint>
#include <string_view>

namespace ql_core::detail {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace ql_core::detail
