// Outside texts as log lines show them.
#include "ql_core/log.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LogText, EscapesInOneFormAndCutsAtACharacterBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain words, \"quoted\" and \\ kept", "plain words, \"quoted\" and \\ kept"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0", 4), "nul\\0"},
      {"forged\x1b[2J\x7f", "forged\\u{1b}[2J\\u{7f}"},
      {"\xc2\x85 next line, \xc3\xa9 kept", "\\u{85} next line, \xc3\xa9 kept"},
      {"bad \xff byte", "bad \\xff byte"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(ql_core::log_text(text), shown);

  EXPECT_EQ(ql_core::log_text(std::string(10, 'x'), 10), std::string(10, 'x'));
  EXPECT_EQ(ql_core::log_text(std::string(11, 'x'), 10), std::string(10, 'x') + "... (11 bytes in all)");
  // A character across the bound is left out whole.
  EXPECT_EQ(ql_core::log_text(std::string(9, 'x') + "\xc3\xa9" + "y", 10), std::string(9, 'x') + "... (12 bytes in all)");
  EXPECT_EQ(ql_core::log_text(std::string(5000, '\n')).size(), 2 * ql_core::kLogTextLimit + std::string("... (5000 bytes in all)").size());
}

TEST(LogText, QuotedNamesAreCutAlike) {
  EXPECT_EQ(ql_core::log_quoted("shop \"a\"\n"), "\"shop \\\"a\\\"\\n\"");
  EXPECT_EQ(ql_core::log_quoted(std::string(10, 'x'), 10), "\"" + std::string(10, 'x') + "\"");
  EXPECT_EQ(ql_core::log_quoted(std::string(9, 'x') + "\xc3\xa9", 10), "\"" + std::string(9, 'x') + "\"... (11 bytes in all)");
}

// A configured path shows whole, escaped alike, so that it can neither split a line nor drive
// a terminal.
TEST(LogText, PathsAreEscapedAlikeAndNeverCut) {
  EXPECT_EQ(ql_core::log_path(std::string("/srv/a\nb\x1b[2J")), "/srv/a\\nb\\u{1b}[2J");
  EXPECT_EQ(ql_core::log_path(std::filesystem::path("/srv/\tc")), "/srv/\\tc");
  const std::string deep = "/" + std::string(3000, 'd');
  EXPECT_EQ(ql_core::log_path(deep), deep);
  // A server URL given as a path shows without its password; a path's own "@" stays.
  EXPECT_EQ(ql_core::log_path(std::string("https://ann:s3cr3t@h/ca.pem")), "https://***@h/ca.pem");
  EXPECT_EQ(ql_core::log_path(std::string("https://ann:a/b@c@h/x\n.toml")), "https://***@h/x\\n.toml");
  EXPECT_EQ(ql_core::log_path(std::filesystem::path("/srv/ann@h/ca.pem")), "/srv/ann@h/ca.pem");
  EXPECT_EQ(ql_core::log_path(std::string("https://h/ca.pem")), "https://h/ca.pem");
}

}  // namespace
