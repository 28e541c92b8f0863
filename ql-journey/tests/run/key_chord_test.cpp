/*
 * Checks parse_key against a table of key texts, each with the chord it must give or nullopt where
 * it must be refused.
 */
#include <gtest/gtest.h>

#include "ql_journey/surface.h"

using ql_journey::KeyChord;
using ql_journey::parse_key;

namespace {

TEST(KeyChord, Table) {
  // The last number sums the modifiers: CMD+OPTION gives 4 + 1 = 5. Modifier names match in either
  // case ("control+7"), but key names do not ("enter", "f5").
  const std::pair<const char*, std::optional<KeyChord>> cases[] = {
      {"Enter", KeyChord{"Enter", "Enter", "\r", 13, 0}},
      {"Control+a", KeyChord{"a", "KeyA", "a", 65, 2}},
      {"Shift+Tab", KeyChord{"Tab", "Tab", std::nullopt, 9, 8}},
      {"Alt+x", KeyChord{"x", "KeyX", "x", 88, 1}},
      {"CMD+OPTION+z", KeyChord{"z", "KeyZ", "z", 90, 5}},
      {"Space", KeyChord{" ", "Space", " ", 32, 0}},
      {" ", KeyChord{" ", "Space", " ", 32, 0}},
      {"+", KeyChord{"+", "", "+", 0, 0}},
      {"F12", KeyChord{"F12", "F12", std::nullopt, 123, 0}},
      {"control+7", KeyChord{"7", "Digit7", "7", 55, 2}},
      {"\xC3\xA9", KeyChord{"\xC3\xA9", "", "\xC3\xA9", 0, 0}},
      {"F0", std::nullopt},
      {"F13", std::nullopt},
      {"f5", std::nullopt},
      {"", std::nullopt},
      {"Control+", std::nullopt},
      {"Control++", std::nullopt},
      {"enter", std::nullopt},
      {"Foo+a", std::nullopt},
      {"ab", std::nullopt},
  };
  // The text is printed on a mismatch, and the remaining rows still run.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_key(text), want) << text;
}

}  // namespace
