/*
 * Checks the UUID functions against fixed texts and against freshly made ids. The strict check,
 * is_uuid, takes one shape only, while parse_uuid takes four and brings them to one lower-case
 * text. The expected error messages are compared whole, so a change to their wording or counting
 * fails here.
 */
#include <set>

#include "ql_core/uuid.h"

#include <gtest/gtest.h>

namespace ql_core {
namespace {

TEST(Uuid, FreshIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // In the 8-4-4-4-12 layout index 14 opens the third group and holds the version digit; index
    // 19 opens the fourth and holds the variant, whose top bits 10 leave only 8, 9, a or b.
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, RecognisesOnlyTheHyphenatedForm) {
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174000"));
  // The last text has the right length of 36 and its hyphens in place, so only the braces can get
  // it refused.
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                          "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                          "g23e4567-e89b-12d3-a456-426614174000", "{23e4567-e89b-12d3-a456-42661417400}"})
    EXPECT_FALSE(is_uuid(bad)) << bad;
}

TEST(Uuid, ReadsFourFormsToTheSameBytes) {
  const std::string expected = "123e4567-e89b-12d3-a456-426614174000";
  for (const char* form : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                           "{123e4567-e89b-12d3-A456-426614174000}", "URN:UUID:123e4567-e89b-12d3-a456-426614174000",
                           "urn:uuid:123e4567-e89b-12d3-a456-426614174000"}) {
    auto u = parse_uuid(form);
    ASSERT_TRUE(u) << form << ": " << u.error().message();
    EXPECT_EQ(u->text(), expected) << form;
  }
  // Positions count from 1 over the whole input: the same `g` is at 36 bare and at 37 behind a
  // brace.
  const std::pair<const char*, const char*> bad[] = {
      {"", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"123e4567-e89b-12d3-a456-42661417400", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"123e4567xe89b-12d3-a456-426614174000", "UUID parsing failed: invalid group: expected `-` at 9, found `x`"},
      {"123e4567-e89b-12d3-a456-42661417400g", "UUID parsing failed: invalid character: expected a hex digit at 36, found `g`"},
      {"{123e4567-e89b-12d3-a456-42661417400g}", "UUID parsing failed: invalid character: expected a hex digit at 37, found `g`"},
      {"123e4567-e89b-12d3-a456426614174000", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35"},
  };
  for (const auto& [text, message] : bad) EXPECT_EQ(parse_uuid(text).error().message(), message) << text;
}

}  // namespace
}  // namespace ql_core
