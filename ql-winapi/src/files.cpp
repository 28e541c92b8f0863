#include "ql_winapi/files.h"

#include <system_error>
#include <utility>

#include "files_platform.h"
#include "ql_core/os_error.h"

namespace ql_winapi {

// A read-only mark refuses the entry, so the mark goes first and comes back when the entry stays
// all the same.
ql_core::Status remove_one(const std::filesystem::path& path) {
  auto removed = files_platform::remove_entry(path);
  if (!removed && is_read_only(path) && set_read_only(path, false)) {
    removed = files_platform::remove_entry(path);
    if (!removed) (void)set_read_only(path, true);
  }
  // Gone meanwhile is gone.
  if (!removed && files_platform::entry_kind(path) == files_platform::EntryKind::missing) return {};
  return removed;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return same_file(a, b) || files_platform::same_name(a.lexically_normal(), b.lexically_normal());
}

std::vector<Leftover> remove_tree(const std::filesystem::path& path) {
  std::vector<Leftover> left;
  // Depth first with a stack of our own, a folder once what it holds has been dealt with.
  struct Pending {
    std::filesystem::path path;
    bool opened = false;
    std::size_t left_before = 0;  // leftovers when it was opened: more after it means some below
    std::string unlisted;         // why its contents could not be read
  };
  std::vector<Pending> pending;
  pending.push_back({path});
  while (!pending.empty()) {
    if (!pending.back().opened && files_platform::entry_kind(pending.back().path) == files_platform::EntryKind::folder) {
      auto& folder = pending.back();
      folder.opened = true;
      folder.left_before = left.size();
      std::vector<std::filesystem::path> inside;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec))
        inside.push_back(it->path());
      if (ec) folder.unlisted = ql_core::error_code_text(ec);
      for (auto& entry : inside) pending.push_back({std::move(entry)});
      continue;
    }
    Pending done = std::move(pending.back());
    pending.pop_back();
    if (done.opened && left.size() > done.left_before) continue;  // what stayed below is named
    if (auto removed = remove_one(done.path); !removed)
      left.push_back({done.path, done.unlisted.empty() ? removed.error().message() : done.unlisted});
  }
  return left;
}

}  // namespace ql_winapi
