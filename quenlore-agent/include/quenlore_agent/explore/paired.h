#pragma once
// `explore`: lends this computer to the assistant as a paired exploration runner.
#include <boost/asio/awaitable.hpp>

#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

// Yields the exit status: 0 after a normal stop, 1 on failure.
boost::asio::awaitable<int> explore_command(ExploreArgs args);

}  // namespace quenlore_agent
