// The guard's host reading on this platform's IDNA, against the readings of the browser it
// guards (host_cases.h): the URL standard's parser tests and our own table of host cases.
#include "host_cases.h"

namespace {

using namespace host_cases;

// A case passes with the browser's reading, or with the one its table records for a platform
// whose IDNA differs.
void expect_reading(const Case& c) {
  const Reading got = read_with_ours(c);
  if (c.platform && got == *c.platform) return;
  EXPECT_EQ(got, c.expected) << describe(c);
}

TEST(HostReading, TheStandardsParserTests) {
  for (const auto& c : standard_cases()) expect_reading(c);
}

TEST(HostReading, OwnHostCases) {
  for (const auto& c : own_cases()) expect_reading(c);
}

TEST(HostReading, NamesTheBrowserKeepsEscapedAreRefused) {
  for (const auto& c : refused_by_the_guard()) EXPECT_EQ(read_with_ours(c), kFail) << describe(c);
}

}  // namespace
