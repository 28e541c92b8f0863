#pragma once
// The marker that starts every runner token the server issues; agreed with the server, and the
// tests' fake server issues its tokens with it too.
#include <string_view>

#include "ql_core/error.h"

namespace quenlore_agent {

inline constexpr std::string_view kRunnerTokenPrefix = "qlr_";

// Whether a text holds a control character (U+0000..U+001F or U+007F).
inline bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A runner token is kept and sent only when it is one: it begins with the prefix and holds no
// control character, which would split the Authorization header it travels in.
inline ql_core::Status check_runner_token(std::string_view token) {
  if (!token.starts_with(kRunnerTokenPrefix))
    return ql_core::fail("the runner token does not begin with \"" + std::string(kRunnerTokenPrefix) + "\"");
  if (has_control_character(token)) return ql_core::fail("the runner token holds control characters");
  return {};
}

}  // namespace quenlore_agent
