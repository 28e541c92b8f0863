#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ql_core/error.h"
#include "ql_core/file.h"

namespace ql_core {

// Where write_file_atomic writes before it moves the file over its target.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Some bytes of an open file into the buffer; 0 at its end.
using ReadSome = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The bounded read once the file is open: `size` is a regular file's size as the system gives
// it (a /proc file's reads 0), absent for anything else.
Result<std::string> read_bounded(std::optional<std::uint64_t> size, std::size_t limit, FileContent content,
                                 const ReadSome& read_some);

}  // namespace ql_core
