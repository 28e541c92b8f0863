// Synthetic input on the simulated desktop: chords and their failures, typing in batches,
// clicks, drags and blocked input.
#include "win/input.h"

#include <gmock/gmock.h>

#include "desk_fixture.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using testing::DeskTest;
namespace sim = ql_winapi::sim_testing;
using testing::form_desktop;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Every test starts with one empty, focused edit box open, so typed text has somewhere to land and
// can be read back under the id "box".
class InputTest : public DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    open(form_desktop(json::parse(R"([{"role": "edit", "automation_id": "box", "value": "", "focus": true}])")));
  }
};

TEST_F(InputTest, Chords) {
  struct Case {
    std::string key;
    std::vector<std::string> input;  // or the failure's message
    std::string failure;
  };
  // Modifiers go down in the order written and come up in reverse. A capital letter in a chord
  // brings its own Shift, as in "ctrl + A", unless the chord already names Shift, so
  // "Shift+Ctrl+A" presses it once. A lone printable character is sent as a unicode event instead
  // of a key. "+" alone is such a character, but "Ctrl++" splits into "Ctrl", "" and "", and the
  // empty middle part fails as a modifier.
  const std::vector<Case> cases{
      {"Control+a", {"key 17 29 down", "key 65 30 down", "key 65 30 up", "key 17 29 up"}, ""},
      {"ctrl + A", {"key 17 29 down", "key 16 42 down", "key 65 30 down", "key 65 30 up", "key 16 42 up", "key 17 29 up"}, ""},
      {"Shift+Ctrl+A", {"key 16 42 down", "key 17 29 down", "key 65 30 down", "key 65 30 up", "key 17 29 up", "key 16 42 up"}, ""},
      {"a", {"unicode 0061 down", "unicode 0061 up"}, ""},
      {"+", {"unicode 002B down", "unicode 002B up"}, ""},
      {"ENTER", {"key 13 28 down", "key 13 28 up"}, ""},
      {"f12", {"key 123 88 down", "key 123 88 up"}, ""},
      {"F+1", {}, "unknown modifier \"F\" in \"F+1\""},
      {"alt+f", {"key 18 56 down", "key 70 33 down", "key 70 33 up", "key 18 56 up"}, ""},
      {"Meta+Left", {"key 91 91 down ext", "key 37 75 down ext", "key 37 75 up ext", "key 91 91 up ext"}, ""},
      {"f0", {}, "unknown key \"f0\""},
      {"F25", {}, "unknown key \"F25\""},
      {"Ctrl+", {}, "unknown key \"\""},
      {"Ctrl++", {}, "unknown modifier \"\" in \"Ctrl++\""},
      {"   ", {}, "unknown key \"\""},
      {"Hyper+x", {}, "unknown modifier \"Hyper\" in \"Hyper+x\""},
      {"\u00e9", {"unicode 00E9 down", "unicode 00E9 up"}, ""},  // printable: typed
      {"Ctrl+\u00e9", {}, "unknown key \"\u00e9\""},
  };
  for (const auto& c : cases) {
    auto r = press_keys(clock_, c.key);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.key << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error(), (Failure{FailureKind::Error, c.failure})) << c.key << ": " << r.error().message;
    }
    // Checked after failures as well: a refused chord must have sent nothing. Taking the record
    // also empties it, which keeps one case's events out of the next.
    EXPECT_EQ(sim::take_input(), c.input) << c.key;
  }
}

TEST_F(InputTest, TypingInBatches) {
  auto before = clock_.now();
  // The "\r\n" pair becomes a single Enter. U+1F600 lies above FFFF, so it goes out as the
  // surrogates D83D and DE00, each with its own down and up.
  ASSERT_TRUE(type_text(clock_, "a\r\nb\U0001F600"));
  EXPECT_THAT(sim::take_input(),
              ElementsAre("unicode 0061 down", "unicode 0061 up", "key 13 28 down", "key 13 28 up", "unicode 0062 down",
                          "unicode 0062 up", "unicode D83D down", "unicode D83D up", "unicode DE00 down",
                          "unicode DE00 up"));
  EXPECT_EQ(sim::element_state("box")["value"], "ab\U0001F600");
  // The ten events fit one batch, which costs 5 ms on the virtual clock.
  EXPECT_EQ(clock_.now() - before, 5ms);
  before = clock_.now();
  ASSERT_TRUE(type_text(clock_, std::string(33, 'x')));
  EXPECT_EQ(sim::take_input().size(), 66u);
  EXPECT_EQ(clock_.now() - before, 10ms);  // two calls: 64 events, then 2
  ASSERT_TRUE(type_text(clock_, ""));
  EXPECT_TRUE(sim::take_input().empty());
}

TEST_F(InputTest, ClicksAndDrags) {
  // A count of 0 still clicks once.
  ASSERT_TRUE(click_at_point(clock_, 5, 6, 0));
  EXPECT_THAT(sim::take_input(), ElementsAre("move 5,6", "down 5,6", "up 5,6"));
  ASSERT_TRUE(drag_between(clock_, 10, 10, 10, 10));
  auto moves = sim::take_input();
  ASSERT_EQ(moves.size(), 23u);  // move, down, 20 moves in place, up
  EXPECT_EQ(moves[21], "move 10,10");
  const auto before = clock_.now();
  ASSERT_TRUE(drag_between(clock_, 0, 0, -7, 33));
  EXPECT_EQ(clock_.now() - before, 300ms);
  moves = sim::take_input();
  // The first of the 20 steps: 33/20 is 1.65, cut to 1. Rounding x down instead of toward zero
  // would have given -1.
  EXPECT_EQ(moves[2], "move 0,1");  // -7/20 truncates to 0
  EXPECT_EQ(moves[21], "move -7,33");
  EXPECT_EQ(moves[22], "up -7,33");
}

TEST_F(InputTest, BlockedInput) {
  sim::load_desktop(json::parse(R"({"input": {"block_after": 3}})"));
  // The chord needs three downs and three ups. The three accepted events use up the allowance, so
  // the typing below gets none of its four through.
  EXPECT_EQ(press_keys(clock_, "Ctrl+Shift+x").error().message,
            "input was blocked (3 of 6 events sent): Access is denied. (os error 5)");
  EXPECT_EQ(type_text(clock_, "ab").error().message, "input was blocked (0 of 4 events sent): Access is denied. (os error 5)");
  // A drag whose press went through would still release; this one never pressed.
  EXPECT_FALSE(drag_between(clock_, 0, 0, 1, 1));
  // From 0,0 to 1,1 the steps before the twentieth truncate to 0,0, so "move 1" could only come
  // from the drag's last move.
  EXPECT_THAT(sim::take_input(), ::testing::Each(::testing::Not(::testing::StartsWith("move 1"))));
}

}  // namespace
}  // namespace ql_desktop
