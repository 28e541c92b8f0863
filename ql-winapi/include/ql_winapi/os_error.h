#pragma once
// Failures of Windows calls: the system's code and its text, "Access is denied. (os error 5)".
#include <cstdint>
#include <string>

#include "ql_core/error.h"

namespace ql_winapi {

// The Win32 codes the facilities answer.
namespace win32 {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kServiceNotInExe = 1083;
inline constexpr std::uint32_t kLogonFailure = 1326;
inline constexpr std::uint32_t kNoneMapped = 1332;
inline constexpr std::uint32_t kInvalidSecurityDescriptor = 1338;
}  // namespace win32

// The system's text for a code ("Access is denied."); unknown codes get a generic text.
std::string os_error_message(std::uint32_t code);
// "{text} (os error {code})".
std::string os_error_text(std::uint32_t code);
// The failure as an error whose message is os_error_text.
ql_core::Error os_error(std::uint32_t code);
inline std::unexpected<ql_core::Error> fail_os(std::uint32_t code) { return std::unexpected(os_error(code)); }

}  // namespace ql_winapi
