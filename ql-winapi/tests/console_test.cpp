// The Ctrl-C handler on the simulated console: presses reach the callback instead of ending
// the process, one handler at a time, the previous reaction back once it is dropped, and a
// console that refuses the handler.
#include "ql_winapi/console.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(CtrlCHandler, PressesCallItAndDroppingItPutsThePreviousReactionBack) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  std::atomic<int> presses{0};
  {
    auto handler = ql_winapi::install_ctrl_c_handler([&] { ++presses; });
    ASSERT_TRUE(handler) << handler.error().message();
    auto second = ql_winapi::install_ctrl_c_handler([] {});
    EXPECT_FALSE(second);
    ::raise(SIGINT);
    ::raise(SIGINT);
    EXPECT_TRUE(eventually([&] { return presses.load() == 2; })) << presses.load();
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = ql_winapi::install_ctrl_c_handler([] {});
  EXPECT_TRUE(again);
}

TEST(CtrlCHandler, TheConsoleCanRefuseIt) {
  const auto root = std::filesystem::temp_directory_path() / ("ql-console-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "desktop.json") << R"({"console": {"ctrl_handler_error": 5}})";
  ::setenv("QUENLORE_WINAPI_ROOT", root.c_str(), 1);
  auto refused = ql_winapi::install_ctrl_c_handler([] {});
  ::unsetenv("QUENLORE_WINAPI_ROOT");
  std::filesystem::remove_all(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Access is denied. (os error 5)");
}

}  // namespace
