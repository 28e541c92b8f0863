// The guard's host reading on this platform's IDNA, against the readings of the browser it
// guards (host_cases.h): the URL standard's parser tests and our own table of host cases.
#include <algorithm>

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

// What `navigate` sends the browser is our serialisation: the standard's text for every URL
// of its tests, but those whose host the browser reads otherwise (`browser_readings`, an
// escaped asterisk), which carry the browser's host.
TEST(HostReading, TheStandardsSerialisations) {
  auto browser_reads_otherwise = [](const Case& c) {
    const auto& all = browser_readings();
    return std::any_of(all.begin(), all.end(),
                       [&](const Case& b) { return b.input == c.input && b.base == c.base; });
  };
  for (const auto& c : standard_cases()) {
    if (!c.href || browser_reads_otherwise(c)) continue;
    if (c.platform && read_with_ours(c) == *c.platform) continue;  // this platform's IDNA
    EXPECT_EQ(serialised_by_ours(c), c.href) << describe(c);
  }
}

TEST(HostReading, OwnHostCases) {
  for (const auto& c : own_cases()) expect_reading(c);
}

TEST(HostReading, NamesTheBrowserKeepsEscapedAreRefused) {
  for (const auto& c : refused_by_the_guard()) EXPECT_EQ(read_with_ours(c), kFail) << describe(c);
}

}  // namespace
