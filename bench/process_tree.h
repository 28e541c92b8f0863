#pragma once
// What the whole-process benchmarks share: the memory of a process and all its descendants
// (a browser's zygote and renderers included), read from /proc, and a run of a program timed
// from spawn to exit with, when asked, the peak of that memory sampled while it runs.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ql_core/process.h"

namespace bench_tree {

// Parent of each process now running.
inline std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    out[pid] = std::atoi(text.c_str() + close + 4);
  }
  ::closedir(proc);
  return out;
}

// The process and all its descendants.
inline std::vector<pid_t> tree(pid_t root) {
  const auto parent = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : parent)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

// A "Name:  1234 kB" line of a /proc file in MiB; 0 when absent.
inline double proc_mib(pid_t pid, std::string_view file, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stod(line.substr(name.size() + 1)) / 1024.0;
  return 0;
}

// Proportional set size of the whole tree: shared pages counted once across it.
inline double tree_pss_mib(pid_t root) {
  double sum = 0;
  for (pid_t pid : tree(root)) sum += proc_mib(pid, "smaps_rollup", "Pss");
  return sum;
}

// Processes of the tree whose command line holds `word` (e.g. "--type=renderer").
inline int count_in_tree(pid_t root, std::string_view word) {
  int n = 0;
  for (pid_t pid : tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(word) != std::string::npos) ++n;
  }
  return n;
}

struct Outcome {
  double seconds = 0;   // spawn to exit
  double peak_mib = 0;  // peak PSS of the tree, when sampled
  int status = -1;
};

// Runs the program to its end. With `sample`, the tree's PSS is read every 10 ms (which costs
// time, so timed rounds do not sample).
inline Outcome run(const ql_core::ProcessSpec& spec, bool sample) {
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  auto child = ql_core::spawn(spec);
  if (!child) return out;
  if (!sample) {
    out.status = child->wait();
  } else {
    for (;;) {
      if (auto done = child->try_wait()) {
        out.status = *done;
        break;
      }
      out.peak_mib = std::max(out.peak_mib, tree_pss_mib(child->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

#ifdef QL_AGENT_EXE
// The agent program the benchmark runs: the one built beside it, or QL_BENCH_AGENT's, so that
// two builds can be measured in one sitting.
inline std::string agent_exe() {
  const char* other = std::getenv("QL_BENCH_AGENT");
  return other && *other ? other : QL_AGENT_EXE;
}
#endif

// The 1-minute load average of the machine (the benchmarks share it with other work).
inline double load1() {
  std::ifstream in("/proc/loadavg");
  double v = 0;
  in >> v;
  return v;
}

}  // namespace bench_tree
