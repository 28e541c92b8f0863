/*
 * Reports on standard error that no command line exists; returns 1.
 */
#include <cstdio>

#include "quenlore_agent/main.h"

namespace quenlore_agent {
int process_entry(int, char**) {
  std::fputs("error: the command line is not available in this build\n", stderr);
  return 1;
}
}  // namespace quenlore_agent
