// Text recognition through the Windows Runtime is not built yet: the engine is refused with
// that answer, as a system without it would refuse it.
#include "ql_winapi/ocr.h"

#include <windows.h>

namespace ql_winapi {

namespace {

WinError not_built() { return WinError{static_cast<std::uint32_t>(E_NOTIMPL), "Text recognition is not available in this build"}; }

}  // namespace

std::expected<std::optional<OcrEngine>, WinError> create_ocr_engine() { return std::unexpected(not_built()); }
std::expected<std::uint32_t, WinError> ocr_max_image_dimension(const OcrEngine&) { return std::unexpected(not_built()); }
std::expected<std::vector<OcrLine>, RecognizeError> recognize(const OcrEngine&, std::span<const std::uint8_t>, std::uint32_t,
                                                             std::uint32_t, Rect) {
  return std::unexpected(RecognizeError{false, not_built()});
}

}  // namespace ql_winapi
