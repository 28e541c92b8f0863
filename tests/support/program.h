#pragma once
// Runs a built program as a user runs it: arguments, environment and working folder in, exit
// status and the two output streams out. The child gets only the environment the test names
// (and the sanitizers' own settings).
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ql_test {

struct ProgramOutcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  // The most memory the program held at once (resident, KiB; counted from its start, which
  // shares the starting test's memory until it executes the program).
  long peak_kib = 0;
};

struct ProgramStart {
  std::string exe;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;  // empty: the test's own
  // Threads (and processes) the program may have at once; 0 means no limit. A root test
  // process runs the program as the unprivileged user `nobody`, since root is not limited.
  rlim_t thread_limit = 0;
  // Standard error on a pseudo-terminal, as in a terminal window, instead of a pipe (the
  // terminal turns each line feed into a carriage return and a line feed).
  bool err_terminal = false;
  std::chrono::seconds limit{120};  // then the program is killed and the test fails
  // Called while the program runs, about every 100 ms, with its process id and its output so far.
  std::function<void(pid_t, const std::string& out, const std::string& err)> watch;
};

ProgramOutcome run_program(const ProgramStart& start);

}  // namespace ql_test
