#pragma once
// Text recognition: the engine for the account's languages, its largest image side, and the
// lines and words it reads in a BGRA bitmap. Waits end after 30 s with the system's time-out
// error.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_winapi/types.h"

namespace ql_winapi {

struct OcrWord {
  std::string text;
  // Bitmap pixels.
  float x = 0, y = 0, width = 0, height = 0;
};
struct OcrLine {
  std::string text;
  std::vector<OcrWord> words;
};

class OcrEngine : public SystemObject {
  using SystemObject::SystemObject;
};

// TryCreateFromUserProfileLanguages: an engine, none when no language of the account has one.
std::expected<std::optional<OcrEngine>, WinError> create_ocr_engine();
std::expected<std::uint32_t, WinError> ocr_max_image_dimension(const OcrEngine& engine);

// Why a recognition failed: before it ran (the bitmap, starting it) or while waited for.
struct RecognizeError {
  bool waiting = false;
  WinError error;
};
// The lines of a BGRA bitmap. `shows` is the screen rectangle the bitmap was taken from;
// Windows ignores it, the simulated computer reads its screen there.
std::expected<std::vector<OcrLine>, RecognizeError> recognize(const OcrEngine& engine,
                                                             std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                             std::uint32_t height, Rect shows);

}  // namespace ql_winapi
