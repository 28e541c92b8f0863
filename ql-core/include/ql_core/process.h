#pragma once
// Child processes started from an argument vector (never through a shell).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ql_core/error.h"
#include "ql_core/native_handle.h"

namespace ql_core {

// An owned file descriptor (a HANDLE on Windows); closed on destruction. `release()` hands it
// over, e.g. to a PipeStream (ql_core/pipe_stream.h).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeHandle fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  NativeHandle get() const { return fd_; }
  NativeHandle release() { return std::exchange(fd_, kNoHandle); }
  void reset(NativeHandle fd = kNoHandle);
  bool valid() const;
  explicit operator bool() const { return valid(); }

 private:
  NativeHandle fd_ = kNoHandle;
};

struct ProcessSpec {
  std::filesystem::path program;  // run as given: no PATH search (see find_in_path)
  std::vector<std::string> args;  // after the program name (argv[0] is the program)
  std::optional<std::vector<std::pair<std::string, std::string>>> env;  // absent = inherit
  bool pipe_stdin = false, pipe_stdout = false, pipe_stderr = false;  // else /dev/null
  bool new_process_group = true;
  std::optional<std::filesystem::path> cwd;
  // Descriptors of this process passed to the child under the same numbers (e.g. 3 and 4 for a
  // debugging pipe). Everything else above 2 is closed in the child. Windows has no numbered
  // descriptors to pass: a spec with any is refused there.
  std::vector<int> extra_fds_to_pass;
  // The child is killed (SIGKILL) when this process ends, however it ends: exit, a signal, even
  // SIGKILL. Such children are forked by one thread that lives as long as the process, since
  // the system ties the signal to the death of the forking thread, not of the process.
  bool die_with_parent = false;
  // Windows: the primary token of the account the child runs as (CreateProcessAsUserW; the
  // caller keeps it) and the window station and desktop it gets ("winsta0\\default"). Another
  // account is not available elsewhere: a spec with a token is refused there.
  NativeHandle user_token = kNoHandle;
  std::optional<std::string> desktop;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool has_process_group() const { return group_; }

  // The parent's ends of the pipes asked for (invalid when not piped or already taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Exit status (0..255), or minus the signal number when killed by a signal; nullopt while
  // running. The ended child is not reaped here: it stays a zombie until this object lets go
  // of it, which keeps its process id, and so its group's id, from being given to another
  // process meanwhile.
  std::optional<int> try_wait();
  int wait();  // blocks

  // SIGKILL / SIGTERM to the process group when it has one, else to the process. After the
  // child ended this still reaches members it left in its group; never anything once the
  // child is reaped (by this object's end, or by someone else). On Windows the group is a job
  // object: kill() ends every process in it, terminate() sends Ctrl-Break to the child's
  // console process group (its own; kill() where it has none).
  void kill();
  void terminate();

  // A descriptor that becomes readable when the child exits (a pidfd; on Windows the process
  // handle, signalled at exit); kNoHandle when the system offers none. Owned by this object.
  NativeHandle exit_fd() const { return exit_fd_.get(); }

 private:
  friend Result<ChildProcess> spawn(const ProcessSpec& spec);
  void signal(int sig);
  void reap();
  void reset_all();

  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = false;  // the id may now belong to another process
  std::optional<int> status_;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd exit_fd_;
  UniqueFd job_;  // Windows: the job object that holds the child and what it starts
};

// Starts the child. Failure to run the program (missing, not executable) is reported here; the
// error's message is the system's reason alone ("No such file or directory"). A working
// directory that cannot be entered gives "working directory {}" with the reason as its cause.
Result<ChildProcess> spawn(const ProcessSpec& spec);

// Waits without blocking a thread until the child has exited and returns its status (as
// try_wait). Cancellable; the child must outlive the wait.
boost::asio::awaitable<int> wait_exit(ChildProcess& child);

// Whether this process runs as the superuser (root), whom a browser's sandbox refuses. Never
// on Windows.
bool running_as_root();

// Looks `name` up in a PATH-style list (entries separated by ':'; an empty entry means the
// current directory). A name containing '/' is checked as is. On Windows entries are separated
// by ';', '\\' separates folders too, and a name without an extension is also tried with ".exe".
Result<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env);

// A variable of the current environment as UTF-8 (on Windows read as UTF-16, not through the
// code page as the C library's copy is; the name compared caselessly there); none when unset.
std::optional<std::string> environment_variable(std::string_view name);

// The current environment without the named variables and without those starting with any of
// the prefixes (names compared exactly; on Windows, where names are caseless, ignoring case).
std::vector<std::pair<std::string, std::string>> environment_without(
    const std::vector<std::string>& names, const std::vector<std::string>& prefixes);

// The variables that carry the agent's secrets (tokens, the pairing code, the desktop password,
// the journeys' secrets): what a program the agent starts must never inherit.
extern const std::vector<std::string> kSecretVariables;
extern const std::vector<std::string> kSecretVariablePrefixes;
// The current environment without them.
std::vector<std::pair<std::string, std::string>> environment_without_secrets();

}  // namespace ql_core
