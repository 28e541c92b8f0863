#pragma once
// Pictures of the screen: the pixels of a rectangle of the virtual screen (GetDC, BitBlt with
// SRCCOPY | CAPTUREBLT, GetDIBits into a top-down 32-bit bitmap), and the system's JPEG
// encoder. Waits end after 30 s with the system's time-out error.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_winapi/types.h"

namespace ql_winapi {

inline constexpr std::uint32_t kWaitTimeout = 0x800705B4u;  // ERROR_TIMEOUT as an HRESULT

// Which step of reading the screen failed.
enum class ScreenReadStep : std::uint8_t { ScreenContext, Copy, Read };
struct ScreenReadError {
  ScreenReadStep step = ScreenReadStep::Copy;
  WinError error;  // the copy's last error; empty otherwise
};

// The pixels of `rect` (inside the virtual screen): rows top down, four bytes each (blue,
// green, red, and a fourth byte as the screen gives it).
std::expected<std::vector<std::uint8_t>, ScreenReadError> read_screen(Rect rect);

// A JPEG file of BGRX pixels at 96 dots per inch; quality 0.01 to 1.0.
std::expected<std::vector<std::uint8_t>, WinError> encode_jpeg(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                               std::uint32_t height, float quality);

}  // namespace ql_winapi
