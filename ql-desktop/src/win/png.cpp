#include "win/png.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <zlib.h>

namespace ql_desktop {

namespace {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kStoredBlock = 65535;
constexpr std::size_t kBpp = 3;
// Bytes whose magnitudes (at most 128 each) fit a 32-bit sum.
constexpr std::size_t kSumSpan = std::size_t{1} << 24;

enum Filter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

// Closes the chunk whose length field starts at `start`: its length, then the CRC of type and data.
void end_chunk(std::vector<std::uint8_t>& out, std::size_t start) {
  const auto length = static_cast<std::uint32_t>(out.size() - start - 8);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  put32(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + start + 4, out.size() - start - 4)));
}

std::size_t begin_chunk(std::vector<std::uint8_t>& out, const char (&type)[5]) {
  const auto start = out.size();
  put32(out, 0);
  out.insert(out.end(), type, type + 4);
  return start;
}

// One row of screen pixels as RGB. `rgb` has a byte to spare at the end: each pixel is stored
// as a word whose top byte the next pixel overwrites.
void to_rgb(const std::uint8_t* bgrx, std::size_t width, std::uint8_t* rgb) {
  for (std::size_t x = 0; x < width; ++x) {
    std::uint32_t v;
    std::memcpy(&v, bgrx + x * 4, 4);
    const std::uint32_t w = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
    std::memcpy(rgb + x * kBpp, &w, 4);
  }
}

// |v| for v read as a signed byte: the smaller of v and -v as unsigned bytes.
inline std::uint8_t magnitude(std::uint8_t v) {
  const auto negated = static_cast<std::uint8_t>(0u - v);
  return v < negated ? v : negated;
}

inline std::int16_t abs16(std::int16_t v) { return v < 0 ? static_cast<std::int16_t>(-v) : v; }

// The four candidates for bytes [from, to) of a row (from >= kBpp), adding their magnitudes.
// Branch-free and in 16-bit arithmetic, so that it runs on wide vectors.
void filter_span(const std::uint8_t* row, const std::uint8_t* prior, std::size_t from, std::size_t to,
                 std::uint8_t* const* out, std::array<std::uint64_t, 4>& sums) {
  std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::uint8_t *sub = out[0], *up = out[1], *avg = out[2], *pae = out[3];
  for (std::size_t i = from; i < to; ++i) {
    const std::int16_t x = row[i], a = row[i - kBpp], b = prior[i], c = prior[i - kBpp];
    const std::int16_t pa = abs16(static_cast<std::int16_t>(b - c)), pb = abs16(static_cast<std::int16_t>(a - c)),
                       pc = abs16(static_cast<std::int16_t>(a + b - 2 * c));
    const std::int16_t predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    const auto v0 = static_cast<std::uint8_t>(x - a), v1 = static_cast<std::uint8_t>(x - b),
               v2 = static_cast<std::uint8_t>(x - ((a + b) >> 1)), v3 = static_cast<std::uint8_t>(x - predictor);
    sub[i] = v0;
    up[i] = v1;
    avg[i] = v2;
    pae[i] = v3;
    s0 += magnitude(v0);
    s1 += magnitude(v1);
    s2 += magnitude(v2);
    s3 += magnitude(v3);
  }
  sums[0] += s0;
  sums[1] += s1;
  sums[2] += s2;
  sums[3] += s3;
}

// Row filtering over reused buffers: the candidates, each led by its filter type byte.
class RowFilter {
 public:
  explicit RowFilter(std::size_t n) : n_(n), buffer_(4 * (n + 1)) {
    for (std::size_t t = 0; t < 4; ++t) {
      rows_[t] = buffer_.data() + t * (n + 1);
      rows_[t][0] = static_cast<std::uint8_t>(Sub + t);
    }
  }

  // The best candidate for `row` under `prior`: type byte then n bytes.
  std::span<const std::uint8_t> filter(const std::uint8_t* row, const std::uint8_t* prior) {
    std::array<std::uint8_t*, 4> out{rows_[0] + 1, rows_[1] + 1, rows_[2] + 1, rows_[3] + 1};
    std::array<std::uint64_t, 4> sums{};
    // The first pixel has no left neighbour (a = c = 0), so Paeth predicts the byte above.
    for (std::size_t i = 0; i < std::min(kBpp, n_); ++i) {
      out[0][i] = row[i];
      out[1][i] = static_cast<std::uint8_t>(row[i] - prior[i]);
      out[2][i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
      out[3][i] = out[1][i];
      for (std::size_t t = 0; t < 4; ++t) sums[t] += magnitude(out[t][i]);
    }
    for (std::size_t from = kBpp; from < n_; from += kSumSpan)
      filter_span(row, prior, from, std::min(n_, from + kSumSpan), out.data(), sums);
    std::size_t best = 0;
    for (std::size_t t = 1; t < 4; ++t)
      if (sums[t] < sums[best]) best = t;
    return {rows_[best], n_ + 1};
  }

 private:
  std::size_t n_;
  std::vector<std::uint8_t> buffer_;
  std::array<std::uint8_t*, 4> rows_{};
};

std::size_t stored_size(std::size_t raw) {
  const std::size_t blocks = (raw + kStoredBlock - 1) / kStoredBlock;
  return 2 + blocks * 5 + raw + 4;
}

// A zlib stream of stored blocks written as the raw bytes arrive; `total` is known up front.
class StoredStream {
 public:
  StoredStream(std::vector<std::uint8_t>& out, std::size_t total) : out_(out), left_(total) {
    out_.insert(out_.end(), {0x78, 0x01});
  }
  void put(const std::uint8_t* p, std::size_t n) {
    adler_ = adler32_z(adler_, p, n);
    while (n > 0) {
      if (block_left_ == 0) {
        const std::size_t len = std::min(kStoredBlock, left_);
        out_.insert(out_.end(), {static_cast<std::uint8_t>(len == left_ ? 1 : 0), static_cast<std::uint8_t>(len),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(~len),
                                 static_cast<std::uint8_t>(~len >> 8)});
        block_left_ = len;
      }
      const std::size_t k = std::min(n, block_left_);
      out_.insert(out_.end(), p, p + k);
      p += k;
      n -= k;
      block_left_ -= k;
      left_ -= k;
    }
  }
  void finish() { put32(out_, static_cast<std::uint32_t>(adler_)); }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t left_;
  std::size_t block_left_ = 0;
  uLong adler_ = adler32_z(0, nullptr, 0);
};

// zlib at its fast setting, its output gathered through a bounded buffer.
class Deflater {
 public:
  bool start() { return ok_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_FILTERED) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  // Feeds `in` (or ends the stream); false when zlib fails.
  bool put(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, bool finish) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = chunk_.data();
      z_.avail_out = static_cast<uInt>(chunk_.size());
      const int r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
      out.insert(out.end(), chunk_.data(), z_.next_out);
      if (finish ? r == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) return true;
      if (r == Z_BUF_ERROR && z_.avail_out > 0) return false;  // no progress
    }
  }
  std::size_t total_out() const { return z_.total_out; }

 private:
  z_stream z_{};
  bool ok_ = false;
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(std::size_t{1} << 16);
};

}  // namespace

std::size_t png_size_bound(std::uint32_t width, std::uint32_t height) {
  // Signature, IHDR (13 bytes of data), IDAT, IEND: 12 bytes of frame per chunk.
  return kSignature.size() + (12 + 13) + 12 + stored_size((std::size_t{width} * kBpp + 1) * height) + 12;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                                 std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return std::unexpected("png: the image has no pixels or is too large");
  const std::size_t stride = static_cast<std::size_t>(width) * kBpp;
  const std::size_t raw_size = (stride + 1) * height;
  // One chunk holds at most 2^31 - 1 bytes, and the data is never larger than stored blocks.
  if (stored_size(raw_size) > 0x7FFFFFFFu) return std::unexpected("png: the image is too large");
  if (bgrx.size() != static_cast<std::size_t>(width) * height * 4) return std::unexpected("png: the pixels do not fill the image");

  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  auto at = begin_chunk(out, "IHDR");
  put32(out, width);
  put32(out, height);
  out.insert(out.end(), {8, 2, 0, 0, 0});
  end_chunk(out, at);

  const std::size_t idat = begin_chunk(out, "IDAT");
  const std::size_t data = out.size();
  // Two RGB rows (this one and the one above), each with a byte to spare.
  std::vector<std::uint8_t> rows(2 * (stride + 1));
  std::uint8_t* row = rows.data();
  std::uint8_t* prior = rows.data() + stride + 1;  // zero above the first row
  const auto pixels_of = [&](std::uint32_t y) { return bgrx.data() + static_cast<std::size_t>(y) * width * 4; };

  bool deflated = true;
  {
    Deflater z;
    if (!z.start()) return std::unexpected("png: deflate cannot start");
    RowFilter filters(stride);
    for (std::uint32_t y = 0; y < height && deflated; ++y) {
      to_rgb(pixels_of(y), width, row);
      if (!z.put(filters.filter(row, prior), out, false)) return std::unexpected("png: deflate failed");
      std::swap(row, prior);
      // Past the size of stored blocks, deflating further cannot win.
      deflated = z.total_out() <= stored_size(raw_size);
    }
    if (deflated && !z.put({}, out, true)) return std::unexpected("png: deflate failed");
    deflated = deflated && z.total_out() <= stored_size(raw_size);
  }
  if (!deflated) {
    // Noise does not compress: the rows as they are, each with filter type 0.
    out.resize(data);
    out.reserve(data + stored_size(raw_size) + 24);
    StoredStream stored(out, raw_size);
    const std::uint8_t none = None;
    for (std::uint32_t y = 0; y < height; ++y) {
      to_rgb(pixels_of(y), width, row);
      stored.put(&none, 1);
      stored.put(row, stride);
    }
    stored.finish();
  }
  end_chunk(out, idat);
  end_chunk(out, begin_chunk(out, "IEND"));
  return out;
}

}  // namespace ql_desktop
