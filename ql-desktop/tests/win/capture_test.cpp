// Pictures of the simulated screen: clipping and cropping, what covers a window, the PNG
// read back by libpng, stored blocks for noise, the JPEG and its quality, and failures.
#include "win/capture.h"

#include <csetjmp>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "ql_core/base64.h"
#include "ql_winapi/sim_testing.h"
#include "desk_fixture.h"
#include "win/png.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
namespace sim = ql_winapi::sim_testing;
using namespace std::chrono_literals;

// Encodes captures with the desktop's own encoders and checks the files with independent readers:
// libpng, libjpeg and a small walk over the PNG chunks. Encoder tests build their pixels in
// memory, while the CaptureTest cases take them from a simulated screen. An encoded image carries
// base64 text, so it passes through decoded_bytes before a reader sees it. Captures hold four
// bytes a pixel in blue, green, red, alpha order and the decoded PNG three in RGB order, which
// expect_same_pixels accounts for.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  int color_type = -1;
  std::vector<std::uint8_t> rgb;
};

// A header that cannot be read returns the defaults, colour type -1 and zero size; pixels that
// cannot be read leave the size but empty rgb, so expect_same_pixels stops at its size check.
Decoded read_png(const std::string& bytes) {
  png_image image{};
  // libpng refuses the struct unless the version is set before the first call.
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  out.width = image.width;
  out.height = image.height;
  // Has to be read before the next line replaces the file's format with the one wanted for output.
  // Only colour without alpha reports 2.
  out.color_type = (image.format & PNG_FORMAT_FLAG_COLOR) && !(image.format & PNG_FORMAT_FLAG_ALPHA) ? 2 : 0;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on image.format, so RGB must be set by now: 37×5 pixels need 37 * 3 * 5
  // = 555 bytes.
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) out.rgb.clear();
  return out;
}

// Chunk types in order, and the first IDAT's first deflate block type.
std::pair<std::vector<std::string>, int> chunks(const std::string& png) {
  std::vector<std::string> types;
  int block_type = -1;
  // Starts after the 8-byte signature; the condition keeps a chunk's length and type fields within
  // the string.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    // The length is big-endian. Going through uint8_t stops a char of 0x80 or more from being
    // sign-extended into the higher bytes.
    const auto len = (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                     (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    types.push_back(png.substr(at + 4, 4));
    // Data starts at at + 8 with a two-byte zlib header, so at + 10 is the first deflate byte. Bit
    // 0 marks the final block and the next two hold the type: 0x01 gives 0, stored, and 0x05 gives
    // 2.
    if (types.back() == "IDAT" && block_type < 0) block_type = (std::uint8_t(png[at + 10]) >> 1) & 3;
    // Twelve bytes are length, type and checksum; the 13-byte IHDR moves at from 8 to 33.
    at += 12 + len;
  }
  return {types, block_type};
}

std::string decoded_bytes(const Image& image) { return *ql_core::base64_decode(image.data); }

// The decoded PNG is the capture's pixels as RGB.
void expect_same_pixels(const Decoded& d, const Capture& c) {
  // A fatal check leaves only this helper, not the calling test; these three keep the loop's
  // indexes in range.
  ASSERT_EQ(d.width, c.width);
  ASSERT_EQ(d.height, c.height);
  ASSERT_EQ(d.rgb.size(), std::size_t{c.width} * c.height * 3);
  for (std::size_t p = 0; p < std::size_t{c.width} * c.height; ++p) {
    // Red of pixel 1 is rgb[3] but pixels[6]. Alpha is not compared, since the PNG does not keep
    // it.
    ASSERT_EQ(d.rgb[p * 3], c.pixels[p * 4 + 2]) << p;
    ASSERT_EQ(d.rgb[p * 3 + 1], c.pixels[p * 4 + 1]) << p;
    ASSERT_EQ(d.rgb[p * 3 + 2], c.pixels[p * 4]) << p;
  }
}

// Not one flat colour: blue grows by 7 a pixel and wraps at 256, green by 3 a row. In a 37-wide
// image pixel 40 has blue 280 - 256 = 24 and green 3, so shifted rows or swapped channels show.
Capture solid(std::uint32_t w, std::uint32_t h) {
  Capture c{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h, 0, 0};
  for (std::size_t i = 0; i < c.pixels.size(); i += 4) {
    const auto p = i / 4;
    c.pixels[i] = static_cast<std::uint8_t>(p * 7);   // blue
    c.pixels[i + 1] = static_cast<std::uint8_t>(p / w * 3);  // green
    c.pixels[i + 2] = 200;                            // red
    c.pixels[i + 3] = 255;
  }
  return c;
}

TEST(Png, ReadsBackToTheSamePixels) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{37u, 5u}, std::pair{300u, 200u}}) {
    const auto c = solid(w, h);
    auto image = encode_image(c, std::nullopt);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/png");
    const auto bytes = decoded_bytes(*image);
    const auto d = read_png(bytes);
    EXPECT_EQ(d.color_type, 2);
    expect_same_pixels(d, c);
    const auto [types, block] = chunks(bytes);
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_NE(block, 0) << "compressed";
    // Past the signature (8) and the chunk head (8), width, height and bit depth take 9 more
    // bytes.
    EXPECT_EQ(bytes[8 + 8 + 9], 2);  // IHDR colour type
  }
}

TEST(Png, NoiseIsStored) {
  // One stored block, and rows spread over two (a block holds 65535 bytes).
  for (auto [w, h] : {std::pair{64u, 64u}, std::pair{200u, 150u}}) {
    Capture c{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h, 0, 0};
    // A fixed seed and unsigned wrap-around give the same noise on each run; the top byte is taken
    // because the low bits of such a generator repeat quickly.
    std::uint32_t x = 12345;
    for (auto& b : c.pixels) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    auto image = encode_image(c, std::nullopt);
    ASSERT_TRUE(image);
    const auto bytes = decoded_bytes(*image);
    // A row is a filter byte and three bytes a pixel: 64×64 makes 193 * 64 = 12352 bytes, one
    // block, and 200×150 makes 601 * 150 = 90150, two.
    EXPECT_EQ(chunks(bytes).second, 0);  // stored
    EXPECT_EQ(bytes.size(), png_size_bound(w, h));  // the largest file there is
    EXPECT_EQ(chunks(bytes).first, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    expect_same_pixels(read_png(bytes), c);
  }
  EXPECT_FALSE(encode_png({}, 0, 0));
  // Twelve bytes are three pixels, where 2×2 needs sixteen.
  EXPECT_FALSE(encode_png(std::vector<std::uint8_t>(12), 2, 2));  // pixels short of the image
}

TEST(Jpeg, QualityAndTheFile) {
  // Quality is held to 1..100 before the division, so 0 acts as 1 and 255 as 100.
  EXPECT_FLOAT_EQ(jpeg_quality_option(0), 0.01f);
  EXPECT_FLOAT_EQ(jpeg_quality_option(1), 0.01f);
  EXPECT_FLOAT_EQ(jpeg_quality_option(50), 0.5f);
  EXPECT_FLOAT_EQ(jpeg_quality_option(100), 1.0f);
  EXPECT_FLOAT_EQ(jpeg_quality_option(255), 1.0f);
  // The simulated desktop also steers the JPEG encoder, as the "jpeg" settings in Failures show;
  // an empty one asks for no fault.
  sim::load_desktop(json::object());
  const auto c = solid(120, 80);
  auto low = encode_image(c, 1);
  auto high = encode_image(c, 100);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(high->media_type, "image/jpeg");
  EXPECT_LT(low->data.size(), high->data.size());
  const auto bytes = decoded_bytes(*high);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  // The error manager must be in place before the decompressor is created, as creation may already
  // report through it.
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  // libjpeg reads from this buffer without copying it, so bytes has to outlive d.
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(d.image_width, 120u);
  EXPECT_EQ(d.image_height, 80u);
  // Unit 1 is dots per inch, which makes the next value 96 dpi.
  EXPECT_EQ(d.density_unit, 1);
  EXPECT_EQ(d.X_density, 96);
  jpeg_destroy_decompress(&d);
}

// Inside ql_desktop, plain testing is the fixture's namespace; GoogleTest's own needs the leading
// colons. These tests load their own desktops and do not call open().
class CaptureTest : public testing::DeskTest {};

TEST_F(CaptureTest, ClippedCoveredAndCropped) {
  sim::load_desktop(json::parse(R"({
    "files": [{"path": "C:\\a.exe"}], "running": [{"path": "C:\\a.exe"}],
    "programs": [{"path": "C:\\a.exe", "windows": [
      {"title": "Back", "color": 1193046, "bounds": {"x": -50, "y": 10, "width": 200, "height": 100}},
      {"title": "Front", "color": 16711680, "after_ms": 1, "bounds": {"x": 100, "y": 60, "width": 100, "height": 100}}]}]})"));
  // Front appears 1 ms after Back and so lies above it; without this step there would be nothing
  // to cover Back.
  clock_.advance(5ms);
  auto c = capture_window(Rect{-50, 10, 200, 100});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 150u);  // the part left of the screen is cut
  EXPECT_EQ(c->height, 100u);
  // The origin moves with the cut, from -50 to 0, so screen coordinates still find their pixels.
  EXPECT_EQ(c->left, 0);
  EXPECT_EQ(c->top, 10);
  // Takes screen coordinates and subtracts the capture's origin, so one point can be compared
  // between a capture and its crop: (120, 100) in c is column 120, row 90.
  const auto at = [&](const Capture& k, int x, int y) {
    const auto* p = k.pixels.data() + ((y - k.top) * k.width + (x - k.left)) * 4;
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};
  };
  EXPECT_EQ(at(*c, 10, 100), (std::array<int, 4>{0x12, 0x34, 0x56, 255}));   // Back's own colour
  EXPECT_EQ(at(*c, 120, 100), (std::array<int, 4>{0xFF, 0x00, 0x00, 255}));  // Front covers it
  EXPECT_FALSE(capture_window(Rect{-500, 0, 100, 100}));
  EXPECT_EQ(capture_window(Rect{0, 2000, 10, 10}).error(), (Failure{FailureKind::Error, "the window is outside the screen"}));

  // The request spans x 140..190 and y 100..150, but the capture ends at 150 and 110, leaving
  // 10×10.
  auto part = crop_capture(*c, Rect{140, 100, 50, 50});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 10u);
  EXPECT_EQ(part->height, 10u);
  EXPECT_EQ(part->left, 140);
  EXPECT_EQ(at(*part, 145, 105), at(*c, 145, 105));
  // Right edges are exclusive: column 150 is the first one outside.
  EXPECT_EQ(crop_capture(*c, Rect{150, 10, 5, 5}).error(), (Failure{FailureKind::Error, "the element is outside the window"}));

  auto image = encode_image(*c, std::nullopt);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 150u);
  EXPECT_EQ(read_png(decoded_bytes(*image)).width, 150u);
}

// A noisy window under a plain one: the plain one covers every row of the noise, and the PNG of
// the screen reads back exactly.
TEST_F(CaptureTest, NoiseAndWhatCoversIt) {
  sim::load_desktop(json::parse(R"({
    "files": [{"path": "C:\\a.exe"}], "running": [{"path": "C:\\a.exe"}],
    "programs": [{"path": "C:\\a.exe", "windows": [
      {"title": "Photo", "noise": true, "bounds": {"x": 10, "y": 10, "width": 120, "height": 90}},
      {"title": "Front", "color": 16711680, "after_ms": 1, "bounds": {"x": 60, "y": 20, "width": 200, "height": 70},
       "elements": [{"role": "button", "name": "b", "color": 255,
                     "bounds": {"x": 70, "y": 55, "width": 20, "height": 20}}]}]}]})"));
  clock_.advance(5ms);
  auto c = capture_window(Rect{0, 0, 300, 120});
  ASSERT_TRUE(c);
  const auto rgb = [&](int x, int y) {
    const auto* p = c->pixels.data() + (std::size_t(y) * c->width + x) * 4;
    return (p[2] << 16) | (p[1] << 8) | p[0];
  };
  // These are the button's rows. x = 100 is in Front but right of the button, which spans 70..90;
  // x = 75 is inside it.
  for (int y = 55; y < 75; ++y) {
    EXPECT_EQ(rgb(100, y), 0xFF0000) << y;  // Front over the noise, under its title bar
    EXPECT_EQ(rgb(75, y), 0x0000FF) << y;   // its button
  }
  EXPECT_EQ(rgb(100, 89), 0xFF0000);
  EXPECT_NE(rgb(100, 90), 0xFF0000) << "Front ends at 90";
  int differing = 0;
  // Column 20 lies left of Front, so it shows noise alone. Of 88 neighbouring pairs a few may
  // match by chance, hence 80.
  for (int y = 11; y < 99; ++y) differing += rgb(20, y) != rgb(20, y - 1);
  EXPECT_GT(differing, 80) << "noise on every row";
  EXPECT_EQ(rgb(200, 110), 0x3A6EA5);  // the desktop
  auto image = encode_image(*c, std::nullopt);
  ASSERT_TRUE(image);
  const auto bytes = decoded_bytes(*image);
  EXPECT_NE(chunks(bytes).second, 0);  // compressed
  expect_same_pixels(read_png(bytes), *c);
}

TEST_F(CaptureTest, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"dc", "screenshot: no screen device context"},
      {"bitblt", "screenshot: Access is denied. (0x80070005) (is the session locked or disconnected?)"},
      {"dibits", "screenshot: the screen could not be read"},
  };
  for (auto [mode, message] : cases) {
    sim::load_desktop({{"capture", {{"fails", mode}}}});
    EXPECT_EQ(capture_window(Rect{0, 0, 10, 10}).error(), (Failure{FailureKind::Error, message})) << mode;
  }
  // A stuck encoder ends after 30 s with the time-out error.
  sim::load_desktop({{"jpeg", {{"hangs", true}}}});
  // Time is virtual, so the wait costs no real seconds and can be compared exactly.
  const auto before = clock_.now();
  EXPECT_EQ(encode_image(solid(4, 4), 80).error().message,
            "This operation returned because the timeout period expired. (0x800705B4)");
  EXPECT_EQ(clock_.now() - before, 30s);
  // The number is 0x80004005 in decimal; with no message text the code alone becomes the error.
  sim::load_desktop({{"jpeg", {{"fails", {{"hresult", 2147500037u}, {"message", ""}}}}}});
  EXPECT_EQ(encode_image(solid(4, 4), 80).error().message, "0x80004005");
}

}  // namespace
}  // namespace ql_desktop
