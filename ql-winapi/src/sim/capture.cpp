// Pictures of the simulated screen, rendered from the rectangles: the desktop, then each
// window back to front with its elements, so that a covered window shows what covers it.
// JPEG through the platform's encoder.
#include "ql_winapi/capture.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "jpeg_file.h"
#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

namespace {

constexpr std::uint32_t kDesktopColor = 0x3A6EA5;
constexpr std::uint32_t kTitleColor = 0x2B579A;
constexpr std::int32_t kTitleHeight = 30;
static_assert(std::endian::native == std::endian::little, "pixels are written as little-endian words");

// One rectangle of the picture, already clipped to the captured area: a fill of one colour or
// noise. The screen is these back to front.
struct Paint {
  std::int64_t x0, y0, x1, y1;
  std::uint32_t pixel;  // blue, green, red, 0 as a little-endian word
  bool noise;
};

std::uint32_t pixel_of(std::uint32_t rgb) { return rgb & 0xFFFFFF; }

void add(std::vector<Paint>& paints, const Rect& area, const Rect& r, const Rect& clip, std::uint32_t rgb, bool noise = false) {
  const auto x0 = std::max({r.x, clip.x, area.x});
  const auto y0 = std::max({r.y, clip.y, area.y});
  const auto x1 = std::min({std::int64_t{r.x} + r.width, std::int64_t{clip.x} + clip.width, std::int64_t{area.x} + area.width});
  const auto y1 = std::min({std::int64_t{r.y} + r.height, std::int64_t{clip.y} + clip.height, std::int64_t{area.y} + area.height});
  if (x0 >= x1 || y0 >= y1) return;
  paints.push_back(Paint{x0 - area.x, y0 - area.y, x1 - area.x, y1 - area.y, pixel_of(rgb), noise});
}

void add_elements(std::vector<Paint>& paints, const Rect& area, const Element& e, const Rect& clip) {
  for (const auto& child : e.children) {
    if (child->offscreen) continue;
    add(paints, area, child->bounds, clip, child->color);
    add_elements(paints, area, *child, clip);
  }
}

std::uint32_t darker(std::uint32_t rgb) { return (rgb >> 1) & 0x7F7F7F; }

// Draws one paint into row `y` (of the area), `row` being that row's pixels.
void draw(std::uint8_t* row, const Paint& p, std::int64_t y, std::int32_t area_x, std::int32_t area_y) {
  auto* out = row + p.x0 * 4;
  const auto n = static_cast<std::size_t>(p.x1 - p.x0);
  if (!p.noise) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * 4, &p.pixel, 4);
    return;
  }
  const auto sy = static_cast<std::uint32_t>(y + area_y) * 19349663u;
  auto sx = static_cast<std::uint32_t>(p.x0 + area_x);
  for (std::size_t i = 0; i < n; ++i, ++sx) {
    std::uint32_t h = sx * 73856093u ^ sy;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    h &= 0xFFFFFF;
    std::memcpy(out + i * 4, &h, 4);
  }
}

// Renders the paints row by row. Between two paint edges every row without noise is the same,
// so such a band is drawn once and copied; in a band with noise, each further row starts from
// the band's first row and redraws the noise and what lies above it.
std::vector<std::uint8_t> render(const Rect& area, const std::vector<Paint>& paints) {
  const auto stride = static_cast<std::size_t>(area.width) * 4;
  std::vector<std::int64_t> edges{0, area.height};
  for (const auto& p : paints) {
    edges.push_back(p.y0);
    edges.push_back(p.y1);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  std::vector<std::uint8_t> px;
  px.reserve(stride * area.height);
  // Where no paint lies the screen is black.
  std::vector<std::uint8_t> first(stride), row(stride);
  // The paints covering the current band, back to front; they start and end on band edges.
  std::vector<std::size_t> by_top(paints.size());
  std::iota(by_top.begin(), by_top.end(), std::size_t{0});
  std::stable_sort(by_top.begin(), by_top.end(), [&](auto a, auto b) { return paints[a].y0 < paints[b].y0; });
  std::size_t next = 0;
  std::vector<std::size_t> active;
  for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
    const auto y0 = edges[b], y1 = edges[b + 1];
    std::erase_if(active, [&](auto i) { return paints[i].y1 <= y0; });
    const auto kept = active.size();
    while (next < by_top.size() && paints[by_top[next]].y0 <= y0) active.push_back(by_top[next++]);
    if (active.size() != kept) std::sort(active.begin(), active.end());
    std::fill(first.begin(), first.end(), 0);
    std::size_t first_noise = active.size();
    for (std::size_t i = 0; i < active.size(); ++i) {
      if (paints[active[i]].noise && first_noise == active.size()) first_noise = i;
      draw(first.data(), paints[active[i]], y0, area.x, area.y);
    }
    px.insert(px.end(), first.begin(), first.end());
    for (auto y = y0 + 1; y < y1; ++y) {
      if (first_noise == active.size()) {
        px.insert(px.end(), first.begin(), first.end());
        continue;
      }
      row = first;
      for (std::size_t i = first_noise; i < active.size(); ++i) draw(row.data(), paints[active[i]], y, area.x, area.y);
      px.insert(px.end(), row.begin(), row.end());
    }
  }
  return px;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ScreenReadError> read_screen(Rect rect) {
  auto lock = lock_and_advance();
  auto& s = state();
  if (s.capture_fails == "dc") return std::unexpected(ScreenReadError{ScreenReadStep::ScreenContext, {}});
  if (s.capture_fails == "bitblt")
    return std::unexpected(ScreenReadError{ScreenReadStep::Copy, WinError::from_win32(5, "Access is denied.")});
  if (s.capture_fails == "dibits") return std::unexpected(ScreenReadError{ScreenReadStep::Read, {}});
  std::vector<Paint> paints;
  add(paints, rect, s.screen, s.screen, kDesktopColor);
  for (const auto& w : shown_windows(s)) {
    if (w->noise) {
      add(paints, rect, w->bounds, w->bounds, 0, true);
      continue;
    }
    add(paints, rect, w->bounds, w->bounds, w->color);
    add(paints, rect, Rect{w->bounds.x, w->bounds.y, w->bounds.width, std::min(kTitleHeight, w->bounds.height)}, w->bounds,
        darker(w->color) | kTitleColor);
    if (w->root) add_elements(paints, rect, *w->root, w->bounds);
  }
  return render(rect, paints);
}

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
  return detail::jpeg_file(bgrx, width, height, quality);
}

}  // namespace ql_winapi
