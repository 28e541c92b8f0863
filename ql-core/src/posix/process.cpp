/*
 * Starts child processes on Linux, follows them to their end, and finds programs on a search path.
 * spawn prepares everything, forks, and learns through a status pipe whether exec worked; the
 * ChildProcess it returns owns the near ends of the pipes and the child's id. try_wait and wait
 * note how the child ended but leave it a zombie, so its id stays reserved until reap collects it
 * when the object is reset or destroyed. wait_exit does the same waiting as a coroutine. Children
 * that must die with this process are forked from one lasting thread.
 */
#include "ql_core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "process_platform.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace ql_core {

namespace asio = boost::asio;

UniqueFd::~UniqueFd() { reset(); }

bool UniqueFd::valid() const { return fd_ >= 0; }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string os_reason(int err) { return std::strerror(err); }

// A close-on-exec descriptor numbered 3 or above, so it can never be mistaken for one of the
// standard streams when they are set up in the child.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, which callers turn into the error text when the move failed.
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// The first descriptor is the read end, the second the write end.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error(os_reason(errno)).context("pipe"));
  UniqueFd r(above_std(fds[0])), w(above_std(fds[1]));
  if (!r || !w) return fail(Error(os_reason(errno)).context("pipe"));
  return std::pair{std::move(r), std::move(w)};
}

// An exit code stays as it is and a signal turns negative: exit 3 gives 3, death by SIGKILL gives
// -9, and anything else gives 255.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return 255;
}

int decode_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return 255;
}

// What the child reports through the status pipe before it exits.
struct ChildFailure {
  int stage;  // 1 = working directory, 2 = exec, 3 = set-up
  int err;
};

// The initialiser reads errno before write can change it. _exit skips exit handlers and leaves
// alone the stdio buffers copied from the parent.
[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] auto n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() { reset_all(); }

void ChildProcess::reset_all() {
  if (pid_ > 0) {
    // Also ends members of the group that an ended child left behind: they would be orphans.
    // Its zombie still holds the group's id, so the signal cannot reach anyone else.
    kill();
    // reap waits without a time limit, so the kill has to come first.
    reap();
  }
  pid_ = -1;
  group_ = false;
  reaped_ = false;
  status_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  exit_fd_.reset();
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0,
  // which is why info starts zeroed and the id is compared.
  if (r == 0 && info.si_pid == pid_) {
    status_ = decode_status(info);
  } else if (r < 0 && errno == ECHILD) {
    status_ = 255;  // reaped elsewhere: the status is lost, and so is the id
    reaped_ = true;
  }
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return 255;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid == pid_) {
    status_ = decode_status(info);
  } else {
    status_ = 255;
    // ECHILD means the id is no longer ours, so later calls to signal and reap must do nothing.
    reaped_ = r < 0 && errno == ECHILD;
  }
  return *status_;
}

void ChildProcess::reap() {
  if (pid_ <= 0 || reaped_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // A status already noted by try_wait or wait is kept.
  if (!status_) status_ = r == pid_ ? decode_status(st) : 255;
  reaped_ = true;
}

void ChildProcess::signal(int sig) {
  // Until it is reaped the child's id, which is also its group's, cannot be reused.
  if (pid_ <= 0 || reaped_) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

void ChildProcess::kill() { signal(SIGKILL); }
void ChildProcess::terminate() { signal(SIGTERM); }

namespace {

// Runs jobs on one thread that is never ended or joined: it dies with the process, and the
// children it forks with a parent-death signal die with it.
class ForkThread {
 public:
  static ForkThread& instance() {
    static auto* one = new ForkThread;  // never destroyed: the thread outlives static teardown
    return *one;
  }
  // Blocks the caller until the job has run, then passes on its result or exception. Called on the
  // fork thread itself it would wait for ever, so spawn asks current() first.
  template <class F>
  auto run(F job) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      // A packaged_task can only be moved, while std::function needs a copyable callable, so the
      // queue gets a lambda that refers to the task on the caller's stack.
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }
  bool current() const { return std::this_thread::get_id() == id_; }

 private:
  ForkThread() {
    std::thread thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          ready_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
    id_ = thread.get_id();
    thread.detach();
  }
  std::thread::id id_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

// Returns only after the child has reached exec or reported a failure, so a program that cannot be
// executed is an error here and not a child that exits with 127.
Result<ChildProcess> spawn(const ProcessSpec& spec) {
  // The parent-death signal follows the thread that forked, not the whole process: a child forked
  // on a short-lived thread would be killed when that thread ended. The nested call finds itself
  // on the fork thread and goes on.
  if (spec.die_with_parent && !ForkThread::instance().current())
    return ForkThread::instance().run([&spec] { return spawn(spec); });
  if (spec.user_token != kNoHandle) return fail("starting a program as another account is not available here");
  for (int fd : spec.extra_fds_to_pass) {
    if (fd <= 2) return failf("cannot pass descriptor {} to a child", fd);
    if (::fcntl(fd, F_GETFD) < 0) return fail(Error(os_reason(errno)).context(fmt::format("descriptor {}", fd)));
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::string program = spec.program.string();
  std::vector<std::string> arg_store;
  arg_store.reserve(spec.args.size() + 1);
  arg_store.push_back(program);
  for (const auto& a : spec.args) arg_store.push_back(a);
  // Pointers are taken only once arg_store is complete, as growing it could move the strings they
  // point into. The args {"-l"} give program, "-l", null.
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  // A given env replaces the whole environment; nothing from environ is merged in.
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  UniqueFd null_fd(above_std(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) return fail(Error(os_reason(errno)).context("/dev/null"));

  std::pair<UniqueFd, UniqueFd> in, out, err;
  if (spec.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  if (spec.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (spec.pipe_stderr) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err = std::move(*p);
  }
  auto status_pipe = make_pipe();
  if (!status_pipe) return fail(status_pipe.error());

  const int child_in = spec.pipe_stdin ? in.first.get() : null_fd.get();
  const int child_out = spec.pipe_stdout ? out.second.get() : null_fd.get();
  const int child_err = spec.pipe_stderr ? err.second.get() : null_fd.get();
  const int report = status_pipe->second.get();

  struct rlimit lim {};
  int max_fd = 65536;
  // This bound serves only the fallback loop below; the cap of 1 << 20 keeps a huge limit from
  // making that loop very long.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error(os_reason(errno)).context("fork"));
  if (pid == 0) {
    // Child.
    if (spec.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, 3);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
    }
    if (spec.new_process_group && ::setpgid(0, 0) != 0) child_fail(report, 3);
    // Start with default signal handling and nothing blocked, whatever the parent had.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers are reset by exec anyway, but ignored signals would stay ignored in the new
    // program. The calls for SIGKILL and SIGSTOP fail, which does not matter.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // dup2 leaves close-on-exec off on the copies. The sources are numbered 3 or above, so none is
    // overwritten before it is copied.
    if (::dup2(child_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0)
      child_fail(report, 3);
    // Done before exec, so a relative program path is resolved from the new folder.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report, 1);

    // Nothing else of ours goes through exec except the descriptors asked for.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Must follow the sweep above, which has just marked these as well. The status pipe stays
    // marked, so a successful exec closes it.
    for (int fd : spec.extra_fds_to_pass)
      if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report, 3);

    ::execve(program.c_str(), argv.data(), env);
    child_fail(report, 2);
  }

  // Parent.
  status_pipe->second.reset();
  ChildProcess child;
  child.pid_ = pid;
  child.group_ = spec.new_process_group;
  if (spec.new_process_group) ::setpgid(pid, pid);  // both sides set it: no race with kill()

  ChildFailure failure{};
  ssize_t n;
  // The parent's own write end is closed by now, so read returns 0 once exec closes the child's
  // copy; a failed step sends a ChildFailure instead.
  do {
    n = ::read(status_pipe->first.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    child.reap();
    // The id is spent after reap; clearing it leaves the destructor nothing to signal.
    child.pid_ = -1;
    Error e(os_reason(failure.err));
    if (failure.stage == 1) return fail(std::move(e).context(fmt::format("working directory {}", cwd)));
    if (failure.stage == 3) return fail(std::move(e).context("starting the child"));
    return fail(std::move(e));
  }

  child.stdin_ = std::move(in.second);
  child.stdout_ = std::move(out.first);
  child.stderr_ = std::move(err.first);
  // The child has not been reaped, so pid still names it. If the call fails, exit_fd_ stays
  // invalid and wait_exit polls instead.
  child.exit_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (child.exit_fd_) ::fcntl(child.exit_fd_.get(), F_SETFD, FD_CLOEXEC);
  return child;
}

asio::awaitable<int> wait_exit(ChildProcess& child) {
  if (auto st = child.try_wait()) co_return *st;
  auto ex = co_await asio::this_coro::executor;
  if (child.exit_fd() >= 0) {
    // stream_descriptor closes what it holds, so it gets a duplicate and the child keeps its own.
    // A pidfd turns readable when the process ends.
    const int dup = ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 3);
    if (dup >= 0) {
      asio::posix::stream_descriptor fd(ex, dup);
      co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      if (auto st = child.try_wait()) co_return *st;
      // Readable yet not reapable: should not happen; fall back to looking again.
    }
  }
  // No pidfd: look again every 50 ms.
  asio::steady_timer timer(ex);
  while (true) {
    if (auto st = child.try_wait()) co_return *st;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A name with a slash is checked as given, without a search. Otherwise the folders are tried in
// order and the first regular file we may execute wins.
Result<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env) {
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return fail("empty program name");
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (usable(p)) return std::filesystem::path(p);
    return failf("{} is not an executable file", p);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path_env.find(':', start);
    std::string dir(path_env.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // An empty entry means the current folder: "/usr/bin::/bin" is tried as /usr/bin, then ".",
    // then /bin.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (usable(candidate)) return std::filesystem::path(candidate);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return failf("{} not found in PATH", name);
}

bool running_as_root() { return ::geteuid() == 0; }

namespace detail {

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool same_variable(std::string_view a, std::string_view b) { return a == b; }

bool variable_starts_with(std::string_view name, std::string_view prefix) { return name.starts_with(prefix); }

// Runs no exit handlers and no static destructors.
void end_process_now(int status) { std::_Exit(status); }

}  // namespace detail

}  // namespace ql_core
