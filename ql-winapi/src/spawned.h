#pragma once
// A started child with the agent's ends of its three pipes taken out of it.
#include <utility>

#include "ql_winapi/sessions.h"

namespace ql_winapi {

inline SpawnedProcess with_pipes(ql_core::ChildProcess child) {
  SpawnedProcess out;
  out.stdin_pipe = child.take_stdin();
  out.stdout_pipe = child.take_stdout();
  out.stderr_pipe = child.take_stderr();
  out.process = std::move(child);
  return out;
}

}  // namespace ql_winapi
