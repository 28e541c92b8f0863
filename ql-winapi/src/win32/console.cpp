#include "ql_winapi/console.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "ql_winapi/os_error.h"

namespace ql_winapi {

namespace {

std::atomic<DWORD> g_restore_mode{0};
std::atomic<bool> g_restore_set{false};

// Puts the mode back and lets the next handler (the system's: ending the process) act.
BOOL WINAPI restore_on_ctrl_c(DWORD event) {
  if (event == CTRL_C_EVENT && g_restore_set.load())
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_restore_mode.load());
  return FALSE;
}

// The system calls a console handler on a thread it makes for the event; the callback is taken
// under a lock so that a handler being dropped is never called afterwards.
std::mutex g_callback_mutex;
std::function<void()> g_callback;

BOOL WINAPI call_on_ctrl_c(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(g_callback_mutex);
  if (!g_callback) return FALSE;
  g_callback();
  return TRUE;
}

class ConsoleCtrlCHandler final : public CtrlCHandler {
 public:
  ~ConsoleCtrlCHandler() override {
    ::SetConsoleCtrlHandler(call_on_ctrl_c, FALSE);
    std::lock_guard lock(g_callback_mutex);
    g_callback = nullptr;
  }
};

}  // namespace

ql_core::Result<std::uint32_t> console_input_mode() {
  DWORD mode = 0;
  if (!::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode)) return fail_os(::GetLastError());
  return static_cast<std::uint32_t>(mode);
}

ql_core::Status set_console_input_mode(std::uint32_t mode) {
  if (!::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), mode)) return fail_os(::GetLastError());
  return {};
}

void restore_input_mode_on_ctrl_c(std::optional<std::uint32_t> mode) {
  if (!mode) {
    if (g_restore_set.exchange(false)) ::SetConsoleCtrlHandler(restore_on_ctrl_c, FALSE);
    return;
  }
  g_restore_mode.store(*mode);
  if (!g_restore_set.exchange(true)) ::SetConsoleCtrlHandler(restore_on_ctrl_c, TRUE);
}

ql_core::Result<std::unique_ptr<CtrlCHandler>> install_ctrl_c_handler(std::function<void()> on_ctrl_c) {
  {
    std::lock_guard lock(g_callback_mutex);
    if (g_callback) return ql_core::fail("A Ctrl-C handler is already installed");
    g_callback = std::move(on_ctrl_c);
  }
  if (!::SetConsoleCtrlHandler(call_on_ctrl_c, TRUE)) {
    const DWORD code = ::GetLastError();
    std::lock_guard lock(g_callback_mutex);
    g_callback = nullptr;
    return fail_os(code);
  }
  return std::unique_ptr<CtrlCHandler>(std::make_unique<ConsoleCtrlCHandler>());
}

}  // namespace ql_winapi
