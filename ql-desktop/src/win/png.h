#pragma once
// A PNG file of screen pixels (four bytes each: blue, green, red, unused) as 8-bit RGB:
// signature, IHDR (colour type 2), one IDAT, IEND. Each row's filter is the one of Sub, Up,
// Average and Paeth with the smallest sum of absolute signed bytes; the data is deflated fast,
// or kept in stored blocks of unfiltered rows when those are smaller. Rows are converted,
// filtered and deflated one at a time, so no whole-image copy is made.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ql_desktop {

// The most bytes `encode_png` writes for an image of this size: the file of stored blocks.
std::size_t png_size_bound(std::uint32_t width, std::uint32_t height);

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                                 std::uint32_t height);

}  // namespace ql_desktop
