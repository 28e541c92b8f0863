// Text recognition on the simulated desktop: the texts the screen shows in the rectangle the
// bitmap was taken from (names, values, texts not covered by a window in front), one line
// each, words boxed at 8 pixels a character and 16 high, scaled to the bitmap.
#include "ql_winapi/ocr.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

namespace {

// A text starts kInset pixels in from its element's left edge; hit tests and word boxes below all
// work from that start, in screen pixels until the final scaling.
constexpr int kCharWidth = 8, kLineHeight = 16, kInset = 4;

struct Shown {
  std::string text;
  std::int32_t x, y;
  std::optional<std::uint32_t> from;
  std::uint64_t z;
};

// Walks the element tree depth first. An offscreen element drops its whole subtree, and the root
// adds no text of its own, only its children's. Each text takes the window's z along so that
// covered() can compare it later.
void texts_of(const Element& e, const Window& w, std::vector<Shown>& out, bool root) {
  if (e.offscreen) return;
  if (!root) {
    std::string shown = e.name;
    if (!e.keyed.empty()) shown = e.keyed;
    // A non-empty value wins over keyed text, which wins over the name. A password shows one
    // asterisk per byte of its value.
    if (e.value && !e.value->empty()) shown = e.password ? std::string(e.value->size(), '*') : *e.value;
    // Centres the line vertically: a 30 high element puts it 7 down, and one lower than 16 keeps
    // it at the top edge.
    if (!shown.empty())
      out.push_back(Shown{shown, e.bounds.x + kInset, e.bounds.y + std::max(0, (e.bounds.height - kLineHeight) / 2),
                          e.ocr_from, w.z});
  }
  for (const auto& c : e.children) texts_of(*c, w, out, false);
}

// Only windows with a strictly greater z count, so a text's own window never hides it. Right and
// bottom edges are exclusive.
bool covered(State& s, const Shown& t, std::int32_t x, std::int32_t y) {
  for (const auto& w : shown_windows(s))
    if (w->z > t.z && x >= w->bounds.x && y >= w->bounds.y && x < w->bounds.x + w->bounds.width &&
        y < w->bounds.y + w->bounds.height)
      return true;
  return false;
}

std::expected<void, RecognizeError> hang_or_fail(State& s) {
  if (s.ocr.value("hangs", false)) {
    clock(s).sleep_for(std::chrono::seconds(30));
    return std::unexpected(
        RecognizeError{true, WinError{0x800705B4u, "This operation returned because the timeout period expired."}});
  }
  if (auto f = s.ocr.value("fails", nlohmann::json()); f.is_object())
    return std::unexpected(RecognizeError{true, WinError{f.value("hresult", 0x80004005u), f.value("message", std::string())}});
  return {};
}

}  // namespace

std::expected<std::optional<OcrEngine>, WinError> create_ocr_engine() {
  auto lock = lock_and_advance();
  // A missing engine is a success holding an empty optional, not an error.
  if (state().ocr.value("missing", false)) return std::optional<OcrEngine>();
  return std::optional<OcrEngine>(OcrEngine(std::make_shared<int>(0)));
}

std::expected<std::uint32_t, WinError> ocr_max_image_dimension(const OcrEngine&) {
  auto lock = lock_and_advance();
  return state().ocr.value("max_dimension", 10000u);
}

std::expected<std::vector<OcrLine>, RecognizeError> recognize(const OcrEngine& engine, std::span<const std::uint8_t> bgra,
                                                             std::uint32_t width, std::uint32_t height, Rect shows) {
  // The buffer must hold exactly 4 bytes a pixel: 10 by 2 needs 80. The cast widens the product
  // before it can overflow 32 bits. The pixels themselves are never read.
  if (!engine.object() || bgra.size() != static_cast<std::size_t>(width) * height * 4 || width == 0 || height == 0)
    return std::unexpected(RecognizeError{false, WinError{0x80070057u, "The parameter is incorrect."}});
  auto lock = lock_and_advance();
  auto& s = state();
  if (auto stuck = hang_or_fail(s); !stuck) return std::unexpected(stuck.error());
  // A 200 wide bitmap of a 400 wide rectangle gives scale 0.5 and divisor 2, so a text with from 2
  // is kept and one with from 3 is skipped.
  const double scale = static_cast<double>(width) / shows.width;
  // A text is legible when it is at least this reduced.
  const double divisor = scale > 0 ? 1.0 / scale : 1.0;

  std::vector<Shown> texts;
  for (const auto& w : shown_windows(s))
    if (w->root && !w->noise) texts_of(*w->root, *w, texts, true);
  // Reading order, top to bottom and then left to right; texts at the same spot keep the order
  // they were collected in.
  std::stable_sort(texts.begin(), texts.end(), [](const Shown& a, const Shown& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  std::vector<OcrLine> lines;
  for (const auto& t : texts) {
    // The small tolerance keeps rounding in 1 / scale from dropping a text that sits exactly at
    // its limit.
    if (t.from && divisor + 1e-9 < *t.from) continue;
    // The centre alone decides: "Save" at x 104 is tested at 120. A text whose centre is inside is
    // reported whole, so its word boxes may reach past the bitmap.
    const std::int32_t cx = t.x + static_cast<std::int32_t>(t.text.size()) * kCharWidth / 2, cy = t.y + kLineHeight / 2;
    if (cx < shows.x || cy < shows.y || cx >= shows.x + shows.width || cy >= shows.y + shows.height) continue;
    if (covered(s, t, cx, cy)) continue;
    OcrLine line;
    line.text = t.text;
    std::size_t at = 0;
    // Runs of spaces separate words but still take up width: in "Save  as" the second word starts
    // at character 6, 48 pixels along. Trailing spaces end the loop.
    while (at < t.text.size()) {
      const auto start = t.text.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      auto end = t.text.find(' ', start);
      if (end == std::string::npos) end = t.text.size();
      OcrWord w;
      w.text = t.text.substr(start, end - start);
      w.x = static_cast<float>((t.x + static_cast<double>(start) * kCharWidth - shows.x) * scale);
      w.y = static_cast<float>((t.y - shows.y) * scale);
      w.width = static_cast<float>(static_cast<double>(end - start) * kCharWidth * scale);
      w.height = static_cast<float>(kLineHeight * scale);
      line.words.push_back(std::move(w));
      at = end;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace ql_winapi
