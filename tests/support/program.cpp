/*
 * Runs a child with its input from /dev/null and gathers its two output streams until both end,
 * then reaps it for its status and peak memory. The child starts through posix_spawn, or through
 * fork when a thread limit has to be set inside it. Either way the parent then drops its write
 * ends and one poll loop feeds both strings, calls the watcher and keeps the deadline.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

namespace ql_test {

ProgramOutcome run_program(const ProgramStart& start) {
  std::vector<std::string> argv_s{start.exe};
  argv_s.insert(argv_s.end(), start.args.begin(), start.args.end());
  // These pointers lead into the strings of argv_s, which must not change or grow from here until
  // the program has started. The environment below is built the same way.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : start.env) env_s.push_back(k + "=" + v);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // The close-on-exec flag keeps the pipe's own descriptors out of the program; the copies that
  // dup2 makes at 1 and 2 do not carry it.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  if (start.err_terminal) {
    // The terminal's controlling side is read as the pipe's would be.
    err_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = err_pipe[0] >= 0 && grantpt(err_pipe[0]) == 0 && unlockpt(err_pipe[0]) == 0 ? ptsname(err_pipe[0]) : nullptr;
    err_pipe[1] = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (err_pipe[1] < 0) ADD_FAILURE() << "pseudo-terminal";
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
  }
  pid_t pid = -1;
  int rc = 0;
  if (start.thread_limit == 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (!start.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, start.cwd.c_str());
    rc = posix_spawn(&pid, start.exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  } else {
    pid = fork();
    if (pid == 0) {
      // Only system calls between fork and exec.
      const int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(126);
      if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0) _exit(126);
      const rlimit limit{start.thread_limit, start.thread_limit};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
      // The order matters: once the user is no longer root, the groups cannot be changed. The
      // folder was entered earlier, still with root's rights. The raw calls change this one
      // thread, where the C library's wrappers would try to involve the others.
      if (getuid() == 0) {
        const gid_t nogroup = 65534;
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, nogroup, nogroup, nogroup) != 0 ||
            syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
          _exit(126);
      }
      execve(start.exe.c_str(), argv.data(), envp.data());
      // On this path a failed exec shows as status 127 and failed preparation as 126, while a
      // posix_spawn error fails the test and leaves status -1.
      _exit(127);
    }
    if (pid < 0) rc = errno;
  }
  // While the parent holds a write end, reading never meets the end of the stream and the loop
  // below would run to its deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramOutcome o;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return o;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + start.limit;
  while (open_fds > 0) {
    // Checked each round, and poll waits at most 100 ms. The loop follows the streams, not the
    // process: a grandchild that keeps one open holds it here too. The child is not reaped until
    // after the loop, so its id cannot pass to another process before the kill.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    if (start.watch) start.watch(pid, o.out, o.err);
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Zero is a pipe's end; a pseudo-terminal whose other side has closed fails with EIO
        // instead, so both count as the end. The descriptor then becomes -1, which poll ignores.
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int ws = 0;
  rusage usage{};
  wait4(pid, &ws, 0, &usage);
  o.peak_kib = usage.ru_maxrss;
  // A program killed by SIGKILL (9) gives 137.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return o;
}

}  // namespace ql_test
