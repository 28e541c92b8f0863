#pragma once
// Pictures of the open application: the screen inside a window's rectangle, a part of such a
// picture, and the picture as a PNG or JPEG file.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"

namespace ql_desktop {

// Screen pixels, rows top down, four bytes each: blue, green, red, 255.
struct Capture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
};

// The screen inside `bounds`, clipped to the virtual screen.
std::expected<Capture, Failure> capture_window(const Rect& bounds);
// The part of a capture inside `rect` (screen pixels).
std::expected<Capture, Failure> crop_capture(const Capture& capture, const Rect& rect);
// The JPEG quality option: 1 for 0, at most 100, over 100.
float jpeg_quality_option(std::uint8_t quality);
// PNG without a quality, JPEG with one.
std::expected<Image, Failure> encode_image(const Capture& capture, std::optional<std::uint8_t> jpeg_quality);

// The `screenshot` request on a window: its capture encoded, unless the answer could pass the
// agent's bound on answer lines.
std::expected<Image, Failure> take_screenshot(const Rect& bounds, std::optional<std::uint8_t> jpeg_quality);

}  // namespace ql_desktop
