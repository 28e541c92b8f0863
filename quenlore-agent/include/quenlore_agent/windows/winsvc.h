#pragma once
// The Windows service entry: `service`, as the service manager starts it.
#include <filesystem>
#include <optional>

namespace quenlore_agent {

// Hands the calling thread to the service dispatcher; returns the process exit status.
int run_service_dispatcher(std::optional<std::filesystem::path> config);

}  // namespace quenlore_agent
