// Finding the browser, its command line, and the launch's failure paths, driven with stand-in
// executables (small shell scripts) so that every path can be provoked.
#include "ql_journey/browser/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "ql_core/runtime.h"
#include "ql_core/sync.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in the buffer itself, so it needs a writable string; path_ copies
    // the resulting name before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "ql-launch-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates missing parent directories and truncates a file that is already there, so a test may
  // write the same name again with new content.
  fs::path file(const fs::path& rel, const std::string& content = "x", bool exec = false) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement. The content is therefore
    // complete, and no writer holds the file open, before anyone reads or executes it.
    std::ofstream(p) << content;
    // owner_all is mode 0700. Without this step the file has no execute bit, which is what
    // AProgramThatCannotStart depends on.
    if (exec) fs::permissions(p, fs::perms::owner_all);
    return p;
  }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so callers see "nothing written" and not
// an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Env = std::map<std::string, std::string>;
// Runs the Windows search on whatever system the tests run on, with variables taken only from the
// map. The lambda holds its own copy of env, so a later change to the map needs a new call to be
// seen.
ChromiumSearch windows_with(const Env& env) {
  return windows_chromium_search([env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(BrowserFindTest, ConfiguredPathAndVariablesComeFirst) {
  TempDir t;
  auto q = t.file("q/chrome");
  auto c = t.file("c/chrome");
  auto pf = t.file("pf/Google/Chrome/Application/chrome.exe");
  Env env = {{"QUENLORE_CHROMIUM", q.string()},
             {"CHROME_PATH", c.string()},
             {"ProgramFiles", (t.path() / "pf").string()}};
  auto s = windows_with(env);
  // A configured path that does not exist ends the search: the result is empty even though the
  // variable names an existing browser.
  EXPECT_EQ(find_chromium(t.path() / "missing", s), std::nullopt);
  EXPECT_EQ(find_chromium(c, s), c);
  EXPECT_EQ(find_chromium(std::nullopt, s), q);
  // A variable that points at a missing file is merely passed over, unlike the configured path,
  // and the next source is tried.
  env["QUENLORE_CHROMIUM"] = (t.path() / "nope").string();
  EXPECT_EQ(find_chromium(std::nullopt, windows_with(env)), c);
  env.erase("CHROME_PATH");
  EXPECT_EQ(find_chromium(std::nullopt, windows_with(env)), pf);
}

// Pins the precedence of the install places, with all three base variables set.
TEST(BrowserFindTest, InstallTableOrder) {
  TempDir t;
  Env env = {{"ProgramFiles", (t.path() / "pf").string()},
             {"ProgramFiles(x86)", (t.path() / "pf86").string()},
             {"LocalAppData", (t.path() / "lad").string()}};
  // Added from the last place of the table to the first: each new one wins.
  const std::vector<std::string> order = {
      "pf/Microsoft/Edge/Application/msedge.exe", "pf86/Microsoft/Edge/Application/msedge.exe",
      "lad/Chromium/Application/chrome.exe",      "lad/Google/Chrome/Application/chrome.exe",
      "pf86/Chromium/Application/chrome.exe",     "pf86/Google/Chrome/Application/chrome.exe",
      "pf/Chromium/Application/chrome.exe",       "pf/Google/Chrome/Application/chrome.exe"};
  // Files from earlier rounds stay in place, so each new one has to beat all those before it. In
  // round three, for example, lad/Chromium must win over both Edge files.
  for (const auto& rel : order) {
    auto p = t.file(rel);
    EXPECT_EQ(find_chromium(std::nullopt, windows_with(env)), p) << rel;
  }
  // A place whose variable is not set is not tried.
  env.erase("ProgramFiles");
  // The file under pf still exists; only its variable is gone, so the next place in precedence is
  // found.
  EXPECT_EQ(find_chromium(std::nullopt, windows_with(env)),
            t.path() / "pf86/Google/Chrome/Application/chrome.exe");
}

TEST(BrowserFindTest, SearchPath) {
  TempDir t;
  // d0, the first entry of the search path below, is never created, so a missing directory must be
  // skipped as well.
  fs::create_directories(t.path() / "d1/chrome.exe");  // a directory: skipped
  auto d1_edge = t.file("d1/msedge.exe");
  auto d2_chrome = t.file("d2/chrome.exe");
  t.file("d2/msedge.exe");
  auto path = (t.path() / "d0").string() + ";" + (t.path() / "d1").string() + ";" +
              (t.path() / "d2").string();
  // The order of directories outranks the order of names: Edge in d1 wins over Chrome in d2.
  EXPECT_EQ(find_chromium(std::nullopt, windows_with({{"PATH", path}})), d1_edge);
  fs::remove(d1_edge);
  // With d1 holding no usable file, d2 decides, and within one directory chrome.exe comes before
  // msedge.exe.
  EXPECT_EQ(find_chromium(std::nullopt, windows_with({{"PATH", path}})), d2_chrome);
  EXPECT_EQ(find_chromium(std::nullopt, windows_with({})), std::nullopt);

  auto linux = platform_chromium_search();
  // Emptying the install table keeps a browser installed on the test machine from being found
  // before the search path is tried.
  linux.installs.clear();
  auto lin = t.file("l2/chromium");
  linux.env = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return (t.path() / "l1").string() + ":" + (t.path() / "l2").string();
    return std::nullopt;
  };
  EXPECT_EQ(find_chromium(std::nullopt, linux), lin);
  // Asks for a fresh search because the table of the local one was cleared above.
  EXPECT_EQ(platform_chromium_search().installs.front().relative, "/usr/bin/chromium");
}

// Pins the command line by position, so adding, removing or moving a fixed argument means updating
// the counts and indexes here.
TEST(BrowserFindTest, ArgumentList) {
  LaunchOptions o;
  o.headed = true;
  auto a = chromium_arguments("/tmp/p", o);
  ASSERT_EQ(a.size(), 26u);
  // Port 0 lets the browser choose a free port, which is why the launch has to learn the address
  // from its output or its profile.
  EXPECT_EQ(a[0], "--remote-debugging-port=0");
  EXPECT_EQ(a[1], "--user-data-dir=/tmp/p");
  EXPECT_EQ(a[2], "--no-first-run");
  EXPECT_EQ(a[22], "--force-color-profile=srgb");
  EXPECT_EQ(a[23], "--webrtc-ip-handling-policy=disable_non_proxied_udp");
  EXPECT_EQ(a[24], "--disable-auto-reload");
  EXPECT_EQ(a[25], "about:blank");

  o.headed = false;
  o.as_local_service = true;
  o.chromium_args = {"--x=1", "two words"};
  a = chromium_arguments("/tmp/p", o, "socks5://127.0.0.1:9");
  // The 25 fixed arguments come first, then two for the proxy, three switches, the two extra
  // arguments and the page: 25 + 2 + 3 + 2 + 1 = 33.
  ASSERT_EQ(a.size(), 33u);
  // Extra arguments come after the built-in switches but before the page, and "two words" stays a
  // single argument because nothing splits it at the space.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 25, a.end()),
            (std::vector<std::string>{"--proxy-server=socks5://127.0.0.1:9",
                                      "--proxy-bypass-list=<-loopback>", "--headless",
                                      "--no-startup-window", "--no-sandbox", "--x=1", "two words", "about:blank"}));
}

// The version is the text after the last slash, or the whole text if there is none. A product that
// is absent or not a string gives an empty version and does not throw.
TEST(BrowserFindTest, VersionFromProduct) {
  using nlohmann::json;
  EXPECT_EQ(version_from_product(json{{"product", "HeadlessChrome/120.0.6099.224"}}),
            "120.0.6099.224");
  EXPECT_EQ(version_from_product(json{{"product", "a/b/3.1"}}), "3.1");
  EXPECT_EQ(version_from_product(json{{"product", "plain"}}), "plain");
  EXPECT_EQ(version_from_product(json{{"product", 5}}), "");
  EXPECT_EQ(version_from_product(json::object()), "");
}

// Gives each test its own directory and runtime. Scripts learn where to record what they saw
// through QL_FAKE_OUT, which they inherit from the test's environment.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = ql_core::Runtime::create({.io_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    ::setenv("QL_FAKE_OUT", (dir_.path() / "out").c_str(), 1);
  }
  // Ends the runtime while dir_ still exists, since members are destroyed only after TearDown.
  void TearDown() override { runtime_.reset(); }

  // A stand-in browser: the script body runs with the launch's arguments.
  fs::path script(const std::string& body) {
    // The file name is fixed, so a second script in the same test would replace the first.
    return dir_.file("fake-browser.sh", "#!/bin/sh\n" + body + "\n", true);
  }
  // Blocks the test thread until the launch coroutine has finished, with either a running browser
  // or an error.
  ql_core::Result<std::shared_ptr<BrowserProcess>> launch(LaunchOptions o) {
    return runtime_->block_on(launch_chromium(std::move(o)));
  }
  // The --user-data-dir the stand-in was given (it writes its arguments to $QL_FAKE_OUT).
  fs::path profile_from_args() {
    std::istringstream in(slurp(dir_.path() / "out"));
    // The prefix is 16 characters long, so substr(16) leaves just the path. An empty result means
    // the script never recorded its arguments.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("--user-data-dir=")) return line.substr(16);
    return {};
  }
  // Polls every 50 ms, because a profile is removed in the background after the launch has already
  // returned.
  static bool gone_within(const fs::path& p, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fs::exists(p)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  TempDir dir_;
  std::unique_ptr<ql_core::Runtime> runtime_;
};

TEST_F(LaunchTest, NotFound) {
  LaunchOptions o;
  // A configured path is used here so that a browser installed on the test machine cannot be found
  // instead.
  o.chromium = dir_.path() / "no-such-browser";
  auto r = launch(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "chromium not found (set QUENLORE_CHROMIUM or the chromium path in the config)");
}

TEST_F(LaunchTest, AProgramThatCannotStart) {
  LaunchOptions o;
  // The search looks for existence and not for the execute bit, so the failure comes only when the
  // program is started.
  o.chromium = dir_.file("not-executable", "data");  // exists, so it is found
  auto r = launch(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting " + o.chromium->string() + ": Permission denied");
}

TEST_F(LaunchTest, ExitBeforeListeningKeepsTheLastTwentyLinesAndCleansUp) {
  LaunchOptions o;
  // The background sleep inherits standard error and keeps the pipe's write end open after the
  // script exits, so end of file alone cannot tell the launch that the browser is gone. The last
  // line contains the DevTools text but does not start with it, so it counts as ordinary output.
  o.chromium = script(
      "for a in \"$@\"; do echo \"$a\"; done > \"$QL_FAKE_OUT\"\n"
      "sleep 1000 & echo $! > \"$QL_FAKE_OUT.child\"\n"
      "i=1; while [ $i -le 30 ]; do echo \"warning $i\" >&2; i=$((i+1)); done\n"
      "echo 'x DevTools listening on ws://nowhere' >&2");
  auto r = launch(o);
  ASSERT_FALSE(r);
  std::string expected = "chromium exited before listening: ";
  // The script writes 31 lines, 30 warnings and the "x DevTools" line. The last twenty are
  // warnings 12 to 30, which is 19 lines, plus that one.
  for (int i = 12; i <= 30; ++i) expected += "warning " + std::to_string(i) + "\n";
  expected += "x DevTools listening on ws://nowhere";
  EXPECT_EQ(r.error().message(), expected);

  // The profile directory was made owner-only, and goes with the failed launch; so does
  // everything the stand-in left running in its process group.
  auto profile = profile_from_args();
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(profile.filename().string().starts_with("quenlore-chromium-"));
  EXPECT_TRUE(gone_within(profile, 10s));
  pid_t child = std::stoi(slurp(dir_.path() / "out.child"));
  bool dead = false;
  for (int i = 0; i < 200 && !dead; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
    // exists until it is reaped, hence the polling, for up to 200 × 50 ms = 10 s.
    dead = ::kill(child, 0) != 0;
    if (!dead) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dead) << "process " << child << " of the browser's group survived";
}

TEST_F(LaunchTest, TheBrowserGetsNoSecretsAndAnOwnerOnlyProfile) {
  ::setenv("QUENLORE_AGENT_TOKEN", "t0ken", 1);
  ::setenv("QUENLORE_SECRET_PASSWORD", "hunter2", 1);
  ::setenv("QUENLORE_DESKTOP_PASSWORD", "pw", 1);
  ::setenv("QL_PLAIN_SETTING", "kept", 1);
  LaunchOptions o;
  // The script records its arguments, the mode of its profile directory and its environment, then
  // exits without a word on standard error.
  o.chromium = script(
      "for a in \"$@\"; do echo \"$a\"; done > \"$QL_FAKE_OUT\"\n"
      "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) stat -c %a \"${a#--user-data-dir=}\" "
      "> \"$QL_FAKE_OUT.mode\";; esac; done\n"
      "env > \"$QL_FAKE_OUT.env\"");
  auto r = launch(o);
  ::unsetenv("QUENLORE_AGENT_TOKEN");
  ::unsetenv("QUENLORE_SECRET_PASSWORD");
  ::unsetenv("QUENLORE_DESKTOP_PASSWORD");
  // Checked only after the variables are unset, since a failing ASSERT leaves the test at once and
  // they would leak into later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chromium exited before listening: it wrote nothing on its standard error");
  auto env = slurp(dir_.path() / "out.env");
  EXPECT_EQ(env.find("QUENLORE_AGENT_TOKEN"), std::string::npos);
  // Searches for the value and not the name, so the password would be noticed under any variable.
  EXPECT_EQ(env.find("hunter2"), std::string::npos);
  EXPECT_EQ(env.find("QUENLORE_DESKTOP_PASSWORD"), std::string::npos);
  // Shows that the environment is filtered and not simply emptied.
  EXPECT_NE(env.find("QL_PLAIN_SETTING=kept"), std::string::npos);
  EXPECT_EQ(slurp(dir_.path() / "out.mode"), "700\n");
}

// The profile lies in that account's Temp, and the browser's own temporary files inside the
// profile, so nothing of it stays in the account's Temp.
TEST_F(LaunchTest, AsLocalServiceUsesThatAccountsTempFolderAndNoSandbox) {
  TempDir root;
  ::setenv("QUENLORE_WINAPI_ROOT", root.path().c_str(), 1);
  ::unsetenv("SystemRoot");
  LaunchOptions o;
  o.as_local_service = true;
  // Both TEMP and TMP are recorded, as a program may consult either one.
  o.chromium = script(
      "for a in \"$@\"; do echo \"$a\"; done > \"$QL_FAKE_OUT\"\n"
      "echo \"$TEMP|$TMP\" > \"$QL_FAKE_OUT.temp\"; echo failing >&2");
  auto r = launch(o);
  ::unsetenv("QUENLORE_WINAPI_ROOT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chromium exited before listening: failing");
  auto args = slurp(dir_.path() / "out");
  EXPECT_NE(args.find("--no-sandbox\n"), std::string::npos);
  auto profile = profile_from_args();
  EXPECT_EQ(profile.parent_path(),
            root.path() / "Windows/ServiceProfiles/LocalService/AppData/Local/Temp");
  const auto inside = browser_temp_dir(profile).string();
  EXPECT_EQ(slurp(dir_.path() / "out.temp"), inside + "|" + inside + "\n");
  // A failed launch's profile is removed on a thread of its own: the test waits for it, so that
  // its folder does not race that removal and stay behind.
  for (int i = 0; i < 200 && std::filesystem::exists(profile); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(LaunchTest, ReadingTheDevtoolsLine) {
  struct Case {
    std::string output;
    ql_core::Result<std::string> expected;
  };
  // In order: trailing blanks and the carriage return are trimmed; extra leading space is trimmed;
  // CRLF lines are joined with a plain newline; empty output has its own message; a line with an
  // invalid UTF-8 byte ends the reading, so the address after it is not seen and only "ok" is
  // reported.
  const std::vector<Case> cases = {
      {"noise\nDevTools listening on ws://127.0.0.1:9/devtools/browser/a  \t\r\nmore\n",
       std::string("ws://127.0.0.1:9/devtools/browser/a")},
      {"[0101] early\nDevTools listening on  ws://x \n", std::string("ws://x")},
      {"a\r\nb\n", ql_core::fail("chromium exited before listening: a\nb")},
      {"", ql_core::fail("chromium exited before listening: it wrote nothing on its standard error")},
      {"ok\nbad \xff line\nDevTools listening on ws://late\n",
       ql_core::fail("chromium exited before listening: ok")},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each output is far smaller than a pipe's buffer, so it can be written in full before anyone
    // reads; closing the write end then gives the reader its end of file.
    ASSERT_EQ(::write(fds[1], c.output.data(), c.output.size()),
              static_cast<ssize_t>(c.output.size()));
    ::close(fds[1]);
    auto got = runtime_->block_on([](int fd) -> asio::awaitable<ql_core::Result<std::string>> {
      // The reader takes over the read end, which is why the test closes only the write end
      // itself.
      LineReader reader(co_await asio::this_coro::executor, ql_core::UniqueFd(fd));
      co_return co_await read_devtools_url(reader);
    }(fds[0]));
    EXPECT_EQ(got, c.expected) << c.output;
  }
}

TEST_F(LaunchTest, WithoutTheDevtoolsLineTheAddressComesFromTheProfile) {
  // A browser whose standard error never reaches the pipe (as a Linux browser started by a
  // Windows program under Wine): the address it wrote into its profile is the one dialled,
  // here a closed port, so the launch ends at the connection and not at the silent output.
  LaunchOptions o;
  // The script closes its standard error but stays alive, so the launch sees the output end
  // without an exit. By then port 1 and a path are in the profile for it to dial.
  o.chromium = script(
      "exec 2>&-\n"
      "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n"
      "printf '1\\n/devtools/browser/fallback' > \"$dir/DevToolsActivePort\"\n"
      "sleep 1000");
  auto r = launch(o);
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest of the message comes from the failed connection.
  EXPECT_TRUE(r.error().message().starts_with("browser connection: ")) << r.error().message();
}

TEST(DevtoolsActivePortTest, ReadsAWholeFileOnly) {
  TempDir dir;
  // The port must be a number from 1 to 65535, and the path must start with a slash and have
  // something after it. Anything else counts as not yet written, so a half-written file is never
  // dialled.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"9222\n/devtools/browser/ab-12", "ws://127.0.0.1:9222/devtools/browser/ab-12"},
      {"9222\r\n/devtools/browser/ab\r\n", "ws://127.0.0.1:9222/devtools/browser/ab"},
      {"9222", std::nullopt},            // cut short before the path
      {"9222\n", std::nullopt},
      {"9222\n/", std::nullopt},
      {"0\n/devtools/browser/a", std::nullopt},
      {"65536\n/devtools/browser/a", std::nullopt},
      {"92x2\n/devtools/browser/a", std::nullopt},
      {"\n/devtools/browser/a", std::nullopt},
      {"9222\ndevtools/browser/a", std::nullopt},
  };
  EXPECT_EQ(read_devtools_active_port(dir.path()), std::nullopt);  // no file yet
  for (const auto& [text, expected] : cases) {
    dir.file("DevToolsActivePort", text);
    EXPECT_EQ(read_devtools_active_port(dir.path()), expected) << text;
  }
}

TEST_F(LaunchTest, AfterAnUnreadableLineTheOutputIsStillEmptied) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far more than a pipe holds: the writer only finishes if the reader keeps reading.
  std::thread writer([fd = fds[1]] {
    std::string bad = "bad \xff line\n";
    (void)!::write(fd, bad.data(), bad.size());
    // 4 MiB, against the 64 KiB that a Linux pipe holds by default.
    std::string more(4 << 20, 'x');
    // A write to a pipe may take only part of the data, so the loop goes on from the offset
    // reached.
    for (std::size_t off = 0; off < more.size();) {
      auto n = ::write(fd, more.data() + off, more.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto lines = runtime_->block_on([](int fd) -> asio::awaitable<int> {
    LineReader reader(co_await asio::this_coro::executor, ql_core::UniqueFd(fd));
    int n = 0;
    while (co_await reader.next_line()) ++n;
    // next_line gives up at the invalid byte; drain then reads on to end of file without caring
    // about lines or encoding.
    co_await reader.drain();
    co_return n;
  }(fds[0]));
  writer.join();
  // The very first line is the unreadable one, so not a single line is returned.
  EXPECT_EQ(lines, 0);
}

// A stop just after a launch was given up: the profile's removal, under way on a thread of its
// own, is over before the stop returns, so a process that ends then leaves none of it behind.
// In a process of its own: the stop is for good.
TEST_F(LaunchTest, AStopWaitsForTheRemovalOfAGivenUpLaunchsProfile) {
  // In this style the child runs the test binary afresh and starts this test from the beginning,
  // with its own directory and runtime, and does not fork a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto ready = dir_.path() / "out.ready";
  LaunchOptions o;
  // The 30000 files make the removal slow enough to be still under way when the stop is called.
  // The ready file appears only once they all exist.
  o.chromium = script(
      "for a in \"$@\"; do echo \"$a\"; done > \"$QL_FAKE_OUT\"\n"
      "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
      "mkdir \"$d/cache\" && cd \"$d/cache\" && seq 1 30000 | xargs touch\n"
      "touch \"$QL_FAKE_OUT.ready\"\n"
      "exec sleep 1000");
  // The || operator cancels whichever side is still running, so the launch is given up as soon as
  // the ready file appears. The child exits with 0 if the profile is gone, 1 if it is left and 2
  // if the script never recorded its arguments.
  EXPECT_EXIT(
      {
        using namespace boost::asio::experimental::awaitable_operators;
        auto until_ready = [&]() -> boost::asio::awaitable<void> {
          while (!fs::exists(ready)) co_await ql_core::sleep_for(20ms);
        };
        runtime_->block_on([&]() -> boost::asio::awaitable<void> {
          (void)co_await (launch_chromium(o) || until_ready());
        }());
        // The child leaves with _Exit: what it made goes first.
        std::error_code ec;
        const auto profile = profile_from_args();
        if (profile.empty()) {
          fs::remove_all(dir_.path(), ec);
          std::_Exit(2);
        }
        std::this_thread::sleep_for(100ms);  // its release is removing it by now
        release_all_browsers_now(10s);
        const bool left = fs::exists(profile);
        fs::remove_all(profile, ec);
        fs::remove_all(dir_.path(), ec);
        std::_Exit(left ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProfileDirTest, RemovalOfAMissingDirectoryStopsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // Retrying a directory that is not there would take 19 waits of 250 ms, about 4.75 s, well over
  // the limit checked below.
  remove_profile_dir(fs::temp_directory_path() / "quenlore-chromium-not-there");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not 20 attempts 250 ms apart
}

}  // namespace
