#pragma once
// Failed system calls as users read them: the operating system's own text and its code,
// "Connection refused (os error 111)". Error codes of libraries (TLS, HTTP) keep their text;
// no rendering shows where in the source an error was raised.
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace ql_core {

// "{the system's text for an errno value} (os error {code})".
std::string os_error_text(int code);
// An error code's text: a system one as os_error_text, any other its message alone.
std::string error_code_text(const std::error_code& ec);
std::string error_code_text(const boost::system::error_code& ec);

}  // namespace ql_core
