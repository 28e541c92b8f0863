// On this computer the console is the terminal of standard input: echo, canonical input and
// signal keys stand for the echo, line and processed-input modes.
#include "ql_winapi/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ql_winapi/os_error.h"
#include "sim/root.h"

namespace ql_winapi {

namespace {

// Written before the handler is installed and only read inside it.
struct termios g_restore {};
std::atomic<bool> g_restore_set{false};
struct sigaction g_previous {};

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

void apply_mode(struct termios& t, std::uint32_t mode) {
  auto flag = [&](std::uint32_t bit, tcflag_t lflag) {
    if (mode & bit) t.c_lflag |= lflag;
    else t.c_lflag &= ~lflag;
  };
  flag(kEnableProcessedInput, ISIG);
  flag(kEnableLineInput, ICANON);
  flag(kEnableEchoInput, ECHO);
}

// The Ctrl-C handler: SIGINT, and SIGTERM as the stop a console process gets when it is closed
// or ended, writes one byte to a pipe (all a signal handler may safely do), and the handler's
// thread turns each byte into a call.
std::mutex g_ctrl_mutex;
bool g_ctrl_installed = false;  // under g_ctrl_mutex
std::atomic<int> g_ctrl_fd{-1};
struct sigaction g_ctrl_previous {};
struct sigaction g_term_previous {};

void on_ctrl_c_signal(int) {
  const int saved = errno;
  if (const int fd = g_ctrl_fd.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// The simulated console refuses the handler when desktop.json in the simulation's folder says
// {"console": {"ctrl_handler_error": code}}.
std::optional<std::uint32_t> refused_ctrl_handler() {
  std::ifstream in(sim::root() / "desktop.json");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto description = nlohmann::json::parse(text.str(), nullptr, false);
  if (!description.is_object()) return std::nullopt;
  auto console = description.find("console");
  if (console == description.end() || !console->is_object()) return std::nullopt;
  auto code = console->find("ctrl_handler_error");
  if (code == console->end() || !code->is_number_unsigned()) return std::nullopt;
  return code->get<std::uint32_t>();
}

class SignalCtrlCHandler final : public CtrlCHandler {
 public:
  SignalCtrlCHandler(int read_fd, int write_fd, std::function<void()> on_ctrl_c)
      : read_fd_(read_fd), write_fd_(write_fd) {
    thread_ = std::thread([fd = read_fd_, call = std::move(on_ctrl_c)] {
      char byte = 0;
      for (;;) {
        const auto n = ::read(fd, &byte, 1);
        if (n == 1) {
          call();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // the write end closed: removed
      }
    });
  }
  ~SignalCtrlCHandler() override {
    std::lock_guard lock(g_ctrl_mutex);
    ::sigaction(SIGINT, &g_ctrl_previous, nullptr);
    ::sigaction(SIGTERM, &g_term_previous, nullptr);
    g_ctrl_fd.store(-1);
    ::close(write_fd_);
    thread_.join();
    ::close(read_fd_);
    g_ctrl_installed = false;
  }

 private:
  int read_fd_;
  int write_fd_;
  std::thread thread_;
};

}  // namespace

ql_core::Result<std::unique_ptr<CtrlCHandler>> install_ctrl_c_handler(std::function<void()> on_ctrl_c) {
  if (auto code = refused_ctrl_handler()) return fail_os(*code);
  std::lock_guard lock(g_ctrl_mutex);
  if (g_ctrl_installed) return fail_os(win32::kInvalidParameter);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os(win32::kInvalidHandle);
  // A burst of presses the thread has not read yet must not block the signal handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto handler = std::make_unique<SignalCtrlCHandler>(fds[0], fds[1], std::move(on_ctrl_c));
  g_ctrl_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_ctrl_c_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_ctrl_previous);
  ::sigaction(SIGTERM, &action, &g_term_previous);
  g_ctrl_installed = true;
  return std::unique_ptr<CtrlCHandler>(std::move(handler));
}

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
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return;
  apply_mode(t, *mode);
  const bool was_set = g_restore_set.exchange(false);
  g_restore = t;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, was_set ? nullptr : &g_previous);
  g_restore_set.store(true);
}

}  // namespace ql_winapi
