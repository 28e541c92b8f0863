#pragma once
// One headless browser and one loopback server shared by the tests of a suite.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.h"
#include "ql_core/runtime.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/cdp.h"

namespace ql_test {

// The launch every test browser gets: the test flags, and no sandbox when run as root.
inline ql_journey::LaunchOptions browser_test_options() {
  ql_journey::LaunchOptions o;
  o.no_sandbox = running_as_root();
  o.chromium_args = chromium_test_flags();
  return o;
}

class RealBrowserSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ::unsetenv("QUENLORE_CHROMIUM");
    ::setenv("CHROME_PATH", chromium_for_tests().c_str(), 1);
    // Blocking threads for the journey scripts the runner tests start.
    auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 4});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt).release();
    server_ = new HttpServer();
    auto b = runtime_->block_on(ql_journey::launch_chromium(browser_test_options()));
    ASSERT_TRUE(b) << b.error().message();
    browser_ = new std::shared_ptr<ql_journey::BrowserProcess>(*b);
  }
  static void TearDownTestSuite() {
    if (browser_) runtime_->block_on(ql_journey::close_browser(std::move(*browser_)));
    delete browser_;
    delete server_;
    delete runtime_;
    browser_ = nullptr;
    server_ = nullptr;
    runtime_ = nullptr;
  }

  template <class T>
  static T block(boost::asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }

  // Polls until the condition holds (true) or the limit passes (false): for effects the
  // browser gives no event for.
  static bool eventually(const std::function<bool()>& f,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Kills every renderer of the browser; how many there were.
  // On a loaded machine the browser can list its processes before the renderer is among them,
  // or fail to list them in time: it is asked again for a while.
  static int kill_renderers(const ql_journey::CdpConnection& c) {
    int killed = 0;
    eventually([&] {
      auto info = block(ql_journey::send_cdp_command(c, std::nullopt, "SystemInfo.getProcessInfo",
                                                     nlohmann::json::object()));
      for (const auto& process : info ? (*info)["processInfo"] : nlohmann::json::array())
        if (process["type"] == "renderer" && ::kill(process["id"].get<pid_t>(), SIGKILL) == 0) ++killed;
      return killed > 0;
    }, std::chrono::seconds(60));
    return killed;
  }

  static std::string url(const std::string& host, const std::string& path) {
    return server_->origin(host) + path;
  }

  static inline ql_core::Runtime* runtime_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline std::shared_ptr<ql_journey::BrowserProcess>* browser_ = nullptr;
};

}  // namespace ql_test
