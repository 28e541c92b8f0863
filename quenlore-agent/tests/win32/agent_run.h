#pragma once
// The built program run to its end with both output streams collected, for the Windows
// whole-program tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "ql_core/pipe_stream.h"
#include "ql_core/process.h"
#include "ql_core/file.h"

namespace ql_test {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `program` (QL_AGENT_EXE by default) with `args` in `cwd` (this one when empty), without
// NO_COLOR, a browser of the caller's environment or the variables in `env`, which it then sets.
inline Outcome run_agent(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::string& program = QL_AGENT_EXE) {
  namespace asio = boost::asio;
  ql_core::ProcessSpec spec;
  spec.program = ql_core::path_from_utf8(program);
  spec.args = args;
  std::vector<std::string> without = {"NO_COLOR", "QUENLORE_CHROMIUM", "QUENLORE_NO_SANDBOX"};
  for (const auto& variable : env) without.push_back(variable.first);
  spec.env = ql_core::environment_without(without, {});
  for (const auto& variable : env) spec.env->push_back(variable);
  spec.pipe_stdout = spec.pipe_stderr = true;
  if (!cwd.empty()) spec.cwd = cwd;
  auto child = ql_core::spawn(spec);
  Outcome o;
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return o;
  }
  asio::io_context io;
  ql_core::PipeStream out(io, child->take_stdout().release()), err(io, child->take_stderr().release());
  // Both at once, so that neither pipe fills while the other is read.
  asio::async_read(out, asio::dynamic_buffer(o.out), [](auto, auto) {});
  asio::async_read(err, asio::dynamic_buffer(o.err), [](auto, auto) {});
  io.run();
  o.status = child->wait();
  return o;
}

}  // namespace ql_test
