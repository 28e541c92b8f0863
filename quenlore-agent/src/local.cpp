#include "quenlore_agent/local.h"

#include <cstdio>

namespace quenlore_agent {

// Not built yet: each says so and fails, with the status of its engine or worker failing to
// start, rather than pretend to have run.

boost::asio::awaitable<int> desktop_apps_command(DesktopAppsArgs) {
  std::fputs("error: desktop apps is not available in this build\n", stderr);
  co_return 2;
}

boost::asio::awaitable<int> desktop_inspect_command(DesktopInspectArgs) {
  std::fputs("error: desktop inspect is not available in this build\n", stderr);
  co_return 1;
}

}  // namespace quenlore_agent
