#include "streams.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <initializer_list>

namespace ql_desktop {

void ignore_broken_pipes() {}

void binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

// The C runtime keeps its own copy of each standard handle, which it goes on writing to and
// reading from. The process's own record of them (what GetStdHandle answers) is what the
// system hands to a process it starts for this one, inheritable or not (Wine's desktop shell,
// started at the first window, got standard error so): it names none of them any more.
void private_standard_streams() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    ::SetStdHandle(which, nullptr);
  }
}

void lock_stream(std::FILE* stream) { ::_lock_file(stream); }
void unlock_stream(std::FILE* stream) { ::_unlock_file(stream); }

}  // namespace ql_desktop
