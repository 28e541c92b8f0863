#pragma once
// `install` and `uninstall`: the program as a Windows service.
#include "ql_core/error.h"
#include "quenlore_agent/cli/cli.h"

namespace quenlore_agent {

ql_core::Status install_service(InstallArgs args);
ql_core::Status uninstall_service(bool purge);

}  // namespace quenlore_agent
