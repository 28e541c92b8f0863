/*
 * Recognises text in a captured picture and maps it back to screen coordinates. Both the phrase
 * search and the plain reading run the recogniser at full size first and then at the smaller
 * sizes, stopping at the first pass that gives a result. Each pass shrinks the pixels if needed
 * and returns the lines with the factor that turns bitmap positions back into capture pixels.
 * Finding nothing is a normal result, not a failure, but a failed pass ends the whole attempt.
 */
#include "win/ocr.h"

#include <cmath>
#include <limits>

#include "ql_core/text.h"
#include "win/util.h"

namespace ql_desktop {

namespace {

Failure error(std::string message) { return Failure{FailureKind::Error, std::move(message)}; }

// Saturating, NaN as 0.
std::int32_t to_i32(double v) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so these cases are settled
  // before the cast.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint32_t clamp_size(double v) {
  // Written as a negation so that NaN lands here too. The result is at least 1, which keeps a very
  // thin capture from shrinking to a side of zero and dividing by it later.
  if (!(v >= 1)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// A recognised word placed on the screen, after scaling and adding the capture's origin.
struct Box {
  std::string text;
  std::int32_t x, y, width, height;
};

}  // namespace

// Each target pixel averages its own block of source pixels, and neighbouring blocks meet without
// gap or overlap when shrinking. From 5 columns to 2, the first block takes columns 0 and 1 and
// the second takes 2 to 4.
std::vector<std::uint8_t> shrink_pixels(const Capture& capture, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  const std::uint64_t w = capture.width, h = capture.height;
  for (std::uint64_t j = 0; j < height; ++j) {
    const std::uint64_t r0 = j * h / height;
    // At least one row, even where the division gives an empty range, so the count divided by
    // below is not zero; the cap keeps the block inside the capture.
    const std::uint64_t r1 = std::min(std::max((j + 1) * h / height, r0 + 1), h);
    for (std::uint64_t i = 0; i < width; ++i) {
      const std::uint64_t c0 = i * w / width;
      const std::uint64_t c1 = std::min(std::max((i + 1) * w / width, c0 + 1), w);
      std::uint64_t sums[4] = {};  // 64 bits: a block may hold millions of pixels
      for (std::uint64_t r = r0; r < r1; ++r) {
        const std::uint8_t* p = capture.pixels.data() + (r * w + c0) * 4;
        for (std::uint64_t c = c0; c < c1; ++c, p += 4)
          for (int k = 0; k < 4; ++k) sums[k] += p[k];
      }
      const std::uint64_t n = (r1 - r0) * (c1 - c0);
      auto* o = out.data() + (j * width + i) * 4;
      for (int k = 0; k < 4; ++k) o[k] = static_cast<std::uint8_t>(sums[k] / n);
    }
  }
  return out;
}

std::expected<Recognized, Failure> recognize_text(const Capture& capture, std::uint32_t divisor) {
  auto engine = ql_winapi::create_ocr_engine();
  // Creation can fail, or succeed and hand back no engine; both end here, the second with an empty
  // error in the message.
  if (!engine || !*engine)
    return std::unexpected(error("OCR: no recognizer for the account's languages: " +
                                 (engine ? ql_winapi::WinError{0, ""} : engine.error()).text()));
  auto max = ql_winapi::ocr_max_image_dimension(**engine);
  if (!max) return std::unexpected(error(max.error().text()));
  const double d = divisor == 0 ? 1.0 : divisor;
  const double longer = std::max(capture.width, capture.height);
  double s = 1.0 / d;
  // The engine's limit overrides the divisor. With a limit of 2000, a 4000 by 1000 capture at
  // divisor 1 gets a scale of 0.5 and is recognised at 2000 by 500, with a factor of 2.
  if (longer / d > *max) s = *max / longer;

  Recognized out;
  std::vector<std::uint8_t> shrunk;
  std::uint32_t w = capture.width, h = capture.height;
  if (s < 1) {
    w = clamp_size(std::trunc(capture.width * s));
    h = clamp_size(std::trunc(capture.height * s));
    shrunk = shrink_pixels(capture, w, h);
    // Taken from the truncated width and not from the scale: 1001 pixels halved become 500, so the
    // factor is 2.002.
    out.factor = static_cast<double>(capture.width) / w;
  }
  const Rect shows{capture.left, capture.top, static_cast<std::int32_t>(capture.width),
                   static_cast<std::int32_t>(capture.height)};
  auto lines = ql_winapi::recognize(**engine, s < 1 ? std::span<const std::uint8_t>(shrunk) : capture.pixels, w, h, shows);
  if (!lines) {
    const auto& e = lines.error();
    return std::unexpected(error(e.waiting ? "OCR: " + e.error.text() : e.error.text()));
  }
  out.lines = std::move(*lines);
  return out;
}

std::expected<std::optional<OcrMatch>, Failure> find_by_ocr(const Capture& capture, std::string_view text) {
  // The query gets single spaces and lower case, as the phrases below do, so spacing and case do
  // not matter in the comparison.
  const std::string query = lower_text(ql_core::collapse_whitespace(text));
  if (query.empty()) return std::unexpected(error("an ocr selector needs text"));
  for (const auto divisor : kOcrDivisors) {
    auto seen = recognize_text(capture, divisor);
    if (!seen) return std::unexpected(std::move(seen.error()));
    std::optional<OcrMatch> best;
    std::size_t best_words = 0;
    for (const auto& line : seen->lines) {
      std::vector<Box> boxes;
      // Positions are cut down and sizes rounded up, so a box does not lose its last partial
      // pixel. At factor 2.002 with the capture's left at 100, a word at 10.5 and 20.2 wide gets x
      // = 121 and width 41.
      for (const auto& word : line.words)
        boxes.push_back(Box{word.text, to_i32(capture.left + std::trunc(static_cast<double>(word.x) * seen->factor)),
                            to_i32(capture.top + std::trunc(static_cast<double>(word.y) * seen->factor)),
                            to_i32(std::ceil(static_cast<double>(word.width) * seen->factor)),
                            to_i32(std::ceil(static_cast<double>(word.height) * seen->factor))});
      // Tries every start word and extends it until the phrase holds the query. For "save as" in
      // "Save as PDF", the start "Save" matches after two words. The query may also lie inside a
      // word, as "ave" in "Save".
      for (std::size_t a = 0; a < boxes.size(); ++a) {
        std::string phrase;
        for (std::size_t b = a; b < boxes.size(); ++b) {
          if (b > a) phrase += ' ';
          phrase += boxes[b].text;
          if (lower_text(phrase).find(query) == std::string::npos) continue;
          const std::size_t words = b - a + 1;
          // Strictly fewer, so the earlier of two equally short matches stays.
          if (!best || words < best_words) {
            // The match's bounds are the union of its words' boxes, in 64 bits because a right or
            // bottom edge may pass the 32-bit range.
            std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
            for (std::size_t k = a; k <= b; ++k) {
              x0 = std::min<std::int64_t>(x0, boxes[k].x);
              y0 = std::min<std::int64_t>(y0, boxes[k].y);
              x1 = std::max<std::int64_t>(x1, std::int64_t{boxes[k].x} + boxes[k].width);
              y1 = std::max<std::int64_t>(y1, std::int64_t{boxes[k].y} + boxes[k].height);
            }
            best = OcrMatch{phrase, Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                         to_i32(static_cast<double>(x1 - x0)), to_i32(static_cast<double>(y1 - y0))}};
            best_words = words;
          }
          // Going on from the same start could only add words, so the next start is tried.
          break;
        }
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::expected<std::string, Failure> read_text_by_ocr(const Capture& capture) {
  for (const auto divisor : kOcrDivisors) {
    auto seen = recognize_text(capture, divisor);
    if (!seen) return std::unexpected(std::move(seen.error()));
    // A pass without lines moves on to the next reduction. If no pass finds a line, the answer is
    // an empty text.
    if (seen->lines.empty()) continue;
    std::string out;
    for (const auto& line : seen->lines) {
      // The address test keeps the line feed after leading empty lines, where `out` is still
      // empty: the lines "" and "a" give "\na".
      if (!out.empty() || &line != &seen->lines.front()) out += '\n';
      out += line.text;
    }
    return out;
  }
  return std::string();
}

}  // namespace ql_desktop
