/*
 * Picks the folder from the first of these environment variables that is set and not empty, and
 * falls back to the system's temporary directory; the folder is not created here.
 */
#include "sim/root.h"

#include <cstdlib>

namespace ql_winapi::sim {

std::filesystem::path root() {
  if (const char* r = std::getenv("QUENLORE_WINAPI_ROOT"); r && *r) return r;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return std::filesystem::path(data) / "quenlore-winapi";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "quenlore-winapi";
  return std::filesystem::temp_directory_path() / "quenlore-winapi";
}

}  // namespace ql_winapi::sim
