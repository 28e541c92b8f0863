#pragma once
// Whole-file reads of the runner's own files with the system's own message on failure.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "ql_core/error.h"
#include "quenlore_agent/service/config.h"

namespace quenlore_agent::service_files {

// The bytes of a regular file of at most `limit` bytes; anything else is refused without
// waiting (ql_core::read_regular_file). The error is the system's message alone (the caller
// names the path). A missing file or folder on the path sets `missing` when given.
ql_core::Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr,
                                             std::size_t limit = std::numeric_limits<std::size_t>::max());

// A text file's bytes made UTF-8 text in place: UTF-8 stays as it is, UTF-16 with its byte-order
// mark (Windows PowerShell 5.1's `>` and Out-File) is decoded. Anything else is refused, the old
// bytes left as they were, with how the file was saved and the way out ("saved as UTF-16 without
// a byte-order mark: save it as UTF-8"); the caller names the file. `saved`, when given, tells
// which encoding the bytes were in.
ql_core::Status as_utf8_text(std::string& bytes, SavedAs* saved = nullptr);

// UTF-8 text as UTF-16 with its byte-order mark (`saved` utf16_le or utf16_be), or as it is.
std::string utf8_text_as(std::string_view text, SavedAs saved);

}  // namespace quenlore_agent::service_files
