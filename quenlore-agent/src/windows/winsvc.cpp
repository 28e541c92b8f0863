#include "quenlore_agent/windows/winsvc.h"

#include <cstdio>

namespace quenlore_agent {

// Not built yet: says so and fails rather than pretend to have run.
int run_service_dispatcher(std::optional<std::filesystem::path>) {
  std::fputs("error: service is not available in this build\n", stderr);
  return 1;
}

}  // namespace quenlore_agent
