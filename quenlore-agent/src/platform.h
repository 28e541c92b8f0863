#pragma once
// What the program does differently by platform at start and on a stop request.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "ql_core/interrupt.h"

namespace quenlore_agent {

// The default configuration file as the help of `run` names it.
extern const char* const kDefaultConfigShown;

// Once, before anything is written: a closed pipe is an error on the write, not the end of
// the process (Linux); the console shows and reads UTF-8 (Windows).
void prepare_process();

// The command line after the program's name, as UTF-8. On Windows argv is in the code page,
// which cannot hold every name: the wide command line is read instead.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Whether standard error is a terminal (Linux) or a console (Windows): log colours go there
// only. On Windows the colour sink writes with console calls, which a file or pipe refuses.
bool stderr_is_console();

// Removes the variable from this process's environment (and from what its children inherit).
void unset_environment_variable(const char* name);

// Stops the system asks for besides the user's Ctrl-C: SIGTERM on Linux (status 143); none on
// Windows, where Ctrl-Break and closing the console come as the user's request. Calls
// `on_stop` with the process's exit status on `executor`; the watch lasts as long as the
// returned object.
std::shared_ptr<void> watch_termination(boost::asio::any_io_executor executor, std::function<void(int)> on_stop);

// Every request to stop a command: the user's (Ctrl-C; on Windows also Ctrl-Break and closing
// the console), status 130, and the system's (watch_termination).
class StopWatch {
 public:
  StopWatch(const boost::asio::any_io_executor& executor, const std::function<void(int)>& on_stop)
      : interrupt_(executor, [on_stop] { on_stop(kInterruptStatus); }),
        termination_(watch_termination(executor, on_stop)) {}

  static constexpr int kInterruptStatus = 130;  // as a shell reports a SIGINT

 private:
  ql_core::InterruptWatch interrupt_;
  std::shared_ptr<void> termination_;
};

}  // namespace quenlore_agent
