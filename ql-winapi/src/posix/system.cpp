/*
 * Asks gethostname for the host name; a failed call gives an empty string.
 */
#include "ql_winapi/system.h"

#include <unistd.h>

#include <climits>

namespace ql_winapi {

std::string computer_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace ql_winapi
