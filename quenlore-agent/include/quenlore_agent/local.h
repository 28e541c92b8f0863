#pragma once
// Commands that act on this computer alone: `journey run`, `desktop apps`, `desktop inspect`.
#include <boost/asio/awaitable.hpp>

#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

// Each yields the command's exit status.
boost::asio::awaitable<int> journey_run_command(JourneyRunArgs args);
boost::asio::awaitable<int> desktop_apps_command(DesktopAppsArgs args);
boost::asio::awaitable<int> desktop_inspect_command(DesktopInspectArgs args);

}  // namespace quenlore_agent
