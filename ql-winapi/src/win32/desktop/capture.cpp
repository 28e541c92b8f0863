// Pictures of the screen through GDI; JPEG through the system's imaging component.
#include "ql_winapi/capture.h"

#include <windows.h>

#include "jpeg_file.h"
#include "win32/desktop/common.h"

namespace ql_winapi {

// The result is rect.width * rect.height pixels of 4 bytes each, top row first, blue byte first.
// The GDI objects are released before either late error is returned, so new exits belong after the
// clean-up.
std::expected<std::vector<std::uint8_t>, ScreenReadError> read_screen(Rect rect) {
  HDC screen = ::GetDC(nullptr);
  if (!screen || screen == reinterpret_cast<HDC>(-1))
    return std::unexpected(ScreenReadError{ScreenReadStep::ScreenContext, {}});
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, rect.width, rect.height);
  // The bitmap that came with the context is kept to be selected back later: a bitmap cannot be
  // deleted while a context still holds it.
  HGDIOBJ kept = ::SelectObject(memory, bitmap);
  const bool copied =
      ::BitBlt(memory, 0, 0, rect.width, rect.height, screen, rect.x, rect.y, SRCCOPY | CAPTUREBLT) != FALSE;
  // Taken before any other call can change it.
  const WinError copy_error = copied ? WinError{} : win::last_win_error();
  std::vector<std::uint8_t> pixels;
  int lines = 0;
  if (copied) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = rect.width;
    info.bmiHeader.biHeight = -rect.height;  // top down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Rows of 32-bit pixels already end on a 4-byte boundary, so there is no padding to add: 100 x
    // 50 pixels take 20,000 bytes.
    pixels.assign(static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4, 0);
    lines = ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(rect.height), pixels.data(), &info, DIB_RGB_COLORS);
  }
  ::SelectObject(memory, kept);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (!copied) return std::unexpected(ScreenReadError{ScreenReadStep::Copy, copy_error});
  // A partial read counts as a failure, so callers do not get a picture with blank rows.
  if (lines != rect.height) return std::unexpected(ScreenReadError{ScreenReadStep::Read, {}});
  return pixels;
}

std::expected<std::vector<std::uint8_t>, WinError> encode_jpeg(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                               std::uint32_t height, float quality) {
  // The zero tests are needed on their own, because an empty span passes the size comparison when
  // a side is 0.
  if (bgrx.size() != static_cast<std::size_t>(width) * height * 4 || width == 0 || height == 0 || width > 65500 ||
      height > 65500)
    return std::unexpected(win::win_error(E_INVALIDARG));
  return detail::jpeg_file(bgrx, width, height, quality);
}

}  // namespace ql_winapi
