/*
 * Finds the ProgramData folder: the environment variable first, else below the simulation's root.
 */
#include "ql_winapi/folders.h"

#include <cstdlib>

#include "sim/root.h"

namespace ql_winapi {

std::filesystem::path program_data_dir() {
  if (const char* v = std::getenv("ProgramData")) return v;
  return sim::root() / "ProgramData";
}

}  // namespace ql_winapi
