/*
 * Compares, lower-cases and cuts text, splits Windows paths, and writes lines to standard error.
 * The path splitters return views into their argument, which must outlive them. The extension and
 * the stem expect a bare file name: given "C:\a.b\c", the extension would come out as "b\c".
 */
#include "win/util.h"

#include <cstdio>

#include "ql_core/unicode.h"
#include "ql_core/utf8.h"
#include "streams.h"

namespace ql_desktop {

std::string lower_text(std::string_view text) {
  return ql_core::lower_case(text);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view windows_file_name(std::string_view path) {
  // Either slash separates; a path that ends in one gives an empty name.
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view windows_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // "a.tar.gz" has the extension "gz" and the stem "a.tar"; ".profile" has no extension and is all
  // stem.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

std::string_view windows_stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

bool is_absolute_windows_path(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  const bool letter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  // "C:x" and "\x" do not pass: they still depend on the current directory or drive.
  if (letter && path[1] == ':' && sep(path[2])) return true;
  // \\server\share\... and the \\?\ forms.
  return path.size() >= 3 && sep(path[0]) && sep(path[1]) && !sep(path[2]);
}

std::string cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = ql_core::decode_utf8(text, next);
    // A character above U+FFFF takes a surrogate pair, and an invalid sequence counts as one unit.
    // With 2 units, "a" followed by an emoji keeps only the "a"; with 3, both fit.
    const std::size_t need = c != ql_core::kInvalidUtf8 && c > 0xFFFF ? 2 : 1;
    if (used + need > units) break;
    used += need;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

void write_error_line(std::string_view line) {
  lock_stream(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  // Flushed before the lock is released, so the line is handed on whole.
  std::fflush(stderr);
  unlock_stream(stderr);
}

}  // namespace ql_desktop
