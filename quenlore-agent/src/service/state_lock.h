#pragma once
// The platform's side of the state directory's lock.
#include <filesystem>

#include "ql_core/error.h"
#include "ql_core/process.h"

namespace quenlore_agent::state_lock {

// Opens `file`, creating it (an existing one that refuses writing is opened for reading), and
// takes its exclusive lock without waiting (Linux: an flock; Windows: LockFileEx). The lock lasts as long as the handle, and the system drops it when the
// process ends however it ends; no child process inherits the handle, so none can outlive the
// runner holding it. `held` is set when the lock is another holder's; the error is the system's
// message.
ql_core::Result<ql_core::UniqueFd> lock_file(const std::filesystem::path& file, bool& held);

}  // namespace quenlore_agent::state_lock
