#pragma once
#include <filesystem>

namespace ql_core {

// Where write_file_atomic writes before it moves the file over its target.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

}  // namespace ql_core
