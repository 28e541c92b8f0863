/*
 * Reads the process table from /proc and picks the processes whose command line holds a given
 * text. Both searches start from a fresh listing; one compares each process's parent, the other
 * climbs parent links towards the root. The listing is read entry by entry, so it is not a picture
 * of a single instant.
 */
#include "processes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace ql_test {

namespace {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  bool live = false;  // neither a zombie nor gone
  std::string args;   // the command line, its arguments separated by NULs
};

std::vector<Process> processes() {
  std::vector<Process> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or ")", so the last ")" ends it: "42 (a) b) S
    // 7" leaves "S 7", state S and parent 7. A process already gone gives an empty line and is
    // skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    Process p;
    rest >> state >> p.parent;
    p.pid = static_cast<pid_t>(std::stoi(name));
    p.live = state != 'Z';
    // A process that ends as it is read fails the read (ESRCH), which the iterator throws.
    std::ifstream cmd(entry.path() / "cmdline");
    std::ostringstream args;
    args << cmd.rdbuf();
    p.args = std::move(args).str();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<pid_t> children_running(pid_t parent, std::string_view part) {
  std::vector<pid_t> out;
  for (const auto& p : processes())
    if (p.parent == parent && p.live && p.args.find(part) != std::string::npos) out.push_back(p.pid);
  return out;
}

std::vector<pid_t> descendants_running(pid_t root, std::string_view part) {
  const auto all = processes();
  std::map<pid_t, pid_t> parent_of;
  for (const auto& p : all) parent_of[p.pid] = p.parent;
  auto below_root = [&](pid_t pid) {
    // Entries read at different moments could form a loop of parent links, which the cap of 64
    // steps ends.
    for (int depth = 0; depth < 64; ++depth) {
      auto it = parent_of.find(pid);
      // Parents 0 and 1 stop the climb before the comparison, so an orphan handed to process 1 is
      // not found.
      if (it == parent_of.end() || it->second <= 1) return false;
      if (it->second == root) return true;
      pid = it->second;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& p : all)
    if (p.live && p.args.find(part) != std::string::npos && below_root(p.pid)) out.push_back(p.pid);
  return out;
}

}  // namespace ql_test
