#include "streams.h"

#include <fcntl.h>
#include <io.h>

namespace ql_desktop {

void ignore_broken_pipes() {}

void binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void lock_stream(std::FILE* stream) { ::_lock_file(stream); }
void unlock_stream(std::FILE* stream) { ::_unlock_file(stream); }

}  // namespace ql_desktop
