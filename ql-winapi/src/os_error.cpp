/*
 * Turns a Win32 error code into English text from a fixed table, without asking the system, so the
 * wording does not depend on its display language. The functions build on each other: the bare
 * message, that message with its code, and that line as an error value. They share no state.
 */
#include "ql_winapi/os_error.h"

#include <fmt/format.h>

namespace ql_winapi {

std::string os_error_message(std::uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case win32::kFileNotFound: return "The system cannot find the file specified.";
    case win32::kPathNotFound: return "The system cannot find the path specified.";
    case win32::kAccessDenied: return "Access is denied.";
    case win32::kInvalidHandle: return "The handle is invalid.";
    case win32::kInvalidParameter: return "The parameter is incorrect.";
    case win32::kCallNotImplemented: return "This function is not supported on this system.";
    case win32::kInvalidServiceControl: return "The requested control is not valid for this service.";
    case win32::kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case win32::kServiceAlreadyRunning: return "An instance of the service is already running.";
    case win32::kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case win32::kServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case win32::kServiceNotActive: return "The service has not been started.";
    case win32::kFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case win32::kServiceSpecificError: return "The service has returned a service-specific error code.";
    case win32::kProcessAborted: return "The process terminated unexpectedly.";
    case win32::kServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case win32::kServiceExists: return "The specified service already exists.";
    case win32::kServiceNotInExe:
      return "The executable program that this service is configured to run in does not implement the service.";
    case win32::kLogonFailure: return "The user name or password is incorrect.";
    case win32::kNoneMapped: return "No mapping between account names and security IDs was done.";
    case win32::kInvalidSecurityDescriptor: return "The security descriptor structure is invalid.";
    default: break;
  }
  // Codes outside the table end here, so a caller gets a text for any value; the number is lost
  // unless os_error_text adds it.
  return "Unknown error";
}

// Keeps unlisted codes apart by their number: 0 gives "The operation completed successfully. (os
// error 0)", an unlisted 99999 "Unknown error (os error 99999)".
std::string os_error_text(std::uint32_t code) {
  return fmt::format("{} (os error {})", os_error_message(code), code);
}

// The error is built from the text alone, so a caller that must branch on the code keeps it
// separately. Code 0 becomes an error too: call this only after a failure.
ql_core::Error os_error(std::uint32_t code) { return ql_core::Error(os_error_text(code)); }

}  // namespace ql_winapi
