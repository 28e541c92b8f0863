#pragma once
// Files as bytes and paths as UTF-8 on every platform. A narrow std::filesystem::path is the
// system's code page on Windows, not UTF-8: paths cross between std::string and
// std::filesystem::path only through these helpers.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "ql_core/error.h"

namespace ql_core {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The whole file, byte for byte (never text mode: line ends and 0x1A stay as they are). For the
// program's own files; a file a user or a peer names goes through the bounded form below.
Result<std::string> read_file(const std::filesystem::path& path);

// What a file holds: a secret's bytes are overwritten wherever the read lets go of them (a
// buffer it outgrew, a read that failed).
enum class FileContent { plain, secret };

// The whole file when it holds at most `limit` bytes. A longer regular file fails with "file is
// {} bytes, the limit is {}" before anything is read; a device, pipe or /proc file (whose size
// reads 0) is read to one byte past the limit at most and fails with "file is more than {}
// bytes, the limit is {}". A pipe without a writer waits for one, as any reader of it does.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit,
                              FileContent content = FileContent::plain);

// The same for a file that must be a regular one (a configuration, a key, a state file), as a
// program that only reads it takes it: anything else (a FIFO, a socket, a device) fails with
// "not a regular file" and a folder with the system's message, before a byte is read. Neither
// the check nor the open waits: a FIFO without a writer would hold its reader.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                      FileContent content = FileContent::plain);

// This program's own file, absolute (for starting itself again or installing itself).
Result<std::filesystem::path> own_program_path();

enum class FileAccess { normal, owner_only };

// Replaces `target` with `bytes` so that a reader sees the old file or the new one, never a
// part, even across a power loss: written to "{target}.tmp" beside it, flushed, then moved
// over the target (a leftover of that name is removed first, never followed). A write that
// fails removes its temporary file and leaves the target as it was. `owner_only` makes the new
// file readable and writable by its owner alone (on Windows: by its owner, SYSTEM and the
// administrators).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         FileAccess access = FileAccess::normal);

}  // namespace ql_core
