/*
 * Copies a window's part of the screen into memory, cuts pieces out of such a copy and encodes it
 * as Base64 PNG or JPEG. Rectangles are clipped before any pixels are touched, and an empty
 * intersection is an error rather than an empty picture. Each capture keeps its screen position,
 * which lets a later crop take screen coordinates. The screenshot path checks the answer's size
 * twice, once from the dimensions before reading the screen and once from the finished data.
 */
#include "win/capture.h"

#include <algorithm>
#include <cstring>

#include "ql_core/base64.h"
#include "ql_winapi/capture.h"
#include "ql_winapi/window.h"
#include "win/png.h"

namespace ql_desktop {

namespace {

Failure error(std::string message) { return Failure{FailureKind::Error, std::move(message)}; }

// Alpha 255 in every pixel, a word at a time (the fourth byte is the word's top byte).
void set_opaque(std::vector<std::uint8_t>& pixels) {
  auto* p = pixels.data();
  for (std::size_t i = 0, n = pixels.size() / 4; i < n; ++i) {
    std::uint32_t v;
    // Copying through a local word avoids assumptions about the alignment or aliasing of the byte
    // buffer.
    std::memcpy(&v, p + i * 4, 4);
    v |= 0xFF000000u;
    std::memcpy(p + i * 4, &v, 4);
  }
}

// The window's rectangle clipped to the virtual screen.
std::expected<Rect, Failure> capture_area(const Rect& bounds) {
  const auto screen = ql_winapi::virtual_screen();
  const std::int64_t left = std::max(bounds.x, screen.x);
  // The sums are taken in 64 bits, since position plus width can pass the 32-bit range. A window
  // at x -8, 1936 wide, on a screen from 0 to 1920 gives left 0 and right 1920.
  const std::int64_t right = std::min(std::int64_t{bounds.x} + bounds.width, std::int64_t{screen.x} + screen.width);
  const std::int64_t top = std::max(bounds.y, screen.y);
  const std::int64_t bottom = std::min(std::int64_t{bounds.y} + bounds.height, std::int64_t{screen.y} + screen.height);
  // A window that merely touches the screen's edge has zero extent here and is refused as well.
  if (right - left <= 0 || bottom - top <= 0) return std::unexpected(error("the window is outside the screen"));
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
              static_cast<std::int32_t>(bottom - top)};
}

// Expects an area already clipped by capture_area; each step at which the read can fail gets its
// own message.
std::expected<Capture, Failure> read_capture(const Rect& area) {
  auto pixels = ql_winapi::read_screen(area);
  if (!pixels) {
    switch (pixels.error().step) {
      case ql_winapi::ScreenReadStep::ScreenContext:
        return std::unexpected(error("screenshot: no screen device context"));
      case ql_winapi::ScreenReadStep::Copy:
        return std::unexpected(
            error("screenshot: " + pixels.error().error.text() + " (is the session locked or disconnected?)"));
      case ql_winapi::ScreenReadStep::Read:
        return std::unexpected(error("screenshot: the screen could not be read"));
    }
  }
  // Must come before the pixels are handed on, since Capture promises 255 in every fourth byte.
  set_opaque(*pixels);
  return Capture{std::move(*pixels), static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height),
                 area.x, area.y};
}

// Whether the answer line carrying `data` bytes of Base64 stays within the agent's bound; the
// rest of the line (id, the record's other members) takes fewer than 128 bytes.
bool answer_fits(std::size_t data) { return data + 128 <= kMaxAnswerLine; }

}  // namespace

std::expected<Capture, Failure> capture_window(const Rect& bounds) {
  auto area = capture_area(bounds);
  if (!area) return std::unexpected(std::move(area.error()));
  return read_capture(*area);
}

// Both rectangles are in screen coordinates, and the result carries its own left and top, so it
// can be cropped again.
std::expected<Capture, Failure> crop_capture(const Capture& capture, const Rect& rect) {
  const std::int64_t left = std::max<std::int64_t>(rect.x, capture.left);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{capture.left} + capture.width, std::int64_t{rect.x} + rect.width);
  const std::int64_t top = std::max<std::int64_t>(rect.y, capture.top);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{capture.top} + capture.height, std::int64_t{rect.y} + rect.height);
  if (right - left <= 0 || bottom - top <= 0) return std::unexpected(error("the element is outside the window"));
  Capture out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  out.left = static_cast<std::int32_t>(left);
  out.top = static_cast<std::int32_t>(top);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t r = 0; r < out.height; ++r) {
    // Start of row r in the source, in bytes. With a capture at (100, 50), 800 wide, and a crop
    // starting at (110, 52), row 0 starts at (2 * 800 + 10) * 4 = 6440.
    const std::size_t from = ((static_cast<std::size_t>(top - capture.top) + r) * capture.width +
                              static_cast<std::size_t>(left - capture.left)) * 4;
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(r) * out.width * 4, capture.pixels.data() + from,
                static_cast<std::size_t>(out.width) * 4);
  }
  return out;
}

float jpeg_quality_option(std::uint8_t quality) {
  // Without the clamp, 0 would give 0.0 and 250 would give 2.5; they give 0.01 and 1.0.
  const int q = quality == 0 ? 1 : std::min<int>(quality, 100);
  return static_cast<float>(q) / 100.0f;
}

std::expected<Image, Failure> encode_image(const Capture& capture, std::optional<std::uint8_t> jpeg_quality) {
  Image image;
  image.width = capture.width;
  image.height = capture.height;
  std::vector<std::uint8_t> bytes;
  if (jpeg_quality) {
    auto jpeg = ql_winapi::encode_jpeg(capture.pixels, capture.width, capture.height, jpeg_quality_option(*jpeg_quality));
    if (!jpeg) return std::unexpected(error(jpeg.error().text()));
    bytes = std::move(*jpeg);
    image.media_type = "image/jpeg";
  } else {
    auto png = encode_png(capture.pixels, capture.width, capture.height);
    if (!png) return std::unexpected(error(png.error()));
    bytes = std::move(*png);
    image.media_type = "image/png";
  }
  // The encoder takes text, so the file's bytes are only viewed as characters, not converted.
  image.data = ql_core::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return image;
}

// Does the clipping and the reading itself instead of calling capture_window, because the size
// check needs the clipped area before any pixels are read.
std::expected<Image, Failure> take_screenshot(const Rect& bounds, std::optional<std::uint8_t> jpeg_quality) {
  auto area = capture_area(bounds);
  if (!area) return std::unexpected(std::move(area.error()));
  // The agent drops an answer over its bound, and making one takes long enough to lose the
  // requests behind it: refuse every picture whose file could pass it. A system JPEG is, in
  // practice, never larger than our PNG of stored blocks; should one be, it is refused below.
  const auto too_long = [] { return std::unexpected(error(answer_too_long_message())); };
  const auto width = static_cast<std::uint32_t>(area->width), height = static_cast<std::uint32_t>(area->height);
  // Base64 turns every started group of 3 bytes into 4 characters: 10 bytes give (10 + 2) / 3 * 4
  // = 16. The PNG bound is used for JPEG requests too.
  if (!answer_fits((png_size_bound(width, height) + 2) / 3 * 4)) return too_long();
  auto capture = read_capture(*area);
  if (!capture) return std::unexpected(std::move(capture.error()));
  auto image = encode_image(*capture, jpeg_quality);
  // Only a finished picture is measured; an encoding failure passes through with its own message.
  if (image && !answer_fits(image->data.size())) return too_long();
  return image;
}

}  // namespace ql_desktop
