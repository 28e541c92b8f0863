#pragma once
// Text recognition of a capture: one pass at a reduction, the search for a text among the
// recognised words, and the recognised lines as one text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"
#include "ql_winapi/ocr.h"
#include "win/capture.h"

namespace ql_desktop {

inline constexpr std::uint32_t kOcrDivisors[] = {1, 2, 4};
inline constexpr std::int32_t kReadMargin = 12;

struct Recognized {
  std::vector<ql_winapi::OcrLine> lines;
  double factor = 1;  // bitmap pixels to capture pixels
};

struct OcrMatch {
  std::string text;
  Rect bounds;
  bool operator==(const OcrMatch&) const = default;
};

// The capture's pixels as recognised, shrunk by area averaging to 1/divisor (and never over
// the engine's largest side).
std::expected<Recognized, Failure> recognize_text(const Capture& capture, std::uint32_t divisor);
// The pixels of a capture shrunk to width × height by area averaging.
std::vector<std::uint8_t> shrink_pixels(const Capture& capture, std::uint32_t width, std::uint32_t height);
// The fewest words of one line that hold the text; the earliest of equals.
std::expected<std::optional<OcrMatch>, Failure> find_by_ocr(const Capture& capture, std::string_view text);
// The lines as recognised, joined by line feeds.
std::expected<std::string, Failure> read_text_by_ocr(const Capture& capture);

}  // namespace ql_desktop
