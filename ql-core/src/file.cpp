#include "ql_core/file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "file_platform.h"

namespace ql_core {

namespace {

// What a file whose size nothing tells is read in first.
constexpr std::size_t kFirstChunk = 1 << 16;

// Volatile, so that the stores are not dropped as dead.
void wipe(std::string& bytes) {
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  auto tmp = target;
  tmp += ".tmp";
  return tmp;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_bounded(std::optional<std::uint64_t> size, std::size_t limit, FileContent content,
                                 const ReadSome& read_some) {
  if (size && *size > limit) return failf("file is {} bytes, the limit is {}", *size, limit);
  const bool secret = content == FileContent::secret;
  // One byte past the limit tells a longer file; a regular file's one byte past its size, its end.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  const std::size_t first =
      size && *size > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(*size, most - 1) + 1) : kFirstChunk;
  std::string out(std::min(first, most), '\0');
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used == most) break;
      std::string bigger(out.size() > most / 2 ? most : out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), used);
      if (secret) wipe(out);
      out = std::move(bigger);
    }
    auto n = read_some(out.data() + used, out.size() - used);
    if (!n) {
      if (secret) wipe(out);
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      out.resize(used);
      return out;
    }
    used += *n;
  }
  if (secret) wipe(out);
  return failf("file is more than {} bytes, the limit is {}", limit, limit);
}

}  // namespace ql_core
