#pragma once
// Standard base64 (A-Z a-z 0-9 + /) with "=" padding.
#include <string>
#include <string_view>

#include "ql_core/error.h"

namespace ql_core {

std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of 4, only the standard alphabet, padding only at the
// end, and unused bits of the last group zero. No whitespace is accepted.
Result<std::string> base64_decode(std::string_view text);

}  // namespace ql_core
