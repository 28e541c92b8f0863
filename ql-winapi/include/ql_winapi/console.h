#pragma once
// The console behind standard input: its input mode, putting a mode back on Ctrl-C, and
// listening for Ctrl-C instead of ending the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ql_core/error.h"

namespace ql_winapi {

inline constexpr std::uint32_t kEnableProcessedInput = 0x1;
inline constexpr std::uint32_t kEnableLineInput = 0x2;
inline constexpr std::uint32_t kEnableEchoInput = 0x4;

// The input mode of standard input (GetConsoleMode); fails with 6 when it is no console (a
// pipe or a file).
ql_core::Result<std::uint32_t> console_input_mode();
// Sets the input mode of standard input (SetConsoleMode).
ql_core::Status set_console_input_mode(std::uint32_t mode);

// While set, Ctrl-C first puts this input mode back, then ends the process as it would have
// (SetConsoleCtrlHandler); nullopt removes it.
void restore_input_mode_on_ctrl_c(std::optional<std::uint32_t> mode);

// A console control handler for the Ctrl-C event and the stop of a console process (closed or
// ended from outside; SetConsoleCtrlHandler). While it lives, neither ends the process: each
// calls `on_ctrl_c` on a thread of the handler's own. One at a time per process; dropping it removes it and puts the previous reaction back.
class CtrlCHandler {
 public:
  virtual ~CtrlCHandler() = default;
};

// Installs the handler; fails with the system's error when the console refuses it.
ql_core::Result<std::unique_ptr<CtrlCHandler>> install_ctrl_c_handler(std::function<void()> on_ctrl_c);

}  // namespace ql_winapi
