// The texts of system errors as errno numbers name them; Windows numbers its own.
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ql_core/error.h"
#include "ql_core/os_error.h"

// System errors read as the system's text and code; library codes keep their own text; no
// rendering carries a source location.
TEST(Error, SystemErrorTexts) {
  namespace asio = boost::asio;
  // As the socket layer raises it: with the source location, which its what() shows.
  static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category(), &where);
  const std::pair<std::string, std::string> cases[] = {
      {ql_core::os_error_text(EISDIR), "Is a directory (os error 21)"},
      {ql_core::error_code_text(std::error_code(ENOENT, std::generic_category())),
       "No such file or directory (os error 2)"},
      {ql_core::error_code_text(std::error_code(ECONNREFUSED, std::system_category())),
       "Connection refused (os error 111)"},
      {ql_core::error_code_text(refused), "Connection refused (os error 111)"},
      {ql_core::error_code_text(boost::system::system_error(refused, "connecting").code()),
       "Connection refused (os error 111)"},
      {ql_core::error_code_text(boost::system::error_code(asio::error::eof)), "End of file"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
