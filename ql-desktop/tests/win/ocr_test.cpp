// Text recognition of the simulated screen: the search's rules, reductions, the largest side,
// reading lines, and the engine's failures.
#include "win/ocr.h"

#include <gmock/gmock.h>

#include "desk_fixture.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using testing::DeskTest;
namespace sim = ql_winapi::sim_testing;
using testing::form_desktop;
using namespace std::chrono_literals;

// Texts at (x, y) of the screen; sim words are 8 pixels a character and 16 high, 4 in from
// the element's left edge, centred in its height.
json text_at(std::string name, int x, int y, json more = json::object()) {
  json e = {{"role", "text"}, {"name", std::move(name)}, {"bounds", {{"x", x}, {"y", y}, {"width", 300}, {"height", 16}}}};
  e.update(more);
  return e;
}

class OcrTest : public DeskTest {
 protected:
  Capture capture() {
    auto c = capture_window(window_.bounds);
    EXPECT_TRUE(c);
    return c.value_or(Capture{});
  }
  std::optional<OcrMatch> find(std::string_view text) {
    auto r = find_by_ocr(capture(), text);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
};

TEST_F(OcrTest, TheSearch) {
  open(form_desktop({text_at("File name:", 200, 200), text_at("Save As", 200, 240), text_at("OK Cancel OK", 200, 280),
                     text_at("Hello", 200, 320), text_at("World", 200, 360),
                     text_at("Half", 600, 400, {{"ocr_from", 2}}), text_at("Tiny", 600, 440, {{"ocr_from", 4}})}));
  struct Case {
    std::string query;
    std::optional<OcrMatch> want;
  };
  const std::vector<Case> cases{
      {"  Save   As ", OcrMatch{"Save As", Rect{204, 240, 56, 16}}},
      {"ave", OcrMatch{"Save", Rect{204, 240, 32, 16}}},
      {"file name", OcrMatch{"File name:", Rect{204, 200, 80, 16}}},
      {"as", OcrMatch{"As", Rect{244, 240, 16, 16}}},  // one word beats "Save As"
      {"ok", OcrMatch{"OK", Rect{204, 280, 16, 16}}},  // the first of equals
      {"hello world", std::nullopt},                   // never across lines
      {"half", OcrMatch{"Half", Rect{604, 400, 32, 16}}},  // legible at half size, full-size bounds
      {"tiny", OcrMatch{"Tiny", Rect{604, 440, 32, 16}}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.query), c.want) << c.query;
  for (const char* empty : {"", " \t "})
    EXPECT_EQ(find_by_ocr(capture(), empty).error(), (Failure{FailureKind::Error, "an ocr selector needs text"}));
}

TEST_F(OcrTest, TheLargestSideShrinksAtOnce) {
  open(form_desktop(json::array({text_at("Wide", 300, 300)}), {{"ocr", {{"max_dimension", 400}}}}));
  const auto c = capture();
  auto seen = recognize_text(c, 1);
  ASSERT_TRUE(seen);
  EXPECT_DOUBLE_EQ(seen->factor, 2.0);  // 800 wide to 400
  ASSERT_EQ(seen->lines.size(), 1u);
  EXPECT_FLOAT_EQ(seen->lines[0].words[0].x, (304 - 100) / 2.0f);
  EXPECT_EQ(find("wide"), (OcrMatch{"Wide", Rect{304, 300, 32, 16}}));
}

TEST(ShrinkPixels, AreaAverages) {
  // 3×1 to 2×1: columns [0, 1) and [1, 3).
  Capture c{{10, 20, 30, 255, 20, 40, 60, 255, 31, 0, 0, 255}, 3, 1, 0, 0};
  EXPECT_EQ(shrink_pixels(c, 2, 1), (std::vector<std::uint8_t>{10, 20, 30, 255, 25, 20, 30, 255}));
}

TEST_F(OcrTest, ReadingLines) {
  open(form_desktop({text_at("First line", 200, 200), text_at("Second", 200, 240),
                     {{"role", "edit"}, {"automation_id", "box"}, {"value", "typed"},
                      {"bounds", {{"x", 100}, {"y", 680}, {"width", 100}, {"height", 20}}}}}));
  EXPECT_EQ(read_text_by_ocr(capture()), "First line\nSecond\ntyped");
  // The element at the window's edge: its area and the margin inside the window.
  const auto id = id_of(by_id("box"));
  auto b = element_bounds(state_.uia.elements, id);
  ASSERT_TRUE(b);
  auto part = crop_capture(capture(), Rect{b->x - kReadMargin, b->y - kReadMargin, b->width + 24, b->height + 24});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->left, 100);
  EXPECT_EQ(part->top, 668);
  EXPECT_EQ(part->height, 32u);  // the window ends at 700
  EXPECT_EQ(read_text_by_ocr(*part), "typed");
}

TEST_F(OcrTest, NothingToReadAndTheEngine) {
  open(form_desktop(json::array()));
  EXPECT_EQ(read_text_by_ocr(capture()), "");
  EXPECT_EQ(find("x"), std::nullopt);
  sim::load_desktop({{"ocr", {{"missing", true}}}});
  Capture c{std::vector<std::uint8_t>(16, 0), 2, 2, 0, 0};
  EXPECT_EQ(read_text_by_ocr(c).error().message, "OCR: no recognizer for the account's languages: 0x00000000");
  sim::load_desktop({{"ocr", {{"hangs", true}}}});
  const auto before = clock_.now();
  EXPECT_EQ(find_by_ocr(c, "x").error().message,
            "OCR: This operation returned because the timeout period expired. (0x800705B4)");
  EXPECT_EQ(clock_.now() - before, 30s);
}

}  // namespace
}  // namespace ql_desktop
