#include "ql_winapi/folders.h"

#include <cstdlib>

#include "sim/root.h"

namespace ql_winapi {

namespace {

// An empty value counts as unset: it would name the current folder.
std::filesystem::path from_environment(const char* name, const char* fallback) {
  if (const char* v = std::getenv(name); v && *v) return v;
  return sim::root() / fallback;
}

}  // namespace

std::filesystem::path program_data_dir() { return from_environment("ProgramData", "ProgramData"); }

std::filesystem::path program_files_dir() { return from_environment("ProgramFiles", "Program Files"); }

}  // namespace ql_winapi
