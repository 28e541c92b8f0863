#pragma once
// What the browser benchmarks share: the runtime, the launch options and timing on the
// runtime itself, so the hand-over to and from the benchmark thread is not counted.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "http_server.h"
#include "ql_core/runtime.h"
#include "ql_journey/browser/browser.h"

namespace bench_support {

// The login page and journey of the one-shot and the gate benchmarks.
inline const char* const kLoginPage = R"(<!doctype html><title>Sign in</title>
<h1>Sign in</h1>
<label>User <input id="user"></label>
<label>Password <input id="password" type="password"></label>
<button onclick="document.getElementById('greeting').textContent = 'Welcome, ' + document.getElementById('user').value + '!'">Sign in</button>
<p id="greeting"></p>)";

inline const char* const kLoginScript = R"(app.fill({ css: "#user" }, "ada");
app.fill({ css: "#password" }, "secret");
app.click({ role: "button", name: "Sign in" });
app.waitFor({ text: "Welcome, ada!" });
app.screenshot("welcome");
)";

inline ql_core::Runtime& runtime() {
  static auto rt = [] {
    auto r = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

inline ql_journey::LaunchOptions options() {
  if (!std::getenv("CHROME_PATH"))
    ::setenv("CHROME_PATH", ql_test::chromium_for_tests().c_str(), 1);
  ql_journey::LaunchOptions o;
  o.no_sandbox = ql_test::running_as_root();
  o.chromium_args = ql_test::chromium_test_flags();
  return o;
}

template <class F>
double timed(F op) {
  return runtime().block_on([](F f) -> boost::asio::awaitable<double> {
    auto start = std::chrono::steady_clock::now();
    co_await f();
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }(std::move(op)));
}

// The peer's script `name` (bench/peer/), put beside the peer's packages in build/bench-peer;
// none when the peer is not installed (bench/peer/setup.sh).
inline std::optional<std::filesystem::path> peer_script(const char* name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QL_SOURCE_DIR) / "build" / "bench-peer";
  if (!fs::exists(dir / "node_modules" / "playwright-core")) return std::nullopt;
  fs::copy_file(fs::path(QL_SOURCE_DIR) / "bench" / "peer" / name, dir / name,
                fs::copy_options::overwrite_existing);
  return dir / name;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bench_support
