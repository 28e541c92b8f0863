#include "quenlore_agent/explore/paired.h"

#include <cstdio>

namespace quenlore_agent {

// Not built yet: says so and fails rather than pretend to have run.
boost::asio::awaitable<int> explore_command(ExploreArgs) {
  std::fputs("error: explore is not available in this build\n", stderr);
  co_return 1;
}

}  // namespace quenlore_agent
