// Running flags, skipped counts, the back-off rule, engine status records and health.
#include "quenlore_agent/service/shared.h"
#include "scoped_env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace quenlore_agent;
using namespace std::chrono_literals;

// Checks the state that the service's tasks share: run bookkeeping per journey, the retry delay,
// what the engines report about themselves, and the health worked out from it. Each test builds
// its own engines on an io_context that is never run, so each checked call does its work before it
// returns. Engine status depends on the desktop mode, on environment variables and, for a named
// session, on a sessions.json file that is read again at each refresh. Health then combines that
// status with the kinds of journey configured and a count of dropped results.
std::shared_ptr<ServiceShared> make_shared_state(boost::asio::io_context& io, DesktopMode mode,
                                                 std::vector<std::string> apps = {}) {
  auto engines = Engines::create(io.get_executor(), {}, 3, std::move(mode), std::move(apps));
  // The 2 here sets the run slots, apart from the 3 handed to the engines; the first test reads it
  // back from run_slots.
  return std::make_shared<ServiceShared>("instance", engines, 2);
}

TEST(SharedTest, RunningFlagsAndSkippedCounts) {
  boost::asio::io_context io;
  auto shared = make_shared_state(io, {DesktopMode::Disabled{"off"}});
  auto a = running_flag(*shared, "a");
  EXPECT_FALSE(a->load());
  a->store(true);
  EXPECT_TRUE(running_flag(*shared, "a")->load());
  // Compares pointers, not values: one flag object per name, so a store through one handle shows
  // through the others.
  EXPECT_EQ(running_flag(*shared, "a"), a);
  EXPECT_FALSE(running_flag(*shared, "b")->load());

  for (int i = 0; i < 3; ++i) note_skipped_run(*shared, "a");
  EXPECT_EQ(take_skipped_count(*shared, "a"), 3u);
  // Taking a count removes its entry instead of leaving a zero behind.
  EXPECT_TRUE(shared->skipped.empty());
  EXPECT_EQ(take_skipped_count(*shared, "a"), 0u);
  note_skipped_run(*shared, "a");
  // Returned counts add to what came in meanwhile: 1 newly noted plus 2 given back makes 3.
  return_skipped_count(*shared, "a", 2);
  EXPECT_EQ(take_skipped_count(*shared, "a"), 3u);
  EXPECT_EQ(shared->run_slots.available(), 2u);
  EXPECT_EQ(shared->engines->engine_permit.available(), 1u);
}

TEST(SharedTest, RetryDelay) {
  // The sub-second part gives 123 whole milliseconds, which is what each expected delay below ends
  // in.
  const ql_core::UtcTime now{std::chrono::seconds(1'800'000'000) + 123456789ns};
  struct Case {
    std::uint32_t n;
    std::uint64_t cap;
    std::chrono::milliseconds want;
  };
  // The delay is 2^n seconds, cut to the cap, plus the milliseconds of the current time. So n = 5
  // gives 32 s, while n = 6 would give 64 s and is held to 60 s. The last row shows that the
  // exponent itself stops at 10 (1024 s), so a huge n cannot overflow even with no effective cap.
  const Case cases[] = {
      {0, 60, 1123ms},   {1, 60, 2123ms},    {5, 60, 32123ms},   {6, 60, 60123ms},
      {20, 60, 60123ms}, {8, 300, 256123ms}, {9, 300, 300123ms}, {11, 300, 300123ms},
      {4294967295u, UINT64_MAX, 1024123ms},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay(c.n, c.cap, now), c.want) << c.n << " " << c.cap;
  EXPECT_EQ(retry_delay(1, 60, ql_core::UtcTime{-1500ms}), 2000ms);  // before 1970: nothing added
  // Without a time argument the real clock supplies the 0 to 999 ms, so only a range can be
  // checked.
  const auto real = retry_delay(1, 60);
  EXPECT_GE(real, 2000ms);
  EXPECT_LE(real, 2999ms);
}

TEST(SharedTest, InitialStatusPerDesktopMode) {
  boost::asio::io_context io;
  // USERNAME is set and USER unset, so the name expected for local mode can come only from the
  // former.
  ql_test::ScopedEnv username("USERNAME", "winuser");
  ql_test::ScopedEnv user("USER", std::nullopt);
  auto disabled = Engines::create(io.get_executor(), {}, 4, {DesktopMode::Disabled{"why"}}, {"x"});
  EXPECT_EQ(browser_status(*disabled), (BrowserStatus{false, std::nullopt, 4, std::nullopt}));
  // A disabled desktop drops the app list it was given and reports the reason as its message.
  EXPECT_EQ(desktop_status(*disabled),
            (DesktopStatus{false, false, std::nullopt, std::nullopt, std::nullopt, {}, "why"}));
  auto local = Engines::create(io.get_executor(), {}, 1, {DesktopMode::Local{false}}, {"*"});
  EXPECT_EQ(desktop_status(*local),
            (DesktopStatus{true, false, "winuser", std::nullopt, std::nullopt, {"*"}, std::nullopt}));
  auto session = Engines::create(io.get_executor(), {}, 1, {DesktopMode::Session{"alice"}}, {"np"});
  // Session mode reports the user named in the mode, not the one in the environment.
  EXPECT_EQ(desktop_status(*session),
            (DesktopStatus{true, false, "alice", std::nullopt, std::nullopt, {"np"}, std::nullopt}));
  // With USERNAME gone USER is the fallback, and with both gone the name is empty rather than an
  // error.
  username.set(std::nullopt);
  user.set("posix");
  EXPECT_EQ(current_user_name(), "posix");
  user.set(std::nullopt);
  EXPECT_EQ(current_user_name(), "");
  EXPECT_EQ(browser_context("x"), "browser: x");
  EXPECT_EQ(desktop_error("y"), "desktop: y");
}

TEST(SharedTest, DesktopSessionRefresh) {
  char tmpl[] = "/tmp/ql-refresh-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  ::setenv("QUENLORE_WINAPI_ROOT", tmpl, 1);
  boost::asio::io_context io;
  auto engines = Engines::create(io.get_executor(), {}, 1, {DesktopMode::Session{"alice"}}, {"np"});
  auto sessions = [&](const std::string& entry) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // refresh reads it.
    std::ofstream(root / "sessions.json") << R"({"sessions": [)" + entry + "]}";
    refresh_desktop_session(*engines);
    return desktop_status(*engines);
  };
  struct Case {
    std::string entry;
    std::string state;
    bool available;
    std::optional<std::string> message;
  };
  // A lock outranks the active state, and a state without a case of its own, such as idle, is
  // reported as "other".
  const Case cases[] = {
      {R"({"id": 3, "user": "alice", "state": "active"})", "active", true, std::nullopt},
      {R"({"id": 3, "user": "alice", "state": "active", "locked": true})", "locked", false,
       "the session is locked; input does not reach apps"},
      {R"({"id": 3, "user": "alice", "state": "disconnected", "locked": false})", "disconnected", false,
       "the session is disconnected (an RDP client left); nothing renders until it is connected "
       "to the console"},
      {R"({"id": 3, "user": "alice", "state": "idle"})", "other", false, "the session is other"},
  };
  // The same engines serve all rows, so each refresh must replace the state and message left by
  // the row before.
  for (const auto& c : cases) {
    auto s = sessions(c.entry);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.available, c.available) << c.entry;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.session, 3u);
  }
  // An empty list means that the user has no session; the number checked below is left over from
  // the loop.
  auto gone = sessions("");
  EXPECT_EQ(gone.state, "logged-off");
  EXPECT_FALSE(gone.available);
  EXPECT_EQ(gone.session, 3u);  // the last session number stays
  EXPECT_EQ(gone.message, "alice is not logged on; desktop journeys need its session (autologon)");
  EXPECT_EQ(gone.user, "alice");

  // Other modes are left alone.
  auto local = Engines::create(io.get_executor(), {}, 1, {DesktopMode::Local{true}}, {"*"});
  // Taken while the session file can still be found, so an equal status afterwards shows that
  // local mode ignores it.
  const auto before = desktop_status(*local);
  refresh_desktop_session(*local);
  EXPECT_EQ(desktop_status(*local), before);
  ::unsetenv("QUENLORE_WINAPI_ROOT");
  std::filesystem::remove_all(root);
}

TEST(SharedTest, Health) {
  boost::asio::io_context io;
  auto shared = make_shared_state(io, {DesktopMode::Session{"alice"}}, {"np"});
  // Sets every input on each call, so nothing carries over from one row to the next.
  auto set = [&](bool browser, std::optional<std::string> bmsg, bool desktop,
                 std::optional<std::string> dmsg, bool any_browser, bool any_desktop) {
    shared->engines->browser_info.available = browser;
    shared->engines->browser_info.message = std::move(bmsg);
    shared->engines->desktop_info.available = desktop;
    shared->engines->desktop_info.message = std::move(dmsg);
    shared->journey_kinds = {any_browser, any_desktop};
  };
  struct Case {
    bool browser;
    std::optional<std::string> bmsg;
    bool desktop;
    std::optional<std::string> dmsg;
    bool any_browser, any_desktop;
    std::uint64_t dropped;
    Health want;
  };
  // An engine's failure counts only if a journey needs it, except that a missing browser also
  // fails a runner with no journeys at all. The browser's failure is named before the desktop's,
  // and either outranks dropped results: the row with a locked desktop and 5 drops is failed, not
  // degraded.
  const Case cases[] = {
      {false, {}, false, {}, false, false, 0, {"failed", "chromium not available"}},
      {false, "chromium not found", true, {}, false, false, 0, {"failed", "chromium not found"}},
      {false, "no browser", true, {}, false, true, 0, {"healthy", std::nullopt}},
      {false, "no browser", false, "locked", true, true, 0, {"failed", "no browser"}},
      {true, {}, false, {}, true, true, 0, {"failed", "desktop: not available"}},
      {true, {}, false, "locked", false, true, 5, {"failed", "desktop: locked"}},
      {true, {}, false, "locked", true, false, 0, {"healthy", std::nullopt}},
      {true, {}, true, {}, true, true, 3,
       {"degraded", "3 results dropped while the server was unreachable"}},
      {true, {}, true, {}, true, false, 1,
       {"degraded", "1 results dropped while the server was unreachable"}},
  };
  for (const auto& c : cases) {
    set(c.browser, c.bmsg, c.desktop, c.dmsg, c.any_browser, c.any_desktop);
    EXPECT_EQ(compute_health(*shared, c.dropped), c.want)
        << c.browser << c.desktop << c.any_browser << c.any_desktop << c.dropped;
  }
}

}  // namespace
