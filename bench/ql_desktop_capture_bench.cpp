// A 1920×1080 screen captured and encoded, as PNG and as JPEG quality 80, beside libpng (the
// same filters and zlib level) and libjpeg-turbo encoding the same pixels alone.
// Goals: within 1.3× (PNG) and 1.2× (JPEG) of them. The paired runs time both sides in turn
// and report the ratio of their medians, which holds up on a busy machine.
// Loading the screen starts the simulated program's process; the fork leaves the heap
// copy-on-write, so each side runs once untimed first and every side is timed in steady state.
#include <benchmark/benchmark.h>

#include <png.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "ql_winapi/sim_testing.h"
#include "win/capture.h"

namespace {

using nlohmann::json;
namespace sim = ql_winapi::sim_testing;

constexpr ql_desktop::Rect kScreen{0, 0, 1920, 1080};

// A screen of a full-size window with a few hundred controls and a noisy picture in it.
void load_screen() {
  json elements = json::array();
  for (int i = 0; i < 300; ++i)
    elements.push_back({{"role", "button"}, {"name", "b"}, {"color", 0x102030 * (i % 7) + 0x405060},
                        {"bounds", {{"x", 20 + (i % 20) * 90}, {"y", 60 + (i / 20) * 60}, {"width", 80}, {"height", 40}}}});
  sim::load_desktop({{"files", {{{"path", "C:\\a.exe"}}}},
                     {"running", {{{"path", "C:\\a.exe"}}}},
                     {"programs", {{{"path", "C:\\a.exe"},
                                    {"windows", {{{"title", "Full"}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                                                  {"elements", elements}},
                                                 {{"title", "Photo"}, {"noise", true},
                                                  {"bounds", {{"x", 1300}, {"y", 700}, {"width", 400}, {"height", 300}}}}}}}}}});
}

ql_desktop::Capture screen() {
  load_screen();
  auto c = ql_desktop::capture_window(kScreen);
  if (!c) std::abort();
  return *c;
}

// Runs `step` once untimed, then times it.
template <typename Step>
void timed(benchmark::State& bench, Step step) {
  step();
  for (auto _ : bench) step();
}

void capture_and_encode(std::optional<std::uint8_t> jpeg_quality) {
  auto c = ql_desktop::capture_window(kScreen);
  auto image = ql_desktop::encode_image(*c, jpeg_quality);
  if (!image) std::abort();
  benchmark::DoNotOptimize(image);
}

// The capture alone: what both encodings add to the libraries' times.
void CaptureAlone(benchmark::State& bench) {
  load_screen();
  timed(bench, [] {
    auto c = ql_desktop::capture_window(kScreen);
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(CaptureAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void CaptureAndPng(benchmark::State& bench) {
  load_screen();
  timed(bench, [] { capture_and_encode(std::nullopt); });
}
BENCHMARK(CaptureAndPng)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The screen as RGB rows, libpng's input.
std::vector<std::uint8_t> rgb_of(const ql_desktop::Capture& c) {
  std::vector<std::uint8_t> rgb(c.width * c.height * 3);
  for (std::size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3) {
    rgb[o] = c.pixels[i + 2];
    rgb[o + 1] = c.pixels[i + 1];
    rgb[o + 2] = c.pixels[i];
  }
  return rgb;
}

void libpng_encode(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_FILTERED);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgb.data() + std::size_t{y} * width * 3);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  benchmark::DoNotOptimize(out);
}

void LibpngAlone(benchmark::State& bench) {
  const auto c = screen();
  const auto rgb = rgb_of(c);
  timed(bench, [&] { libpng_encode(rgb, c.width, c.height); });
}
BENCHMARK(LibpngAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void CaptureAndJpeg(benchmark::State& bench) {
  load_screen();
  timed(bench, [] { capture_and_encode(80); });
}
BENCHMARK(CaptureAndJpeg)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void libjpeg_encode(const ql_desktop::Capture& c) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = c.width;
  cinfo.image_height = c.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(c.pixels.data() + cinfo.next_scanline * c.width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  benchmark::DoNotOptimize(size);
  std::free(out);
}

void LibjpegAlone(benchmark::State& bench) {
  const auto c = screen();
  timed(bench, [&] { libjpeg_encode(c); });
}
BENCHMARK(LibjpegAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Both sides in turn, each timed on its own, so that a loaded machine slows both alike; the
// counters are the medians and their ratio.
template <typename Ours, typename Theirs>
void paired(benchmark::State& bench, Ours ours, Theirs theirs) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  ours();
  theirs();
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    theirs();
    const auto t2 = Clock::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  bench.counters["ours_ms"] = median(a);
  bench.counters["library_ms"] = median(b);
  bench.counters["ratio"] = median(a) / median(b);
}

void PngPaired(benchmark::State& bench) {
  const auto c = screen();
  const auto rgb = rgb_of(c);
  paired(bench, [] { capture_and_encode(std::nullopt); }, [&] { libpng_encode(rgb, c.width, c.height); });
}
BENCHMARK(PngPaired)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void JpegPaired(benchmark::State& bench) {
  const auto c = screen();
  paired(bench, [] { capture_and_encode(80); }, [&] { libjpeg_encode(c); });
}
BENCHMARK(JpegPaired)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
