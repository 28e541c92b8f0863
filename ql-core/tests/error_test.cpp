#include "ql_core/error.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ql_core/os_error.h"

using ql_core::Error;

TEST(Error, ContextLayersRenderShortAndChained) {
  Error e = Error("connection refused").context("browser").context("checkin");
  EXPECT_EQ(e.message(), "checkin");
  EXPECT_EQ(e.chained(), "checkin: browser: connection refused");
  EXPECT_EQ(Error("alone").chained(), "alone");
}

TEST(Error, WithContextPassesSuccessThrough) {
  ql_core::Result<int> ok = 3;
  EXPECT_EQ(*ql_core::with_context(ok, "x"), 3);
  ql_core::Result<int> bad = ql_core::failf("bad {}", 7);
  auto r = ql_core::with_context(bad, "layer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chained(), "layer: bad 7");
}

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
