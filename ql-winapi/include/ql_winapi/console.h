#pragma once
// The console behind standard input: its input mode, and putting a mode back on Ctrl-C.
#include <cstdint>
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

}  // namespace ql_winapi
