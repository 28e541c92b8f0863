// Applying a served configuration: scheduler tasks replaced whole, the journey table, the
// secret map kept or replaced, invalid journeys reported as error records, the journey kinds,
// and the run slots that bound the runs the schedulers start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quenlore_agent/service/loop.h"
#include "quenlore_agent/service/schedule.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;

QuenloreAgentJourney served(const std::string& name, std::map<std::string, std::string> secrets = {}) {
  QuenloreAgentJourney j;
  j.name = name;
  j.interval = "1m";
  j.timeout = "30s";
  j.browser = nlohmann::json{{"startUrl", "https://shop.test/"}};
  j.secrets = std::move(secrets);
  j.script = "await page.goto('/')";
  j.script_hash = "hash-of-" + name;
  return j;
}

QuenloreAgentConfig config_of(std::int64_t revision, std::vector<QuenloreAgentJourney> journeys,
                              std::map<std::string, std::string> secrets = {}) {
  QuenloreAgentConfig c;
  c.abi = 1;
  c.revision = revision;
  c.journeys = std::move(journeys);
  c.secrets = std::move(secrets);
  return c;
}

class ApplyTest : public SchedulerFixture {
 protected:
  ApplyTest() { concurrency_ = 2; }
  void apply(const QuenloreAgentConfig& c) { apply_config(tasks_, shared_, c, runtime_->executor()); }
  std::vector<std::string> table() {
    std::lock_guard lock(shared_->journeys_mutex);
    std::vector<std::string> out;
    for (const auto& [name, j] : shared_->journeys) out.push_back(name);
    return out;
  }
  std::map<std::string, std::string> secrets() {
    std::lock_guard lock(shared_->secrets_mutex);
    return shared_->secrets;
  }
  JourneyKinds kinds() {
    std::lock_guard lock(shared_->journey_kinds_mutex);
    return shared_->journey_kinds;
  }
  bool schedulers(std::size_t n) {
    return eventually([&] { return tasks_.size() == n && clock_->pending_count() == n; });
  }
};

TEST_F(ApplyTest, InvalidJourneysBecomeErrorRecordsAndCountTowardsTheirKind) {
  LogCapture logs;
  auto twin = served("twin");
  twin.desktop = nlohmann::json{{"app", "notepad"}};
  auto bare = served("bare");
  bare.browser.reset();
  auto slow = served("slow");
  slow.interval = "soon";
  auto notes = served("notes");
  notes.browser = nlohmann::json(nullptr);  // null counts as absent
  notes.desktop = nlohmann::json{{"app", "notepad"}};
  apply(config_of(5, {twin, bare, slow, served("checkout"), notes}));

  ASSERT_TRUE(schedulers(2));
  EXPECT_EQ(table(), (std::vector<std::string>{"checkout", "notes"}));
  EXPECT_TRUE(kinds().any_browser);
  EXPECT_TRUE(kinds().any_desktop);
  auto records = queued();
  ASSERT_EQ(records.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"twin", "a journey has either browser or desktop"},
      {"bare", "a journey has either browser or desktop"},
      {"slow", ""},  // the duration reader's own text
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(records[i].journey, expected[i].first);
    EXPECT_EQ(records[i].result, ql_core::RunResult::Error);
    EXPECT_EQ(records[i].revision, 5);
    EXPECT_EQ(records[i].script_hash, "hash-of-" + expected[i].first);
    EXPECT_TRUE(records[i].steps.empty());
    ASSERT_TRUE(records[i].message);
    EXPECT_TRUE(records[i].message->starts_with("invalid journey in config: " + expected[i].second));
    EXPECT_NE(logs.text().find("error " + *records[i].message + " journey=\"" + expected[i].first + "\"\n"),
              std::string::npos);
  }

  // Only a desktop journey, or only a browser one: the kinds follow.
  auto only_bare = served("bare");
  only_bare.browser.reset();
  apply(config_of(6, {only_bare}));
  EXPECT_TRUE(kinds().any_browser);
  EXPECT_FALSE(kinds().any_desktop);

  // The empty configuration stops everything and empties the table and the secrets.
  apply(config_of(7, {served("checkout")}, {{"shop-pw", "v1"}}));
  ASSERT_TRUE(schedulers(1));
  apply(QuenloreAgentConfig{});
  ASSERT_TRUE(schedulers(0));
  EXPECT_TRUE(table().empty());
  EXPECT_TRUE(secrets().empty());
  EXPECT_FALSE(kinds().any_browser);
  EXPECT_FALSE(kinds().any_desktop);
}

TEST_F(ApplyTest, SecretMapIsKeptOrReplacedAndLookedUpByBaseName) {
  // Delivered values replace the map; a versioned reference finds the plain name.
  apply(config_of(1, {served("login", {{"pw", "shop-pw@v2"}})}, {{"shop-pw", "v1"}}));
  EXPECT_EQ(secrets(), (std::map<std::string, std::string>{{"shop-pw", "v1"}}));
  EXPECT_EQ(table(), (std::vector<std::string>{"login"}));

  // No values but journeys that list secrets: the earlier map stays and serves them.
  const auto without = config_of(2, {served("login", {{"pw", "shop-pw@v7"}})});
  EXPECT_TRUE(missing_secrets(without));
  apply(without);
  EXPECT_EQ(secrets(), (std::map<std::string, std::string>{{"shop-pw", "v1"}}));
  {
    std::lock_guard lock(shared_->journeys_mutex);
    ASSERT_TRUE(shared_->journeys.contains("login"));
    EXPECT_EQ(shared_->journeys.at("login").entry.secrets.values.at("pw"), "v1");
    EXPECT_EQ(shared_->journeys.at("login").entry.revision, 2);
  }
  EXPECT_TRUE(queued().empty());

  // No values and no journey that lists one: the map is emptied.
  apply(config_of(3, {served("home")}));
  EXPECT_TRUE(secrets().empty());

  // A name with two "@v" is cut at the last one.
  struct Case {
    std::string reference;
    std::map<std::string, std::string> delivered;
    bool missing;
  };
  const Case cases[] = {
      {"a@v1@v2", {{"a@v1", "x"}}, false}, {"a@v1@v2", {{"a", "x"}}, true}, {"a", {{"a", "x"}}, false},
      {"a", {}, true},                      {"a@v3", {{"a", "x"}}, false},  {"b", {{"a", "x"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(missing_secrets(config_of(4, {served("j", {{"s", c.reference}})}, c.delivered)), c.missing)
        << c.reference;
  EXPECT_FALSE(missing_secrets(config_of(4, {served("j")})));
}

TEST_F(ApplyTest, ReapplyingRestartsSchedulersOnTheirPhasesAndLeavesRunsInFlight) {
  LogCapture logs;
  auto gate = script_.gate("checkout");
  auto bad = served("broken");
  bad.timeout = "never";
  const auto config = config_of(1, {served("checkout"), bad});
  apply(config);
  ASSERT_TRUE(schedulers(1));
  EXPECT_EQ(clock_->waiting(), 10ms);  // the checkout phase of runner-1 is 39,164 ms
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 1; }));

  // The same configuration again: a new scheduler on the same phase, the run goes on.
  ASSERT_TRUE(schedulers(1));
  apply(config_of(2, {served("checkout"), bad}));
  ASSERT_TRUE(schedulers(1));
  EXPECT_EQ(clock_->waiting(), 60s);
  // Its first instant comes while the old run is still going: a skip.
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return logs.text().find("run skipped") != std::string::npos; }));
  gate.set(true);
  ASSERT_TRUE(eventually([&] { return queued().size() == 3; }));
  // Two error records of the broken journey (one per application), then the old run's.
  auto records = queued();
  EXPECT_EQ(records[0].journey, "broken");
  EXPECT_EQ(records[1].journey, "broken");
  EXPECT_EQ(records[2].journey, "checkout");
  EXPECT_EQ(records[2].revision, 1);
  EXPECT_EQ(script_.started_count(), 1u);

  // The next run is of the new revision and reports the skip.
  clock_->pass();
  ASSERT_TRUE(eventually([&] { return queued().size() == 4; }));
  EXPECT_EQ(queued()[3].revision, 2);
  EXPECT_EQ(queued()[3].skipped_since_last, 1u);

  // A name given twice: the later entry wins, with one scheduler, and the log says the other
  // does not run.
  auto second = served("checkout");
  second.script_hash = "the-later-one";
  apply(config_of(3, {served("checkout"), second}));
  ASSERT_TRUE(schedulers(1));
  EXPECT_THAT(logs.text(),
              ::testing::HasSubstr("warning the config names a journey twice; only the later one runs "
                                   "journey=\"checkout\"\n"));
  EXPECT_EQ(logs.text().find("twice", logs.text().find("twice") + 1), std::string::npos);
  std::lock_guard lock(shared_->journeys_mutex);
  EXPECT_EQ(shared_->journeys.at("checkout").entry.script_hash, "the-later-one");
}

TEST_F(ApplyTest, NoMoreRunsHoldSlotsThanConcurrencyAllows) {
  for (const char* name : {"a", "b", "c"}) script_.gate(name);
  apply(config_of(1, {served("a"), served("b"), served("c")}));
  ASSERT_TRUE(schedulers(3));
  for (int i = 0; i < 3; ++i) clock_->pass();
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(script_.started_count(), 2u);  // the third waits for a slot
  std::string first;
  {
    std::lock_guard lock(script_.mu);
    first = script_.started[0];
  }
  script_.gate(first).set(true);
  ASSERT_TRUE(eventually([&] { return script_.started_count() == 3; }));
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
