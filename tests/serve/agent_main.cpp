// ql-serve-agent FOLDER SITE: the fake agent listener and a loopback site as a Linux program,
// for the Windows program's whole-program tests under Wine (which pass no standard streams to
// a Unix program). It serves the files of SITE over plain HTTP, and the listener over HTTPS
// with one browser journey ("win-open", every 2 s, opening the site's page) for the artifact
// "a1"; check-ins come back every second. In FOLDER it writes the test CA (ca.pem), then
// ready.json ({"listener", "site"}: the two ports) to say it is ready, and keeps seen.json up to
// date with what the listener saw:
//   {"enrollments": [instance ids], "checkins": [bodies], "config_fetches": n,
//    "results": [{"record", "evidence": {part: size}}]}
// Every file is written whole (a new file renamed over the old one), so a reader never sees
// half of one. Programs under test keep their temporary files in FOLDER/tmp.
// A file named "sweep" in FOLDER makes it kill every process whose command line or environment
// names FOLDER, then remove that file: a Linux browser that a Windows program under Wine
// started is in no Windows job, and outlives a program that was ended (holding the test's
// output open, and in the way of the next browser). A file named "quit" ends it, after a sweep
// and the removal of FOLDER; so does the fifth minute, so that a test that died leaves nothing running long.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_listener.h"
#include "http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& content) {
  const auto tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << content;
  fs::rename(tmp, path);
}

// The site's sign-in page, opened and checked as a person sees it.
constexpr const char* kScript =
    "app.step(\"open the sign-in page\");\n"
    "app.waitFor({ role: \"heading\", name: \"Sign in\" });\n"
    "app.assert(app.readText({ role: \"heading\", name: \"Sign in\" }) === \"Sign in\", \"the heading\");\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void kill_processes_naming(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (pid == ::getpid()) continue;
    if (slurp(entry.path() / "cmdline").find(folder) != std::string::npos ||
        slurp(entry.path() / "environ").find(folder) != std::string::npos)
      ::kill(pid, SIGKILL);
  }
}

nlohmann::json seen(const ql_test::FakeAgentListener& listener) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& run : listener.results()) {
    nlohmann::json evidence = nlohmann::json::object();
    for (const auto& [part, bytes] : run.evidence) evidence[part] = bytes.size();
    results.push_back({{"record", run.record}, {"evidence", evidence}});
  }
  return {{"enrollments", listener.enrolled_instances()},
          {"checkins", listener.checkins()},
          {"config_fetches", listener.config_fetches()},
          {"results", results}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ql-serve-agent FOLDER SITE\n", stderr);
    return 2;
  }
  const fs::path folder = argv[1];
  ql_test::HttpServer site;
  site.forget_requests();
  site.serve_folder(argv[2]);
  ql_test::FakeAgentListener listener;
  listener.set_next_checkin_s(1);
  nlohmann::json journey = ql_test::served_browser_journey("win-open", site.origin() + "/", kScript, "2s");
  listener.set_config("a1", {{"abi", 1},
                             {"revision", 1},
                             {"journeys", nlohmann::json::array({journey})},
                             {"secrets", nlohmann::json::object()}});
  fs::create_directories(folder / "tmp");
  write_file(folder / "ca.pem", ql_test::TestPki::shared().ca.cert);
  write_file(folder / "seen.json", seen(listener).dump());
  write_file(folder / "ready.json", nlohmann::json{{"listener", listener.port()}, {"site", site.port()}}.dump());
  std::string last;
  const auto end = std::chrono::steady_clock::now() + 5min;
  const std::string marker = fs::absolute(folder).string();
  while (std::chrono::steady_clock::now() < end && !fs::exists(folder / "quit")) {
    if (fs::exists(folder / "sweep")) {
      kill_processes_naming(marker);
      fs::remove(folder / "sweep");
    }
    auto now = seen(listener).dump();
    if (now != last) write_file(folder / "seen.json", now);
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  kill_processes_naming(marker);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
