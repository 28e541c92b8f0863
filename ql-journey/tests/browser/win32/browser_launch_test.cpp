// The launch of a real browser from a Windows program. Under Wine the browser is Debian's
// Chromium, a Linux program that never gets the standard-error pipe: the launch must take the
// address from the profile's DevToolsActivePort file.
#include "ql_journey/browser/browser.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
