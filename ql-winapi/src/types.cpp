/*
 * Builds error values and turns them into text that carries the code even when the message is
 * empty.
 */
#include "ql_winapi/types.h"

#include <fmt/format.h>

namespace ql_winapi {

WinError WinError::from_win32(std::uint32_t code, std::string message) {
  // Code 5 becomes 0x80070005; 0 stays 0, so success does not turn into a failure.
  const std::uint32_t hr = code == 0 ? 0 : ((code & 0xFFFFu) | 0x80070000u);
  return WinError{hr, std::move(message)};
}

std::string WinError::text() const {
  if (message.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

std::string OsError::text() const { return fmt::format("{} (os error {})", message, code); }

}  // namespace ql_winapi
