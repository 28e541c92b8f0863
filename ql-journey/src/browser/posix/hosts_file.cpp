#include "ql_journey/browser/gate.h"

namespace ql_journey {

std::filesystem::path system_hosts_file() {
  // Not from the literal itself: g++ 12 miscompiles that in a batched build of this library.
  return std::filesystem::path(std::string("/etc/hosts"));
}

}  // namespace ql_journey
