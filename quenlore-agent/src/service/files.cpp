#include "service/files.h"

#include <system_error>

#include "ql_core/file.h"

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

}  // namespace

ql_core::Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing, std::size_t limit) {
  if (missing) *missing = false;
  auto bytes = ql_core::read_regular_file(path, limit);
  if (!bytes && missing) *missing = is_missing(path);
  return bytes;
}

}  // namespace quenlore_agent::service_files
