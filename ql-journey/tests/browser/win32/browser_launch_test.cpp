// The launch of a real browser from a Windows program. Under Wine the browser is Debian's
// Chromium, a Linux program that never gets the standard-error pipe: the launch must take the
// address from the profile's DevToolsActivePort file.
#include "ql_journey/browser/browser.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host_program.h"
#include "ql_core/file.h"
#include "ql_core/runtime.h"

namespace {

using namespace ql_journey;
namespace fs = std::filesystem;

// The browser the tests drive: CHROME_PATH when set, else Debian's Chromium through Wine's
// drive for the Unix root.
fs::path browser_for_tests() {
  if (const char* p = std::getenv("CHROME_PATH"); p && *p) return ql_core::path_from_utf8(p);
  return fs::path(L"Z:\\usr\\lib\\chromium\\chromium");
}

TEST(WindowsLaunchTest, StartsTheBrowserAndRemovesItsProfileOnClose) {
  auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(rt);
  LaunchOptions o;
  o.chromium = browser_for_tests();
  // The Linux browser runs as the Unix user, root in CI, which needs no sandbox.
  o.no_sandbox = true;
  o.chromium_args = {"--disable-gpu"};
  o.spare_page = false;
  auto browser = (*rt)->block_on(launch_chromium(o));
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_FALSE((*browser)->version().empty());
  const fs::path profile = (*browser)->profile_dir();
  EXPECT_TRUE(fs::is_directory(profile));
  (*rt)->block_on(close_browser(std::move(*browser)));
  EXPECT_FALSE(fs::exists(profile));
}

// A Linux browser that was killed leaves its profile with a link to its socket, which Wine
// lists but cannot look at: the next process's sweep removes what it can and returns.
TEST(WindowsLaunchTest, TheSweepGetsPastAKilledLinuxBrowsersProfile) {
  const auto host = ql_test::new_host_folder("ql-sweep");
  const std::string name = "quenlore-chromium-0123456789ab";
  const fs::path profile = host.path / name;
  fs::create_directories(profile / "Default");
  ASSERT_TRUE(ql_core::write_file_atomic(profile / "owner.lock", ""));
  ASSERT_TRUE(ql_core::write_file_atomic(profile / "Default" / "Preferences", "{}"));
  // The socket and the link, as the browser makes them, on the Linux side.
  const std::string script =
      "import os, socket, sys; d = sys.argv[1]; s = socket.socket(socket.AF_UNIX); s.bind(d + '/sock'); "
      "os.symlink(d + '/sock', d + '/" + name + "/SingletonSocket'); open(d + '/made', 'w').close()";
  ASSERT_TRUE(ql_test::start_host_program("/usr/bin/python3", {"-c", script, host.unix_path}));
  ASSERT_TRUE(ql_test::wait_for_file(host.path / "made", std::chrono::seconds(30)));

  // On a thread of its own, so that a sweep that never returns fails the case instead of the run.
  auto done = std::make_shared<std::promise<std::size_t>>();
  auto swept = done->get_future();
  std::thread([done, temp = host.path] { done->set_value(sweep_stale_profiles(temp)); }).detach();
  ASSERT_EQ(swept.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the sweep never returned";
  EXPECT_EQ(swept.get(), 1u);
  EXPECT_FALSE(fs::exists(profile / "owner.lock"));
  EXPECT_FALSE(fs::exists(profile / "Default"));
  (void)ql_test::start_host_program("/bin/rm", {"-rf", host.unix_path});
}

// Every stop (Ctrl-C or the end of `journey run`, the end of `run`, the service's stop) ends
// the browsers through release_all_browsers_now. Under Wine the browser is a Linux program the
// agent holds no process of: it is asked to close, and it ends with all its processes, its
// profile removed. So does a browser the stop meets still starting (started, its DevTools
// address not told yet): here a stand-in that waits a moment before it becomes the browser.
// Last: after a stop this process starts no browser.
TEST(WindowsLaunchTest, AStopEndsTheBrowsersRunningOrStillStartingAndRemovesTheirProfiles) {
  auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(rt);
  LaunchOptions o;
  o.chromium = browser_for_tests();
  o.no_sandbox = true;
  o.chromium_args = {"--disable-gpu"};
  o.spare_page = false;
  auto browser = (*rt)->block_on(launch_chromium(o));
  ASSERT_TRUE(browser) << browser.error().message();
  const fs::path profile = (*browser)->profile_dir();
  const std::string name = ql_core::path_to_utf8(profile.filename());
  auto running = ql_test::host_processes_naming(name);
  ASSERT_TRUE(running);
  EXPECT_NE(*running, "") << "no browser process names its profile";

  // The second browser: the stand-in says it has started, then waits before it becomes the
  // browser; its processes carry the marker.
  const auto host = ql_test::new_host_folder("ql-starting");
  const std::string marker = "--ql-starting=" + ql_core::path_to_utf8(host.path.filename());
  ASSERT_TRUE(ql_core::write_file_atomic(host.path / "chrome",
                                         "#!/bin/sh\ntouch " + host.unix_path + "/started\nsleep 3\n"
                                         "exec /usr/lib/chromium/chromium \"$@\"\n"));
  ASSERT_TRUE(ql_test::start_host_program("/bin/sh", {"-c", "chmod +x " + host.unix_path + "/chrome && touch " +
                                                                host.unix_path + "/ready"}));
  ASSERT_TRUE(ql_test::wait_for_file(host.path / "ready", std::chrono::seconds(60)));
  LaunchOptions slow = o;
  slow.chromium = host.path / "chrome";
  slow.chromium_args.push_back(marker);
  auto starting = std::make_shared<std::promise<ql_core::Result<std::shared_ptr<BrowserProcess>>>>();
  auto second = starting->get_future();
  std::thread([starting, &rt, slow] { starting->set_value((*rt)->block_on(launch_chromium(slow))); }).detach();
  ASSERT_TRUE(ql_test::wait_for_file(host.path / "started", std::chrono::seconds(60)));

  // Time enough for the one still starting to tell its address on a loaded machine (a service's
  // stop gives it its own time).
  release_all_browsers_now(std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(profile));
  auto left = ql_test::host_processes_left(name, std::chrono::seconds(30));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "") << "the browser outlived the stop" << "\n" << ql_test::host_processes_shown(*left);
  ql_test::kill_host_processes(*left);
  browser->reset();

  // Whatever its launch made of the stop, the starting browser ends too.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  second.get();
  left = ql_test::host_processes_left(marker, std::chrono::seconds(30));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "") << "the browser still starting outlived the stop" << "\n" << ql_test::host_processes_shown(*left);
  ql_test::kill_host_processes(*left);
  (void)ql_test::start_host_program("/bin/rm", {"-rf", host.unix_path});
}

}  // namespace
