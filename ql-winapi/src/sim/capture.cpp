// Pictures of the simulated screen, rendered from the rectangles: the desktop, then each
// window back to front with its elements, so that a covered window shows what covers it.
// JPEG through libjpeg-turbo.
#include "ql_winapi/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

namespace {

constexpr std::uint32_t kDesktopColor = 0x3A6EA5;
constexpr std::uint32_t kTitleColor = 0x2B579A;
constexpr std::int32_t kTitleHeight = 30;

struct Canvas {
  Rect area;
  std::vector<std::uint8_t>& px;

  // Fills the part of `r` inside both the canvas and `clip`.
  void fill(Rect r, const Rect& clip, std::uint32_t rgb) {
    const auto x0 = std::max({r.x, clip.x, area.x});
    const auto y0 = std::max({r.y, clip.y, area.y});
    const auto x1 = std::min({std::int64_t{r.x} + r.width, std::int64_t{clip.x} + clip.width, std::int64_t{area.x} + area.width});
    const auto y1 = std::min({std::int64_t{r.y} + r.height, std::int64_t{clip.y} + clip.height, std::int64_t{area.y} + area.height});
    if (x0 >= x1 || y0 >= y1) return;
    const std::uint8_t b = rgb & 0xFF, g = (rgb >> 8) & 0xFF, red = (rgb >> 16) & 0xFF;
    for (auto y = y0; y < y1; ++y) {
      auto* p = px.data() + (static_cast<std::size_t>(y - area.y) * area.width + (x0 - area.x)) * 4;
      for (auto x = x0; x < x1; ++x, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = red;
        p[3] = 0;
      }
    }
  }
  void noise(const Rect& clip) {
    const auto x0 = std::max(clip.x, area.x), y0 = std::max(clip.y, area.y);
    const auto x1 = std::min(std::int64_t{clip.x} + clip.width, std::int64_t{area.x} + area.width);
    const auto y1 = std::min(std::int64_t{clip.y} + clip.height, std::int64_t{area.y} + area.height);
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) {
        std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        auto* p = px.data() + (static_cast<std::size_t>(y - area.y) * area.width + (x - area.x)) * 4;
        std::memcpy(p, &h, 3);
        p[3] = 0;
      }
  }
};

void draw(Canvas& c, const Element& e, const Rect& clip) {
  for (const auto& child : e.children) {
    if (child->offscreen) continue;
    c.fill(child->bounds, clip, child->color);
    draw(c, *child, clip);
  }
}

std::uint32_t darker(std::uint32_t rgb) { return (rgb >> 1) & 0x7F7F7F; }

}  // namespace

std::expected<std::vector<std::uint8_t>, ScreenReadError> read_screen(Rect rect) {
  auto lock = lock_and_advance();
  auto& s = state();
  if (s.capture_fails == "dc") return std::unexpected(ScreenReadError{ScreenReadStep::ScreenContext, {}});
  if (s.capture_fails == "bitblt")
    return std::unexpected(ScreenReadError{ScreenReadStep::Copy, WinError::from_win32(5, "Access is denied.")});
  if (s.capture_fails == "dibits") return std::unexpected(ScreenReadError{ScreenReadStep::Read, {}});
  std::vector<std::uint8_t> px(static_cast<std::size_t>(rect.width) * rect.height * 4);
  Canvas c{rect, px};
  c.fill(s.screen, s.screen, kDesktopColor);
  for (const auto& w : shown_windows(s)) {
    if (w->noise) {
      c.noise(w->bounds);
      continue;
    }
    c.fill(w->bounds, w->bounds, w->color);
    c.fill(Rect{w->bounds.x, w->bounds.y, w->bounds.width, std::min(kTitleHeight, w->bounds.height)}, w->bounds,
           darker(w->color) | kTitleColor);
    if (w->root) draw(c, *w->root, w->bounds);
  }
  return px;
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  char message[JMSG_LENGTH_MAX];
};

}  // namespace

std::expected<std::vector<std::uint8_t>, WinError> encode_jpeg(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                               std::uint32_t height, float quality) {
  {
    auto lock = lock_and_advance();
    auto& s = state();
    if (s.jpeg.value("hangs", false)) {
      clock(s).sleep_for(std::chrono::seconds(30));
      return std::unexpected(WinError{kWaitTimeout, "This operation returned because the timeout period expired."});
    }
    if (auto f = s.jpeg.value("fails", nlohmann::json()); f.is_object())
      return std::unexpected(WinError{f.value("hresult", 0x80004005u), f.value("message", std::string())});
  }
  if (bgrx.size() != static_cast<std::size_t>(width) * height * 4 || width == 0 || height == 0 || width > 65500 ||
      height > 65500)
    return std::unexpected(WinError{0x80070057u, "The parameter is incorrect."});
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // Errors of libjpeg end the process by default; with these inputs none can occur, but a
  // failed allocation still must not pass silently.
  err.mgr.error_exit = [](j_common_ptr c) {
    (*c->err->output_message)(c);
    std::abort();
  };
  err.mgr.output_message = [](j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    std::fprintf(stderr, "jpeg: %s\n", text);
  };
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
  jpeg_set_quality(&cinfo, q, TRUE);
  cinfo.density_unit = 1;
  cinfo.X_density = 96;
  cinfo.Y_density = 96;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgrx.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> bytes(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

}  // namespace ql_winapi
