/*
 * Formats system errors as text with the number appended, so code 2 ends in "(os error 2)".
 */
#include "ql_core/os_error.h"

#include <fmt/format.h>

namespace ql_core {

namespace {

std::string with_code(const std::string& text, int code) { return fmt::format("{} (os error {})", text, code); }

}  // namespace

std::string os_error_text(int code) { return with_code(std::generic_category().message(code), code); }

std::string error_code_text(const std::error_code& ec) {
  // Only system and generic categories hold OS numbers; a code from another category would mislead
  // as an "os error", so its message stands alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return with_code(ec.message(), ec.value());
  return ec.message();
}

std::string error_code_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return with_code(ec.message(), ec.value());
  return ec.message();
}

}  // namespace ql_core
