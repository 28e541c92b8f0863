#pragma once

namespace quenlore_agent {
// Builds the runtime, parses the command line and runs the chosen command; never returns
// normally (every path ends the process with its exit status).
int process_entry(int argc, char** argv);
}  // namespace quenlore_agent
