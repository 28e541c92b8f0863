#pragma once
// Processes of the desktop session: starting programs and packaged apps, the running
// processes with their image paths and sessions, and ending them. Also the command-line
// quoting that Windows programs undo, and its splitting.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_winapi/types.h"

namespace ql_winapi {

// A process held open (a process handle): whatever the system does with its id later, the
// handle names this one process. Dropping it ends nothing.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(std::uint32_t pid, std::shared_ptr<void> handle) : pid_(pid), handle_(std::move(handle)) {}
  std::uint32_t pid() const { return pid_; }
  const std::shared_ptr<void>& handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  std::uint32_t pid_ = 0;
  std::shared_ptr<void> handle_;
};

// Starts `program` with `args` (quoted into one command line by `quote_command_arg`) in
// `working_dir` when given, else the caller's current folder, its standard streams on the
// null device and no creation options. The error is the system's (a Win32 code).
std::expected<ProcessHandle, OsError> start_program(std::string_view program, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& working_dir);

// How activating a packaged app failed: the activation manager itself, or the activation.
struct ActivationFailure {
  bool manager_unavailable = false;
  WinError error;
};

// Activates a packaged app by its AppUserModelID with no arguments and no options; the
// process id of the app.
std::expected<std::uint32_t, ActivationFailure> activate_packaged_app(std::string_view app_user_model_id);

// One running process; `image_path` absent when it cannot be read.
struct ProcessFacts {
  std::uint32_t pid = 0;
  std::optional<std::string> image_path;
  std::uint32_t session = 0;
};

// Every process of the system (a snapshot); empty when the snapshot fails.
std::vector<ProcessFacts> running_processes();

// The full image path of a process (QueryFullProcessImageName); absent when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);

// Opens a process to end it later (PROCESS_TERMINATE); absent when it is gone or refused.
std::optional<ProcessHandle> open_process(std::uint32_t pid);

// Ends the process with `exit_code`; false when the system refused.
bool terminate_process(const ProcessHandle& process, std::uint32_t exit_code);

// One argument as it must stand in a command line: unchanged when non-empty and free of
// space, tab and double quote; otherwise between double quotes with backslashes doubled
// before a quote (which gets one more) and at the end.
std::string quote_command_arg(std::string_view arg);

// The command line of a program and its arguments, each quoted.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// A command line split as CommandLineToArgvW splits it: the first element (the program) runs
// to the next space or tab, or is everything between a leading double quote and the next;
// the others follow the rules of backslashes and quotes that `quote_command_arg` undoes
// (2n backslashes and a quote: n and a quote toggling the quoted mode; 2n+1: n and a literal
// quote; a quote right after a closing quote inside a quoted part is literal). An empty line
// fails, as the call does.
std::optional<std::vector<std::string>> command_line_to_argv(std::string_view line);

}  // namespace ql_winapi
