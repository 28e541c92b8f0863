#pragma once
// Facts about the computer itself.
#include <string>

namespace ql_winapi {

// The computer's DNS host name (invalid UTF-16 replaced); the empty text when the system
// cannot tell.
std::string computer_name();

}  // namespace ql_winapi
