#include "streams.h"

#include <signal.h>

#include <mutex>

namespace ql_desktop {

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

void binary_standard_streams() {}

// A child gets the streams its starter gives it, never these by default.
void private_standard_streams() {}

void lock_stream(std::FILE* stream) { ::flockfile(stream); }
void unlock_stream(std::FILE* stream) { ::funlockfile(stream); }

}  // namespace ql_desktop
