#pragma once
// The marker that starts every runner token the server issues; agreed with the server, and the
// tests' fake server issues its tokens with it too.
#include <string_view>

namespace quenlore_agent {

inline constexpr std::string_view kRunnerTokenPrefix = "qlr_";

}  // namespace quenlore_agent
