#pragma once
// The platform's JPEG encoder under the capture facility: libjpeg-turbo on Linux, the
// system's imaging component on Windows.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_winapi/types.h"

namespace ql_winapi::detail {

// A JPEG file of BGRX pixels (width * height * 4 bytes, both sides 1..65500) at 96 dots per
// inch; quality 0.01 to 1.0.
std::expected<std::vector<std::uint8_t>, WinError> jpeg_file(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                             std::uint32_t height, float quality);

}  // namespace ql_winapi::detail
