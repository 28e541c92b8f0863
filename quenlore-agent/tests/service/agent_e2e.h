#pragma once
// What the whole-program tests of the runner share: the built program started as a real
// process with its output collected, loopback pages for its journeys, served configurations
// and a look at the browser processes it leaves.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_listener.h"
#include "http_server.h"
#include "ql_core/process.h"

namespace quenlore_agent::e2e {

using namespace std::chrono_literals;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Browser processes (their command line names the browser) whose command line or
// environment mentions `marker`, a folder only one test uses; ended ones (zombies) do not count.
inline std::vector<pid_t> browsers_under(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const auto base = std::filesystem::path("/proc") / e->d_name;
    const auto cmdline = slurp(base / "cmdline");
    if (cmdline.find("chrom") == std::string::npos) continue;
    if (cmdline.find(marker) == std::string::npos && slurp(base / "environ").find(marker) == std::string::npos)
      continue;
    const auto stat = slurp(base / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Browser profile folders (and the browser's own temporary folders) left in `dir`.
inline std::vector<std::string> browser_leftovers_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with("quenlore-chromium-") || name.starts_with("org.chromium.")) out.push_back(name);
  }
  return out;
}

// The built program, running until the test ends it; its two output streams collected.
class AgentProcess {
 public:
  AgentProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    ql_core::ProcessSpec spec;
    spec.program = QL_AGENT_EXE;
    spec.args = std::move(args);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
      if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
    spec.env = std::move(env);
    spec.pipe_stdout = spec.pipe_stderr = true;
    auto child = ql_core::spawn(spec);
    if (!child) throw std::runtime_error("starting the agent: " + child.error().message());
    child_ = std::move(*child);
    reader_ = std::thread([this, out = child_.take_stdout(), err = child_.take_stderr()]() mutable {
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
      int open = 2;
      while (open > 0) {
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (auto& fd : fds) {
          if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
          char buf[8192];
          const auto n = ::read(fd.fd, buf, sizeof buf);
          if (n <= 0) {
            fd.fd = -1;
            --open;
            continue;
          }
          std::lock_guard lock(mu_);
          output_.append(buf, static_cast<std::size_t>(n));
        }
      }
    });
  }
  ~AgentProcess() {
    if (!status_) child_.kill();
    (void)wait();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Sends `sig` to the program alone (not to what it started).
  void signal(int sig) { ::kill(child_.pid(), sig); }
  // The exit status, or 128 + the signal that ended it; nothing while it runs.
  std::optional<int> ended() {
    if (!status_) {
      auto s = child_.try_wait();
      if (s) status_ = *s < 0 ? 128 - *s : *s;
    }
    return status_;
  }
  int wait() {
    if (!status_) {
      const int s = child_.wait();
      status_ = s < 0 ? 128 - s : s;
    }
    if (reader_.joinable()) reader_.join();
    return *status_;
  }

 private:
  ql_core::ChildProcess child_;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
  std::optional<int> status_;
};

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return ql_test::FakeAgentListener::wait_for(done, limit);
}

// A served configuration.
inline nlohmann::json served_config(std::int64_t revision, std::vector<nlohmann::json> journeys) {
  return {{"abi", 1}, {"revision", revision}, {"journeys", journeys}, {"secrets", nlohmann::json::object()}};
}

// Milliseconds since 1970 of a record's `started_at`.
inline std::int64_t started_ms(const nlohmann::json& record) {
  const auto text = record.value("started_at", "");
  std::tm tm{};
  int fraction_at = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &fraction_at) != 6)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::int64_t ms = static_cast<std::int64_t>(::timegm(&tm)) * 1000;
  if (text[static_cast<std::size_t>(fraction_at)] == '.') {
    std::string digits = text.substr(static_cast<std::size_t>(fraction_at) + 1, 3);
    while (digits.size() < 3) digits += '0';
    ms += std::atoi(digits.c_str());
  }
  return ms;
}

// The records of one journey, in arrival order.
inline std::vector<ql_test::FakeAgentListener::PostedRun> runs_of(const ql_test::FakeAgentListener& listener,
                                                                  const std::string& journey) {
  std::vector<ql_test::FakeAgentListener::PostedRun> out;
  for (auto& r : listener.results())
    if (r.record["journey"] == journey) out.push_back(std::move(r));
  return out;
}

}  // namespace quenlore_agent::e2e
