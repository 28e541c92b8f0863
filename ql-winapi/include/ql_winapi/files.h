#pragma once
// Removing, copying and replacing files as the system lets them, its read-only attribute
// included, and telling whether two paths name one file.
#include <filesystem>
#include <string>
#include <vector>

#include "ql_core/error.h"

namespace ql_winapi {

// What stayed of a removal, with the system's reason.
struct Leftover {
  std::filesystem::path path;
  std::string reason;
};

// Removes `path` (a file, a link, or a folder with everything in it) as far as the system lets
// it, never following a link or junction out of it. An entry marked read-only has the mark taken
// off and goes all the same (the mark is put back on one that still cannot go). An entry that
// cannot go is listed and the removal carries on with the rest; a folder is listed only when
// nothing below it was. A missing path is nothing to remove.
std::vector<Leftover> remove_tree(const std::filesystem::path& path);

// Removes one entry as remove_tree removes each: a file, a link, or a folder that is empty, the
// read-only mark taken off first. A missing path is nothing to remove.
ql_core::Status remove_one(const std::filesystem::path& path);

// The read-only attribute of a file or folder (on the simulated computer: no write permission
// for its owner, as Wine shows the attribute). Setting it fails with the system's reason.
bool is_read_only(const std::filesystem::path& path);
ql_core::Status set_read_only(const std::filesystem::path& path, bool read_only);

// Takes off what a file may bear that a program in place must not: the read-only mark (and on
// Windows the hidden and system ones). Fails with the system's reason.
ql_core::Status make_plain_file(const std::filesystem::path& path);

// Copies the file `from` to `to`, which the copy makes (a file already there is refused), as the
// system copies: its attributes go along, the read-only mark among them. On the simulated
// computer the copy can be run as `from` could.
ql_core::Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens the file for writing, with no one else using it meanwhile, writes what the system holds
// of it through to disk, and closes it: nothing else changes. A link is not followed. A file a
// running program runs, one another process holds, or one marked read-only refuses it.
ql_core::Status write_through(const std::filesystem::path& path);

// Puts the file `from` in the place of `to`, replacing it, the change written through to disk.
// A read-only `to` is refused, as the system refuses to replace it.
ql_core::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether both paths reach one and the same file or folder (links followed), told by what the
// system knows it by (volume and file id on Windows, device and inode here), not by its name:
// Windows takes a name whatever its letter case, and by other spellings too. False when either
// cannot be reached.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether both paths name one place: one file or folder (same_file) when both can be reached, else
// the same name as the system reads names, its separators, "." and ".." aside (on Windows in any
// letter case as well), as for a file not made yet.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ql_winapi
