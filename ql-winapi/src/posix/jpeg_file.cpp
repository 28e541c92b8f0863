#include "jpeg_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>

namespace ql_winapi::detail {

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  char message[JMSG_LENGTH_MAX];
};

// The encoded file, gathered through a bounded buffer (libjpeg's memory destination would
// double its buffer and copy it over and over).
struct JpegSink {
  jpeg_destination_mgr mgr{};
  std::vector<std::uint8_t> bytes;
  std::vector<JOCTET> chunk = std::vector<JOCTET>(std::size_t{1} << 16);

  static JpegSink& of(j_compress_ptr c) { return *static_cast<JpegSink*>(c->client_data); }
  void keep(std::size_t n, j_compress_ptr c) {
    try {
      bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    } catch (const std::bad_alloc&) {
      ERREXIT(c, JERR_OUT_OF_MEMORY);
    }
    mgr.next_output_byte = chunk.data();
    mgr.free_in_buffer = chunk.size();
  }
  void attach(jpeg_compress_struct& compress) {
    compress.client_data = this;
    compress.dest = &mgr;
    mgr.init_destination = [](j_compress_ptr c) { of(c).keep(0, c); };
    mgr.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      of(c).keep(of(c).chunk.size(), c);  // the whole buffer, whatever free_in_buffer says
      return TRUE;
    };
    mgr.term_destination = [](j_compress_ptr c) { of(c).keep(of(c).chunk.size() - of(c).mgr.free_in_buffer, c); };
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, WinError> jpeg_file(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                             std::uint32_t height, float quality) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // Errors of libjpeg end the process by default; with these inputs none can occur, but a
  // failed allocation still must not pass silently.
  err.mgr.error_exit = [](j_common_ptr c) {
    (*c->err->output_message)(c);
    std::abort();
  };
  err.mgr.output_message = [](j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    std::fprintf(stderr, "jpeg: %s\n", text);
  };
  jpeg_create_compress(&cinfo);
  JpegSink sink;
  sink.attach(cinfo);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
  jpeg_set_quality(&cinfo, q, TRUE);
  cinfo.density_unit = 1;
  cinfo.X_density = 96;
  cinfo.Y_density = 96;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgrx.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::move(sink.bytes);
}

}  // namespace ql_winapi::detail
