// On this computer the console is the terminal of standard input: echo, canonical input and
// signal keys stand for the echo, line and processed-input modes.
#include "ql_winapi/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "ql_winapi/os_error.h"

namespace ql_winapi {

namespace {

// Written before the handler is installed and only read inside it.
struct termios g_restore {};
// Lowered before g_restore is written and raised after the handler is in place, so a handler that
// finds it false leaves the terminal alone.
std::atomic<bool> g_restore_set{false};
struct sigaction g_previous {};

// Puts back the terminal and the earlier action, then raises the signal again. SIGINT is blocked
// while its handler runs, so the earlier action takes effect once this one returns.
void on_interrupt(int sig) {
  if (g_restore_set.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_restore);
  ::sigaction(sig, &g_previous, nullptr);
  ::raise(sig);
}

std::uint32_t mode_of(const struct termios& t) {
  std::uint32_t mode = 0;
  if (t.c_lflag & ISIG) mode |= kEnableProcessedInput;
  if (t.c_lflag & ICANON) mode |= kEnableLineInput;
  if (t.c_lflag & ECHO) mode |= kEnableEchoInput;
  return mode;
}

// Changes just these three flags; other bits of mode are ignored and the terminal's other settings
// stay as they were read.
void apply_mode(struct termios& t, std::uint32_t mode) {
  auto flag = [&](std::uint32_t bit, tcflag_t lflag) {
    if (mode & bit) t.c_lflag |= lflag;
    else t.c_lflag &= ~lflag;
  };
  flag(kEnableProcessedInput, ISIG);
  flag(kEnableLineInput, ICANON);
  flag(kEnableEchoInput, ECHO);
}

}  // namespace

ql_core::Result<std::uint32_t> console_input_mode() {
  struct termios t {};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return fail_os(win32::kInvalidHandle);
  return mode_of(t);
}

ql_core::Status set_console_input_mode(std::uint32_t mode) {
  struct termios t {};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return fail_os(win32::kInvalidHandle);
  apply_mode(t, mode);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return fail_os(win32::kInvalidHandle);
  return {};
}

void restore_input_mode_on_ctrl_c(std::optional<std::uint32_t> mode) {
  if (!mode) {
    if (g_restore_set.exchange(false)) ::sigaction(SIGINT, &g_previous, nullptr);
    return;
  }
  struct termios t {};
  // When standard input is no terminal, an earlier arrangement stays in force.
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return;
  apply_mode(t, *mode);
  // If the handler is already installed, the old action must not be saved again: it would be
  // on_interrupt itself, and the real previous action would be lost.
  const bool was_set = g_restore_set.exchange(false);
  g_restore = t;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, was_set ? nullptr : &g_previous);
  g_restore_set.store(true);
}

}  // namespace ql_winapi
