#include "quenlore_agent/windows/install.h"

namespace quenlore_agent {

// Not built yet: both fail with a message that says so.

ql_core::Status install_service(InstallArgs) { return ql_core::fail("install is not available in this build"); }

ql_core::Status uninstall_service(bool) { return ql_core::fail("uninstall is not available in this build"); }

}  // namespace quenlore_agent
