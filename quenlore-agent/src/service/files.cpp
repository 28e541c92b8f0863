#include "service/files.h"

#include <algorithm>
#include <system_error>

#include "ql_core/file.h"
#include "ql_core/utf8.h"
#include "quenlore_agent/service/runner_token.h"

namespace quenlore_agent::service_files {

namespace {

namespace fs = std::filesystem;

// The path names nothing, and the folders above it that exist are folders: a path through a
// file is an error, not a file that is missing.
bool is_missing(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return false;
  for (auto above = path.parent_path(); !above.empty(); above = above.parent_path()) {
    const auto type = fs::status(above, ec).type();
    if (type != fs::file_type::not_found) return type == fs::file_type::directory;
    if (above == above.parent_path()) break;
  }
  return true;
}

// A byte of a line of ASCII text.
bool ascii_text_byte(unsigned char b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b < 0x7f); }

// Whether UTF-16 bytes (after their byte-order mark) hold a part in another encoding: text a
// program appended in UTF-8 or a code page (cmd's `>>`) pairs its bytes into units whose high
// byte is a line end's, for no Gurmukhi or Malayalam letter a configuration names; a NUL is
// no text either.
bool foreign_part(std::string_view bytes, bool little) {
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]), second = static_cast<unsigned char>(bytes[i + 1]);
    const unsigned char high = little ? second : first, low = little ? first : second;
    if ((high == '\n' || high == '\r') && ascii_text_byte(low)) return true;
    if (high == 0 && low == 0) return true;
  }
  return false;
}

}  // namespace

ql_core::Status as_utf8_text(std::string& bytes, SavedAs* saved) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    std::string text;
    const bool little = byte(0) == 0xFF;
    if (foreign_part(bytes, little) || !utf16_file_as_utf8(bytes, text))
      return ql_core::fail("saved as UTF-16 with a part in another encoding (a line appended by another program?): "
                           "save it as UTF-8");
    std::fill(bytes.begin(), bytes.end(), '\0');  // it may hold a token
    bytes.swap(text);
    if (saved) *saved = little ? SavedAs::utf16_le : SavedAs::utf16_be;
    return {};
  }
  // No UTF-8 text holds a NUL; UTF-16 puts one beside every ASCII character.
  if (bytes.find('\0') != std::string::npos) {
    if (bytes.size() >= 2 && (byte(0) == 0) != (byte(1) == 0))
      return ql_core::fail("saved as UTF-16 without a byte-order mark: save it as UTF-8");
    return ql_core::fail(
        "holds a part saved as UTF-16 (a line appended with >> by Windows PowerShell 5.1?): save it as UTF-8");
  }
  if (!ql_core::is_valid_utf8(bytes))
    return ql_core::fail("not saved as UTF-8 (in a Windows code page?): save it as UTF-8");
  if (saved) *saved = SavedAs::utf8;
  return {};
}

std::string utf8_text_as(std::string_view text, SavedAs saved) {
  if (saved == SavedAs::utf8) return std::string(text);
  const bool little = saved == SavedAs::utf16_le;
  std::string out;
  const auto unit = [&](char32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += little ? std::string{low, high} : std::string{high, low};
  };
  unit(0xFEFF);
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = ql_core::decode_utf8(text, at);
    if (c == ql_core::kInvalidUtf8) c = 0xFFFD;
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

ql_core::Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing, std::size_t limit) {
  if (missing) *missing = false;
  auto bytes = ql_core::read_regular_file(path, limit);
  if (!bytes && missing) *missing = is_missing(path);
  return bytes;
}

}  // namespace quenlore_agent::service_files
