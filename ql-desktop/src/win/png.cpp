#include "win/png.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace ql_desktop {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kStoredBlock = 65535;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const auto start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

inline std::uint64_t magnitude(std::uint8_t v) {
  return static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
}

// Filters one row into out[0] (type) and out[1..]; the candidate with the least sum wins.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n, std::uint8_t* out,
                std::array<std::vector<std::uint8_t>, 4>& scratch) {
  constexpr std::size_t bpp = 3;
  std::array<std::uint64_t, 4> sums{};
  auto* sub = scratch[0].data();
  auto* up = scratch[1].data();
  auto* avg = scratch[2].data();
  auto* pae = scratch[3].data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t a = i >= bpp ? row[i - bpp] : 0;
    sub[i] = static_cast<std::uint8_t>(row[i] - a);
    sums[0] += magnitude(sub[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
    sums[1] += magnitude(up[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    avg[i] = static_cast<std::uint8_t>(row[i] - ((a + prior[i]) >> 1));
    sums[2] += magnitude(avg[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int c = i >= bpp ? prior[i - bpp] : 0;
    pae[i] = static_cast<std::uint8_t>(row[i] - paeth(a, prior[i], c));
    sums[3] += magnitude(pae[i]);
  }
  std::size_t best = 0;
  for (std::size_t t = 1; t < 4; ++t)
    if (sums[t] < sums[best]) best = t;
  out[0] = static_cast<std::uint8_t>(best + 1);
  std::memcpy(out + 1, scratch[best].data(), n);
}

// A zlib stream of stored blocks.
std::vector<std::uint8_t> stored_stream(std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> out{0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t len = std::min(kStoredBlock, raw.size() - at);
    const bool last = at + len == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(~len));
    out.push_back(static_cast<std::uint8_t>(~len >> 8));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  } while (at < raw.size());
  put32(out, static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()))));
  return out;
}

std::size_t stored_size(std::size_t raw) {
  const std::size_t blocks = raw == 0 ? 1 : (raw + kStoredBlock - 1) / kStoredBlock;
  return 2 + blocks * 5 + raw + 4;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                                 std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return std::unexpected("png: the image has no pixels or is too large");
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  if (rgb.size() != stride * height) return std::unexpected("png: the pixels do not fill the image");
  const std::size_t raw_size = (stride + 1) * height;
  if (raw_size > 0xFFFFFFFFu / 2) return std::unexpected("png: the image is too large");

  std::vector<std::uint8_t> filtered(raw_size);
  std::array<std::vector<std::uint8_t>, 4> scratch;
  for (auto& s : scratch) s.resize(stride);
  const std::vector<std::uint8_t> zero_row(stride, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    filter_row(rgb.data() + y * stride, y == 0 ? zero_row.data() : rgb.data() + (y - 1) * stride, stride,
               filtered.data() + y * (stride + 1), scratch);

  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) return std::unexpected("png: deflate cannot start");
  std::vector<std::uint8_t> idat(deflateBound(&z, static_cast<uLong>(raw_size)));
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(raw_size);
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  const int r = deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) return std::unexpected("png: deflate failed");

  if (idat.size() > stored_size(raw_size)) {
    // Noise does not compress: the rows as they are, each with filter type 0.
    std::vector<std::uint8_t> raw(raw_size);
    for (std::uint32_t y = 0; y < height; ++y) {
      raw[y * (stride + 1)] = 0;
      std::memcpy(raw.data() + y * (stride + 1) + 1, rgb.data() + y * stride, stride);
    }
    idat = stored_stream(raw);
  }

  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  out.reserve(out.size() + idat.size() + 64);
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace ql_desktop
