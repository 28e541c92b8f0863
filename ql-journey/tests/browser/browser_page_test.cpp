// The real browser, headless, on loopback pages: launch and close, pages in their own
// contexts, dialogs, crashes, the host guard (sub-resources, navigations, cross-site frames)
// and page scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host_cases.h"
#include "real_browser.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"
#include "ql_journey/browser/page_script.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using ql_test::browser_test_options;

class BrowserPageTest : public ql_test::RealBrowserSuite {
 public:
  Page open(const std::string& start_url, std::vector<std::string> allow = {},
            std::shared_ptr<BrowserProcess> browser = nullptr) {
    auto p = block(open_page(browser ? browser : *browser_, Viewport{1024, 700},
                             effective_allow_hosts(start_url, allow), run_));
    EXPECT_TRUE(p) << p.error().message;
    if (!p) throw std::runtime_error("page did not open");
    opened_.push_back(*p);
    return *p;
  }

  // Navigates and waits for the main frame's load; answers the browser's error text, if any.
  std::string navigate(const Page& page, const std::string& to) {
    return block([](const Page& p, std::string u) -> asio::awaitable<std::string> {
      auto seen = p.state->loads.value();
      json params = json::object();
      params["url"] = u;
      auto r = co_await page_command(p, "Page.navigate", std::move(params));
      if (!r) co_return r.error().message;
      if (r->contains("errorText")) co_return (*r)["errorText"].get<std::string>();
      co_await ql_core::with_timeout(p.state->loads.changed(seen), 20s);
      co_return std::string();
    }(page, to));
  }

  OpResult<json> eval(const Page& page, const std::string& expression) {
    return block(evaluate(page, expression));
  }

  void TearDown() override {
    for (auto& p : opened_)
      block(discard_page(p.connection, p.session_id, p.target_id, p.browser_context_id, p.events));
  }

  std::shared_ptr<RunControl> run_ = RunControl::create(ql_core::Duration{120, 0});
  std::vector<Page> opened_;
};

template <class T>
T run_blocking_test(asio::awaitable<T> op) {
  return BrowserPageTest::runtime_->block_on(std::move(op));
}

// "156.0.8078.73": four dot-separated runs of digits.
static bool is_dotted_version(const std::string& v) {
  int parts = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == v.size()) break;
    if (v[i] != '.') return false;
    ++i;
    if (i == v.size()) return false;
  }
  return parts == 4;
}

TEST_F(BrowserPageTest, LaunchReadsTheVersionAndCloseRemovesEverything) {
  auto b = block(launch_chromium(browser_test_options()));
  ASSERT_TRUE(b) << b.error().message();
  std::shared_ptr<BrowserProcess> browser = std::move(*b);
  EXPECT_TRUE(is_dotted_version(browser->version())) << browser->version();
  auto profile = browser->profile_dir();
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(profile.parent_path(), fs::temp_directory_path());
  pid_t group = browser->pid();
  // Its temporary files go inside the profile, so a killed browser leaves nothing outside it.
  std::ifstream environ_file("/proc/" + std::to_string(group) + "/environ");
  std::string environ_text((std::istreambuf_iterator<char>(environ_file)), {});
  EXPECT_NE(environ_text.find(std::string("TMPDIR=") + browser_temp_dir(profile).string() + '\0'),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(browser_temp_dir(profile)));
  block(close_browser(std::move(browser)));
  // The close waits for the removal: a process that ends now leaves no folder behind.
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0; })) << "browser processes left";
}

// A launch first removes the profiles of processes that are gone (their owner lock is free),
// and only those; its own profile's lock is held while it lives.
TEST_F(BrowserPageTest, LaunchSweepsTheProfilesOfEndedProcesses) {
  ql_test::TempDir temp;
  auto made = [&](const std::string& name, bool lock) {
    fs::create_directories(temp.path() / name / "t");
    std::ofstream(temp.path() / name / "t" / "leftover") << "x";
    if (lock) std::ofstream(temp.path() / name / "owner.lock");
    return temp.path() / name;
  };
  const auto stale = made("quenlore-chromium-stale", true);
  const auto live = made("quenlore-chromium-live", true);
  const auto unknown = made("quenlore-chromium-without-lock", false);
  const auto other = made("someone-else", true);
  // Another open of the lock file stands for another process holding it.
  auto locked = [](const fs::path& dir) {
    ql_core::UniqueFd fd(::open((dir / "owner.lock").c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  ql_core::UniqueFd holder(::open((live / "owner.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  auto b = block(launch_chromium(browser_test_options()));
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(b) << b.error().message();
  std::shared_ptr<BrowserProcess> browser = std::move(*b);
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& kept : {live, unknown, other}) EXPECT_TRUE(fs::exists(kept / "t" / "leftover")) << kept;
  const auto profile = browser->profile_dir();
  EXPECT_EQ(profile.parent_path(), temp.path());
  EXPECT_TRUE(locked(profile));
  // Nothing of this process's is swept, and a profile freed by its owner is.
  EXPECT_EQ(sweep_stale_profiles(temp.path()), 0u);
  EXPECT_TRUE(fs::exists(profile));
  holder.reset();
  EXPECT_EQ(sweep_stale_profiles(temp.path()), 1u);
  EXPECT_FALSE(fs::exists(live));
  block(close_browser(std::move(browser)));
  EXPECT_FALSE(fs::exists(profile));
}

// TMPDIR set for the scope, then put back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    if (const char* before = std::getenv("TMPDIR")) saved_ = before;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

std::string browser_tmpdir(pid_t pid) {
  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(environ_file, entry, '\0'))
    if (entry.starts_with("TMPDIR=")) return entry.substr(7);
  return {};
}

// The browser's temporary folder lies inside its profile only when the socket the browser keeps
// below it fits a socket path (107 bytes): from a TMPDIR of 30 characters on it does not, and
// the browser keeps the caller's; from 63 on that does not fit either, and the browser gets
// /tmp. A killed browser's socket folder goes with its profile wherever it lies.
TEST_F(BrowserPageTest, TheBrowsersTemporaryFolderHoldsItsSocket) {
  ql_test::TempDir base;
  for (std::size_t length : {29u, 30u, 31u, 60u, 62u, 63u, 100u}) {
    SCOPED_TRACE(length);
    ASSERT_LT(base.path().native().size() + 1, length);
    const fs::path temp = base.path() / std::string(length - base.path().native().size() - 1, 'a');
    fs::create_directories(temp);
    ASSERT_EQ(temp.native().size(), length);
    std::shared_ptr<BrowserProcess> browser;
    {
      ScopedTmpdir scoped(temp);
      auto b = block(launch_chromium(browser_test_options()));
      ASSERT_TRUE(b) << b.error().message();
      browser = std::move(*b);
    }
    const auto profile = browser->profile_dir();
    EXPECT_EQ(browser_tmpdir(browser->pid()), length <= 29   ? browser_temp_dir(profile).string()
                                              : length <= 62 ? temp.string()
                                                             : std::string("/tmp"));
    EXPECT_TRUE(fs::is_symlink(profile / "SingletonSocket"));
    const auto socket_dir = fs::read_symlink(profile / "SingletonSocket").parent_path();
    browser->kill_now();
    block(close_browser(std::move(browser)));
    EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
    EXPECT_FALSE(fs::exists(socket_dir)) << socket_dir;
  }
}

// A launch that fails has removed its profile by the time it answers: a process that ends on
// the failure leaves nothing behind.
TEST_F(BrowserPageTest, AFailedLaunchRemovesItsProfile) {
  ql_test::TempDir temp;
  // A browser that fills its profile, says a few words and ends.
  const auto fake = temp.write("chromium", R"(#!/bin/sh
for a in "$@"; do case "$a" in --user-data-dir=*) dir="${a#--user-data-dir=}";; esac; done
mkdir -p "$dir/Default" && (cd "$dir/Default" && touch $(seq 1 2000))
echo "no browser here" >&2
exit 2
)");
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  const fs::path tmp = temp.path() / "tmp";
  fs::create_directories(tmp);
  auto o = browser_test_options();
  o.chromium = fake;
  ScopedTmpdir scoped(tmp);
  auto b = block(launch_chromium(o));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "chromium exited before listening: no browser here");
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

// The sweep takes only this user's own folders: one of another user (seen by root) or a link
// to a folder stays, even with its lock free.
TEST(ProfileSweepTest, LeavesFoldersOfOtherUsersAndLinks) {
  if (!ql_test::running_as_root()) GTEST_SKIP() << "only root can give a folder to another user";
  ql_test::TempDir temp;
  const auto foreign = temp.path() / "quenlore-chromium-foreign";
  fs::create_directories(foreign / "t");
  std::ofstream(foreign / "owner.lock") << "";
  for (const auto& p : {foreign, foreign / "t", foreign / "owner.lock"})
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
  const auto target = temp.path() / "elsewhere";
  fs::create_directories(target);
  std::ofstream(target / "owner.lock") << "";
  fs::create_directory_symlink(target, temp.path() / "quenlore-chromium-link");
  EXPECT_EQ(sweep_stale_profiles(temp.path()), 0u);
  EXPECT_TRUE(fs::exists(foreign / "t"));
  EXPECT_TRUE(fs::exists(target / "owner.lock"));
}

TEST_F(BrowserPageTest, LaunchAsRootWithoutNoSandboxFailsWithTheBrowsersWords) {
  if (!ql_test::running_as_root()) GTEST_SKIP() << "only root needs --no-sandbox";
  auto o = browser_test_options();
  o.no_sandbox = false;
  auto b = block(launch_chromium(o));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("chromium exited before listening: "))
      << b.error().message();
  EXPECT_NE(b.error().message().find("--no-sandbox"), std::string::npos) << b.error().message();
}

TEST_F(BrowserPageTest, TwoPagesAtOnceKeepTheirCookiesApart) {
  server_->route("/set", ql_test::HttpResponse{
                             200, "text/html", "<p>set</p>", {{"Set-Cookie", "k=v; Path=/"}}});
  server_->route("/read", "<p>read</p>");
  auto a = open(url("a.test", "/set"));
  auto b = open(url("a.test", "/read"));
  EXPECT_NE(a.browser_context_id, b.browser_context_id);
  EXPECT_EQ(navigate(a, url("a.test", "/set")), "");
  EXPECT_EQ(navigate(b, url("a.test", "/read")), "");
  EXPECT_EQ(eval(a, "document.cookie"), json("k=v"));
  EXPECT_EQ(eval(b, "document.cookie"), json(""));
  EXPECT_EQ(navigate(a, url("a.test", "/read")), "");
  EXPECT_EQ(eval(a, "document.cookie"), json("k=v"));
}

// Renderer processes of the browser (all of them share its process group).
std::size_t renderers_of(const BrowserProcess& b) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = 0;
    if (!(fields >> state >> ppid >> group) || group != b.pid()) continue;
    std::ifstream cmd_file(entry.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(cmd_file)), {});
    if (cmd.find("--type=renderer") != std::string::npos) ++n;
  }
  return n;
}

// A page is one renderer: the browser starts no window of its own, preloads no renderers for
// its interface and keeps none warm for a next navigation.
TEST_F(BrowserPageTest, EachPageIsOneRenderer) {
  auto options = browser_test_options();
  options.spare_page = false;
  auto launched = block(launch_chromium(options));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> b = std::move(*launched);
  server_->route("/one", "<p>one</p>");
  for (std::size_t pages = 1; pages <= 2; ++pages) {
    auto p = open(url(pages == 1 ? "a.test" : "b.test", "/one"), {}, b);
    EXPECT_EQ(navigate(p, url(pages == 1 ? "a.test" : "b.test", "/one")), "");
    auto targets = block(send_cdp_command(b->connection(), std::nullopt, "Target.getTargets", json::object()));
    ASSERT_TRUE(targets);
    EXPECT_EQ((*targets)["targetInfos"].size(), pages) << targets->dump();
    // A renderer the page has left may take a moment to end.
    EXPECT_TRUE(eventually([&] { return renderers_of(*b) == pages; })) << renderers_of(*b) << " renderers";
  }
  TearDown();
  opened_.clear();
  block(close_browser(std::move(b)));
}

TEST_F(BrowserPageTest, DialogsAreAccepted) {
  server_->route("/dialog", "<p>dialog</p>");
  auto p = open(url("a.test", "/dialog"));
  EXPECT_EQ(navigate(p, url("a.test", "/dialog")), "");
  EXPECT_EQ(eval(p, "confirm('sure?')"), json(true));
  EXPECT_EQ(eval(p, "alert('hi'), 'after'"), json("after"));
}

TEST_F(BrowserPageTest, PageScripts) {
  server_->route("/script", "<title>S</title><p>script</p>");
  auto p = open(url("a.test", "/script"));
  EXPECT_EQ(navigate(p, url("a.test", "/script")), "");
  EXPECT_EQ(eval(p, "1 + 1"), json(2));
  EXPECT_EQ(eval(p, "undefined"), json(nullptr));
  EXPECT_EQ(eval(p, "Promise.resolve('done')"), json("done"));
  EXPECT_EQ(eval(p, "throw new Error('boom')"), op_error("page script: Error: boom"));
  EXPECT_EQ(eval(p, "Promise.reject(new TypeError('no'))"), op_error("page script: TypeError: no"));
  EXPECT_EQ(block(page_url(p)), url("a.test", "/script"));

  auto obj = block(page_command(p, "Runtime.evaluate", json{{"expression", "document.body"}}));
  ASSERT_TRUE(obj);
  auto id = (*obj)["result"]["objectId"].get<std::string>();
  EXPECT_EQ(
      block(call_function_on(p, id, "function(a, b) { return this.tagName + a + b; }", {"-", 3})),
      json("BODY-3"));
  EXPECT_EQ(block(page_command(p, "No.such", json::object())),
            op_error("browser: No.such: 'No.such' wasn't found"));
}

// The browser itself reads every host case as the guard does, or as the tables record where
// the guard knowingly departs (names it refuses, file URLs it never allows).
TEST_F(BrowserPageTest, TheBrowserReadsHostsAsTheGuardDoes) {
  using namespace host_cases;
  struct Check {
    Case c;
    Reading browser;
  };
  std::vector<Check> checks;
  for (auto& c : standard_cases()) {
    Reading browser = read_with_ours(c);
    for (const auto* table : {&refused_by_the_guard(), &file_hosts_read_otherwise()})
      for (const auto& t : *table)
        if (t.input == c.input && t.base == c.base) browser = t.expected;
    checks.push_back({std::move(c), std::move(browser)});
  }
  for (const auto* table : {&refused_by_the_guard(), &file_hosts_read_otherwise()})
    for (const auto& t : *table) checks.push_back({t, t.expected});
  for (auto& c : own_cases()) checks.push_back({c, c.expected});

  json inputs = json::array();
  for (const auto& k : checks) inputs.push_back({k.c.input, k.c.base ? json(*k.c.base) : json()});
  server_->route("/hosts", "<p>hosts</p>");
  auto p = open(url("a.test", "/hosts"));
  ASSERT_EQ(navigate(p, url("a.test", "/hosts")), "");
  auto got = eval(p, "(" + inputs.dump() + R"().map(([input, base]) => {
    try {
      return (base === null ? new URL(input) : new URL(input, base)).hostname;
    } catch (e) {
      return null;
    }
  }))");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const json& h = (*got)[i];
    Reading browser = h.is_string() ? host(h.get<std::string>()) : kFail;
    EXPECT_EQ(browser, checks[i].browser) << describe(checks[i].c);
  }
}

// The page's own crash ends the run; a renderer of something else the page started (a
// pop-up's; one a shared worker lived in) that goes does not.
TEST_F(BrowserPageTest, ACrashEndsTheRun) {
  server_->route("/crash", "<p>crash</p>");
  server_->route("/popup", "<p>popup</p>");
  auto p = open(url("a.test", "/crash"), {"b.test"});
  EXPECT_EQ(navigate(p, url("a.test", "/crash")), "");
  eval(p, "window.open('" + url("b.test", "/popup") + "'), 1");
  std::string popup;
  ASSERT_TRUE(eventually([&] {
    auto targets = block(send_cdp_command(p.connection, std::nullopt, "Target.getTargets", json::object()));
    for (const auto& t : targets ? (*targets)["targetInfos"] : json::array())
      if (t.value("openerId", "") == p.target_id && t.value("url", "") == url("b.test", "/popup"))
        popup = t["targetId"].get<std::string>();
    return !popup.empty();
  }));
  {
    // The pop-up (of another site, so in a renderer of its own) crashes, seen on a session of
    // the test's own; the page then loads again, after the page's events of the crash.
    auto attached = block(send_cdp_command(p.connection, std::nullopt, "Target.attachToTarget",
                                           json{{"targetId", popup}, {"flatten", true}}));
    ASSERT_TRUE(attached);
    const std::string session = (*attached)["sessionId"].get<std::string>();
    auto queue = std::make_shared<EventQueue>(p.connection.executor());
    subscribe_session(p.connection, session, std::make_shared<EventSink>(queue));
    block(ql_core::with_timeout(send_cdp_command(p.connection, session, "Page.crash", json::object()), 5s));
    bool crashed = false;
    while (!crashed) {
      auto event = block(ql_core::with_timeout(queue->pop(), 60s));
      ASSERT_TRUE(event && *event) << "no crash seen";
      crashed = (*event)->method == "Inspector.targetCrashed";
    }
    unsubscribe_session(p.connection, session);
  }
  EXPECT_EQ(navigate(p, url("a.test", "/crash")), "");
  EXPECT_FALSE(run_->end_reason()) << run_->end_reason()->message;
  block(ql_core::with_timeout(page_command(p, "Page.crash", json::object()), 5s));
  ASSERT_TRUE(eventually([&] { return run_->end_reason().has_value(); }));
  EXPECT_EQ(run_->end_reason()->message, "the page crashed");
  EXPECT_EQ(run_->end_reason()->result, ql_core::RunResult::Error);
}

TEST_F(BrowserPageTest, ARefusedImageIsRecordedOnce) {
  server_->route("/img-page", "<img src='" + url("b.test", "/i.png") + "'><img src='" +
                                  url("b.test", "/i.png?2") + "'><img src='" +
                                  url("a.test", "/ok.png") + "'>");
  server_->route("/ok.png", ql_test::HttpResponse{200, "image/png", "", {}});
  auto p = open(url("a.test", "/img-page"));
  EXPECT_EQ(navigate(p, url("a.test", "/img-page")), "");
  EXPECT_TRUE(eventually([&] { return !run_->blocked_hosts().empty(); }));
  EXPECT_EQ(run_->blocked_hosts(), std::vector<std::string>{"b.test"});
  EXPECT_EQ(server_->count("/i.png"), 0u);
  EXPECT_EQ(server_->count("/ok.png"), 1u);
  EXPECT_FALSE(run_->end_reason());
}

// An authentication challenge is declined wherever it comes from: the image or frame that met
// it fails and the page loads; the page's own document fails its navigation at once.
TEST_F(BrowserPageTest, AuthenticationChallengesAreDeclined) {
  const ql_test::HttpResponse challenge{401, "text/html", "<p>refused</p>",
                                        {{"WWW-Authenticate", "Basic realm=\"shop\""}}};
  server_->route("/locked.png", challenge);
  server_->route("/locked.html", challenge);
  server_->route("/with-image", "<img src='/locked.png'><p>image</p>");
  server_->route("/with-frame", "<iframe src='/locked.html'></iframe><p>frame</p>");
  server_->route("/with-cross-frame", "<iframe src='" + url("b.test", "/locked.html") + "'></iframe><p>frame</p>");
  for (const std::string path : {"/with-image", "/with-frame", "/with-cross-frame"}) {
    SCOPED_TRACE(path);
    auto p = open(url("a.test", path), {"b.test"});
    auto seen = p.state->loads.value();
    json params = json::object();
    params["url"] = url("a.test", path);
    auto r = block(page_command(p, "Page.navigate", params));
    ASSERT_TRUE(r) << r.error().message;
    auto loaded = block(ql_core::with_timeout(p.state->loads.changed(seen), 20s));
    EXPECT_TRUE(loaded) << "the page did not load";
    EXPECT_EQ(eval(p, "document.readyState").value_or("?"), "complete");
  }
  auto p = open(url("a.test", "/locked.html"));
  EXPECT_EQ(navigate(p, url("a.test", "/locked.html")), "net::ERR_INVALID_AUTH_CREDENTIALS");
  EXPECT_FALSE(run_->end_reason());
}

// A refused navigation, by the page or by a click on a link, ends the run, and its host is not
// listed as blocked: the browser makes no connection there ahead of the request.
TEST_F(BrowserPageTest, ARefusedNavigationEndsTheRun) {
  server_->route("/evil", "<p>evil</p>");
  server_->websocket_echo("/ws");
  for (bool click : {false, true}) {
    SCOPED_TRACE(click ? "a click on a link" : "the page navigates");
    run_ = RunControl::create(ql_core::Duration{120, 0});
    const auto target = url("evil.test", "/evil?x=1");
    server_->route("/start", "<a id='go' href='" + target +
                                 "' style='display:block;width:400px;height:200px'>go</a>");
    auto p = open(url("a.test", "/start"));
    EXPECT_EQ(navigate(p, url("a.test", "/start")), "");
    if (click) {
      for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
        ASSERT_TRUE(block(page_command(p, "Input.dispatchMouseEvent",
                                       json{{"type", type}, {"x", 100}, {"y", 100}, {"button", "left"}, {"clickCount", 1}})));
      ASSERT_TRUE(eventually([&] { return run_->end_reason().has_value(); }));
    } else {
      EXPECT_EQ(navigate(p, target), "net::ERR_BLOCKED_BY_CLIENT");
    }
    ASSERT_TRUE(run_->end_reason());
    EXPECT_EQ(run_->end_reason()->message,
              "host guard: navigation to evil.test is outside allowHosts (" + target + ")");
    EXPECT_EQ(server_->count("/evil"), 0u);
    // A WebSocket refused afterwards reaches the context's gate after anything the navigation
    // sent there: the gate's list then holds that host alone.
    EXPECT_EQ(navigate(p, url("a.test", "/start")), "");
    EXPECT_EQ(eval(p, "new Promise(r => { const s = new WebSocket('ws://fence.test:" + std::to_string(server_->port()) +
                          "/ws'); s.onopen = () => r('open'); s.onerror = () => r('error'); })"),
              json("error"));
    EXPECT_EQ(run_->blocked_hosts(), std::vector<std::string>{"fence.test"});
  }
}

TEST_F(BrowserPageTest, ACrossSiteFramesRequestsAreGuardedToo) {
  server_->route("/outer", "<iframe src='" + url("frame.test", "/frame.html") + "'></iframe>");
  server_->route("/frame.html", "<p>frame</p><img src='" + url("c.test", "/c.png") +
                                    "'><script>fetch('" + url("d.test", "/d.json") +
                                    "').catch(()=>{})</script>");
  auto p = open(url("a.test", "/outer"), {"frame.test"});
  EXPECT_EQ(navigate(p, url("a.test", "/outer")), "");
  EXPECT_TRUE(eventually([&] { return run_->blocked_hosts().size() >= 2; }));
  auto hosts = run_->blocked_hosts();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"c.test", "d.test"}));
  EXPECT_EQ(server_->count("/frame.html"), 1u);
  EXPECT_EQ(server_->count("/c.png"), 0u);
  EXPECT_EQ(server_->count("/d.json"), 0u);
  EXPECT_FALSE(run_->end_reason());
}

// WebSocket handshakes never pass the request interception: the context's host gate holds
// them, and an allowed host still works.
TEST_F(BrowserPageTest, WebSocketsFromThePage) {
  server_->route("/ws-page", "<p>ws</p>");
  server_->websocket_echo("/ws");
  auto p = open(url("a.test", "/ws-page"));
  EXPECT_EQ(navigate(p, url("a.test", "/ws-page")), "");
  auto probe = [&](const std::string& host) {
    return eval(p, "new Promise(r => { const s = new WebSocket('ws://" + host + ":" +
                       std::to_string(server_->port()) +
                       "/ws'); s.onopen = () => { s.send('hi'); }; s.onmessage = () => r('open'); "
                       "s.onerror = () => r('error'); setTimeout(() => r('timeout'), 10000); })");
  };
  EXPECT_EQ(probe("a.test"), json("open"));
  auto other = probe("b.test");
  std::size_t upgrades_to_b = 0;
  for (const auto& r : server_->requests())
    if (r.host.starts_with("b.test") && r.target == "/ws") ++upgrades_to_b;
  EXPECT_EQ(other, json("error"));
  EXPECT_EQ(upgrades_to_b, 0u);
  EXPECT_EQ(run_->blocked_hosts(), std::vector<std::string>{"b.test"});
}

// A service worker of an allowed origin (127.0.0.1 counts as secure) is guarded as well.
TEST_F(BrowserPageTest, AServiceWorkersRequestsAreGuardedToo) {
  server_->route("/sw-page", "<p>sw</p>");
  server_->route("/sw.js",
                 ql_test::HttpResponse{200,
                                       "text/javascript",
                                       "self.addEventListener('install', e => e.waitUntil(fetch('" +
                                           url("b.test", "/from-sw") + "').catch(() => {})));",
                                       {}});
  auto p = open(url("127.0.0.1", "/sw-page"));
  EXPECT_EQ(navigate(p, url("127.0.0.1", "/sw-page")), "");
  auto state = eval(p,
                    "navigator.serviceWorker.register('/sw.js').then(r => new Promise(res => {"
                    " const w = r.installing || r.waiting || r.active;"
                    " if (!w || w.state === 'activated') return res('activated');"
                    " w.onstatechange = () => { if (w.state === 'activated' || w.state === "
                    "'redundant') res(w.state); };"
                    " setTimeout(() => res('timeout'), 15000); }))");
  EXPECT_EQ(state, json("activated"));
  EXPECT_EQ(server_->count("/sw.js"), 1u);
  EXPECT_TRUE(eventually([&] { return !run_->blocked_hosts().empty(); }));
  EXPECT_EQ(run_->blocked_hosts(), std::vector<std::string>{"b.test"});
  EXPECT_EQ(server_->count("/from-sw"), 0u);
}

// Windows a page opens and the shared workers it starts are attached as they start and pass
// the same guard: the refused request never reaches the server, its host is recorded.
TEST_F(BrowserPageTest, PopUpsAndSharedWorkersAreGuardedToo) {
  server_->route("/opener", "<a id='link' target='_blank' href='" + url("link.test", "/by-link") +
                                "'>link</a>");
  server_->route("/worker.js",
                 ql_test::HttpResponse{200, "text/javascript",
                                       "fetch('" + url("sw.test", "/from-worker") +
                                           "').catch(() => {});",
                                       {}});
  server_->route("/allowed-popup", "<title>popup</title><p>popup</p>");
  auto p = open(url("a.test", "/opener"));
  EXPECT_EQ(navigate(p, url("a.test", "/opener")), "");

  eval(p, "window.open('" + url("open.test", "/by-open") + "'), 1");
  // A real click on the link: a new window with no opener.
  eval(p, "document.getElementById('link').click(), 1");
  eval(p, "new SharedWorker('/worker.js'), 1");
  EXPECT_TRUE(eventually([&] { return run_->blocked_hosts().size() >= 3; }))
      << ::testing::PrintToString(run_->blocked_hosts());
  auto hosts = run_->blocked_hosts();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"link.test", "open.test", "sw.test"}));
  EXPECT_EQ(server_->count("/by-open"), 0u);
  EXPECT_EQ(server_->count("/by-link"), 0u);
  EXPECT_EQ(server_->count("/from-worker"), 0u);
  EXPECT_EQ(server_->count("/worker.js"), 1u);
  // A pop-up's refused document is not the page's own: the run goes on.
  EXPECT_FALSE(run_->end_reason());

  // A pop-up to an allowed host loads.
  eval(p, "window.open('" + url("a.test", "/allowed-popup") + "'), 1");
  EXPECT_TRUE(eventually([&] { return server_->count("/allowed-popup") == 1; }));
}

// A page behind the pop-up it opened (on a click, as a user would) still takes clicks and
// screenshots, again and again: a page in the background soon stops answering them for want
// of a frame.
TEST_F(BrowserPageTest, APageBehindItsPopUpStillTakesClicksAndScreenshots) {
  server_->route("/clicks",
                 "<button style='width:300px;height:200px' onclick='document.title = \"clicked\"'>b</button>"
                 "<button style='width:300px;height:200px' onclick='window.open(\"/popup\")'>open</button>");
  server_->route("/popup", "<title>popup</title><p>popup</p>");
  auto p = open(url("a.test", "/clicks"));
  EXPECT_EQ(navigate(p, url("a.test", "/clicks")), "");
  auto opened = block(click_at(p, 450, 100, 1));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(eventually([&] { return server_->count("/popup") == 1; }));
  // The pop-up comes to the front and this page goes to the background.
  ASSERT_TRUE(eventually([&] { return eval(p, "document.visibilityState") == OpResult<json>(json("hidden")); }));
  for (int i = 0; i < 3; ++i) {
    auto clicked = block(ql_core::with_timeout(click_at(p, 100, 100, 1), 20s));
    ASSERT_TRUE(clicked) << "no click " << i;
    EXPECT_TRUE(*clicked) << clicked->error().message;
    auto shot = block(ql_core::with_timeout(capture_page_screenshot(p, ImageFormat::png()), 20s));
    ASSERT_TRUE(shot) << "no screenshot " << i;
    EXPECT_TRUE(*shot) << shot->error().message;
  }
  EXPECT_EQ(eval(p, "document.title"), json("clicked"));
}

// Role queries go through the accessibility tree, which a page in the background answers
// only once it draws again: a page behind its pop-up (to a refused host, an allowed one or its
// own) still finds its elements by role and by name.
TEST_F(BrowserPageTest, APageBehindItsPopUpStillAnswersRoleQueries) {
  server_->route("/roles", "<button id='go'>Go</button>");
  server_->route("/popup", "<title>popup</title><p>popup</p>");
  for (const auto& to : {url("refused.test", "/popup"), url("b.test", "/popup"), std::string("/popup")}) {
    SCOPED_TRACE(to);
    auto p = open(url("a.test", "/roles"), {"b.test"});
    EXPECT_EQ(navigate(p, url("a.test", "/roles")), "");
    eval(p, "window.open('" + to + "'), 1");
    ASSERT_TRUE(eventually([&] { return eval(p, "document.visibilityState") == OpResult<json>(json("hidden")); }));
    for (auto selector : {Selector{Selector::Role{"button", "Go"}}, Selector{Selector::Role{"button", std::nullopt}},
                          Selector{Selector::Role{std::nullopt, "Go"}}}) {
      auto found = block(ql_core::with_timeout(query_element(p, selector), 20s));
      ASSERT_TRUE(found) << "no answer for " << ql_core::selector_text(selector);
      ASSERT_TRUE(*found) << found->error().message;
      ASSERT_TRUE(found->value());
      EXPECT_TRUE(found->value()->visible);
      auto id = block(call_function_on(p, found->value()->object_id, "function () { return this.id; }", {}));
      EXPECT_EQ(id, OpResult<json>(json("go")));
    }
  }
  EXPECT_FALSE(run_->end_reason());
}

// A peer connection sends nothing outside the context's gate: no STUN datagram at all, even
// to an allowed address.
TEST_F(BrowserPageTest, WebRtcSendsNoUdp) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  server_->route("/rtc", "<p>rtc</p>");
  auto p = open(url("a.test", "/rtc"));
  EXPECT_EQ(navigate(p, url("a.test", "/rtc")), "");
  auto gathered = eval(p, "new Promise(r => { const pc = new RTCPeerConnection({iceServers: "
                          "[{urls: 'stun:127.0.0.1:" + std::to_string(port) + "'}]});"
                          " pc.createDataChannel('x'); pc.onicegatheringstatechange = () => {"
                          " if (pc.iceGatheringState === 'complete') r('complete'); };"
                          " pc.createOffer().then(o => pc.setLocalDescription(o));"
                          " setTimeout(() => r('waited'), 3000); })");
  EXPECT_TRUE(gathered) << gathered.error().message;
  char buffer[1500];
  std::size_t datagrams = 0;
  for (int i = 0; i < 10; ++i)
    if (::recv(fd, buffer, sizeof buffer, 0) > 0) ++datagrams;
  ::close(fd);
  EXPECT_EQ(datagrams, 0u);
}

size_t context_count(const std::shared_ptr<BrowserProcess>& b) {
  auto r = run_blocking_test(
      send_cdp_command(b->connection(), std::nullopt, "Target.getBrowserContexts", json::object()));
  return r ? (*r)["browserContextIds"].size() : 999u;
}

// No context but the spare page's once everything opened has been closed.
bool only_the_spare_left(const std::shared_ptr<BrowserProcess>& b) {
  const auto& slot = b->spare_slot();
  std::size_t spare = 0;
  {
    std::lock_guard lock(slot->mu);
    if (slot->preparing) return false;
    spare = slot->spare ? 1 : 0;
  }
  return context_count(b) == spare;
}

TEST_F(BrowserPageTest, AnAbandonedOpeningLeavesNoContextBehind) {
  for (auto limit : {0ms, 5ms, 20ms, 60ms, 0ms, 5ms, 20ms, 60ms}) {
    auto r = block(
        ql_core::with_timeout(open_page(*browser_, Viewport{800, 600}, {"a.test"}, run_), limit));
    if (r && *r) opened_.push_back(**r);  // finished in time: closed with the test
  }
  TearDown();
  opened_.clear();
  // The abandoned openings go on in the background and close what they made when they end:
  // on a loaded machine that can take a while, so the limit is generous.
  EXPECT_TRUE(eventually([&] { return only_the_spare_left(*browser_); }, 120s))
      << context_count(*browser_) << " contexts left";
}

TEST_F(BrowserPageTest, PagesStartFromTheSparePage) {
  auto launched = block(launch_chromium(browser_test_options()));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> b = std::move(*launched);
  const auto& slot = b->spare_slot();
  ASSERT_TRUE(slot);
  auto spare = [&]() -> std::optional<SparePage> {
    std::lock_guard lock(slot->mu);
    return slot->spare;
  };
  ASSERT_TRUE(eventually([&] { return spare().has_value(); }, 60s));
  auto first = *spare();
  EXPECT_EQ(first.viewport, (Viewport{1280, 800}));

  // Same size: the page is the spare, and it is guarded like any other.
  server_->route("/spare", "<img src='" + url("b.test", "/spare.png") + "'>");
  auto p =
      block(open_page(b, Viewport{1280, 800}, effective_allow_hosts(url("a.test", "/"), {}), run_));
  ASSERT_TRUE(p) << p.error().message;
  opened_.push_back(*p);
  EXPECT_EQ(p->browser_context_id, first.context_id);
  EXPECT_EQ(p->target_id, first.target_id);
  EXPECT_EQ(navigate(*p, url("a.test", "/spare")), "");
  EXPECT_EQ(eval(*p, "innerWidth"), json(1280));
  EXPECT_TRUE(eventually([&] { return !run_->blocked_hosts().empty(); }));
  EXPECT_EQ(server_->count("/spare.png"), 0u);
  ASSERT_TRUE(eventually([&] { return spare() && spare()->target_id != first.target_id; }));

  // Another size: a fresh page; the spare goes and the next one has the new size.
  auto q = block(open_page(b, Viewport{800, 600}, {"a.test"}, run_));
  ASSERT_TRUE(q) << q.error().message;
  opened_.push_back(*q);
  EXPECT_EQ(eval(*q, "innerWidth"), json(800));
  ASSERT_TRUE(eventually([&] { return spare() && spare()->viewport == Viewport{800, 600}; }));

  // A spare whose target has gone: the page is opened afresh.
  auto broken = *spare();
  block(send_cdp_command(b->connection(), std::nullopt, "Target.closeTarget",
                         json{{"targetId", broken.target_id}}));
  auto r = block(open_page(b, Viewport{800, 600}, {"a.test"}, run_));
  ASSERT_TRUE(r) << r.error().message;
  opened_.push_back(*r);
  EXPECT_NE(r->target_id, broken.target_id);
  EXPECT_EQ(eval(*r, "1 + 1"), json(2));

  TearDown();
  opened_.clear();
  EXPECT_TRUE(eventually([&] { return only_the_spare_left(b); }, 120s))
      << context_count(b) << " contexts left";
  block(close_browser(std::move(b)));
}

// Crashes the browser's spare page, by the page's own hand or by killing its renderer, and
// waits until the browser has seen it die.
void crash_spare(const std::shared_ptr<BrowserProcess>& b, const SparePage& spare, bool kill_renderer) {
  const auto& c = b->connection();
  auto attached = run_blocking_test(send_cdp_command(c, std::nullopt, "Target.attachToTarget",
                                                     json{{"targetId", spare.target_id}, {"flatten", true}}));
  ASSERT_TRUE(attached);
  const std::string session = (*attached)["sessionId"].get<std::string>();
  auto queue = std::make_shared<EventQueue>(c.executor());
  subscribe_session(c, session, std::make_shared<EventSink>(queue));
  ASSERT_TRUE(run_blocking_test(send_cdp_command(c, session, "Inspector.enable", json::object())));
  if (kill_renderer) {
    // The spare is the one page of this browser: its renderer is the only one.
    ASSERT_EQ(BrowserPageTest::kill_renderers(c), 1);
  } else {
    // Never answered: the renderer goes before it can.
    asio::co_spawn(c.executor(),
                   [](CdpConnection conn, std::string s) -> asio::awaitable<void> {
                     co_await send_cdp_command(conn, s, "Page.crash", json::object());
                   }(c, session),
                   asio::detached);
  }
  bool crashed = false;
  while (!crashed) {
    auto event = run_blocking_test(ql_core::with_timeout(queue->pop(), 60s));
    ASSERT_TRUE(event && *event) << "no crash seen";
    crashed = (*event)->method == "Inspector.targetCrashed";
  }
  unsubscribe_session(c, session);
  run_blocking_test(send_cdp_command(c, std::nullopt, "Target.detachFromTarget", json{{"sessionId", session}}));
}

// A spare page that died while it waited is dropped and the page opened afresh at once; the
// next spare is a live one again.
TEST_F(BrowserPageTest, ACrashedSparePageIsReplaced) {
  auto launched = block(launch_chromium(browser_test_options()));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> b = std::move(*launched);
  const auto& slot = b->spare_slot();
  auto spare = [&]() -> std::optional<SparePage> {
    std::lock_guard lock(slot->mu);
    return slot->spare;
  };
  for (bool kill_renderer : {false, true}) {
    SCOPED_TRACE(kill_renderer ? "renderer killed" : "Page.crash");
    ASSERT_TRUE(eventually([&] { return spare().has_value(); }, 60s));
    const auto dead = *spare();
    crash_spare(b, dead, kill_renderer);
    // Generous, only so that a hanging opening fails the test instead of holding it up.
    auto r = block(ql_core::with_timeout(open_page(b, dead.viewport, {"a.test"}, run_), 60s));
    ASSERT_TRUE(r) << "the opening hangs";
    ASSERT_TRUE(*r) << (*r).error().message;
    opened_.push_back(**r);
    EXPECT_NE((*r)->target_id, dead.target_id);
    EXPECT_EQ(eval(**r, "1 + 1"), json(2));
    EXPECT_FALSE(run_->end_reason()) << run_->end_reason()->message;
    TearDown();
    opened_.clear();
    // The dead spare's context went with it.
    EXPECT_TRUE(eventually([&] { return only_the_spare_left(b); }, 120s)) << context_count(b) << " contexts left";
  }
  block(close_browser(std::move(b)));
}

// A spare page whose renderer dies while the opening sets it up (held busy, so the set-up
// waits on it) fails that opening at once: the page is opened afresh, the dead spare's context
// goes, and the run goes on.
TEST_F(BrowserPageTest, ASparePageDyingDuringItsSetUpIsReplaced) {
  auto launched = block(launch_chromium(browser_test_options()));
  ASSERT_TRUE(launched) << launched.error().message();
  std::shared_ptr<BrowserProcess> b = std::move(*launched);
  const auto& slot = b->spare_slot();
  std::optional<SparePage> spare;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(slot->mu);
    spare = slot->spare;
    return spare.has_value();
  }, 60s));
  const auto& c = b->connection();
  auto attached = block(send_cdp_command(c, std::nullopt, "Target.attachToTarget",
                                         json{{"targetId", spare->target_id}, {"flatten", true}}));
  ASSERT_TRUE(attached);
  // Never answered: the page's one thread loops until its renderer is killed.
  asio::co_spawn(c.executor(),
                 [](CdpConnection conn, std::string s, json loop) -> asio::awaitable<void> {
                   co_await send_cdp_command(conn, s, "Runtime.evaluate", std::move(loop));
                 }(c, (*attached)["sessionId"].get<std::string>(), json{{"expression", "for (;;) {}"}}),
                 asio::detached);
  auto opened = std::make_shared<std::promise<OpResult<Page>>>();
  auto result = opened->get_future();
  asio::co_spawn(runtime_->io(),
                 [](std::shared_ptr<BrowserProcess> browser, Viewport v, std::vector<std::string> allow,
                    std::shared_ptr<RunControl> run,
                    std::shared_ptr<std::promise<OpResult<Page>>> done) -> asio::awaitable<void> {
                   done->set_value(co_await open_page(browser, v, std::move(allow), run));
                 }(b, spare->viewport, std::vector<std::string>{"a.test"}, run_, opened),
                 asio::detached);
  // The opening waits on the busy page's set-up; then its renderer, the browser's only one, dies.
  ASSERT_EQ(result.wait_for(2s), std::future_status::timeout) << "the busy spare answered";
  ASSERT_EQ(kill_renderers(c), 1);
  // Generous, only so that a hanging opening fails the test instead of holding it up.
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the opening hangs";
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().message;
  opened_.push_back(*r);
  EXPECT_NE(r->target_id, spare->target_id);
  EXPECT_EQ(eval(*r, "1 + 1"), json(2));
  EXPECT_FALSE(run_->end_reason()) << run_->end_reason()->message;
  TearDown();
  opened_.clear();
  EXPECT_TRUE(eventually([&] { return only_the_spare_left(b); }, 120s)) << context_count(b) << " contexts left";
  block(close_browser(std::move(b)));
}

TEST_F(BrowserPageTest, AKilledBrowserFailsWaitingCommands) {
  auto b = block(launch_chromium(browser_test_options()));
  ASSERT_TRUE(b) << b.error().message();
  server_->route("/kill", "<p>kill</p>");
  auto p = open(url("a.test", "/kill"), {}, *b);
  EXPECT_EQ(navigate(p, url("a.test", "/kill")), "");
  std::promise<OpResult<json>> done;
  auto result = done.get_future();
  asio::co_spawn(
      runtime_->io(),
      [](Page page, std::promise<OpResult<json>>& d) -> asio::awaitable<void> {
        d.set_value(co_await evaluate(page, "new Promise(() => {})"));
      }(p, done),
      asio::detached);
  std::this_thread::sleep_for(200ms);  // let the command reach the browser
  ASSERT_EQ(::kill(-(*b)->pid(), SIGKILL), 0);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), op_error("browser: browser connection closed"));
  EXPECT_TRUE(p.connection.is_closed());
  // The routes go right after the waiting commands are failed: the page's events end.
  EXPECT_TRUE(eventually([&] { return p.connection.route_count() == 0; }));
  EXPECT_EQ(eval(p, "1"), op_error("browser: browser connection closed"));
  auto profile = (*b)->profile_dir();
  block(close_browser(std::move(*b)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(profile); }));
}

}  // namespace
