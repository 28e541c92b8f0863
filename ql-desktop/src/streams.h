#pragma once
// The platform's side of the pipes between the agent and its desktop worker.
#include <cstdio>

namespace ql_desktop {

// A worker that has gone must make a write fail, not end the agent: on Linux a write to a
// closed pipe raises SIGPIPE, which then is ignored; Windows fails the write by itself.
void ignore_broken_pipes();

// The worker's standard input and output as bytes: Windows' text mode would add a carriage
// return before each line feed and end reading at 0x1A.
void binary_standard_streams();

// The worker's standard streams are the agent's pipes: no process started while the worker
// runs may hold them (the agent learns of the worker's end from their end). On Windows a
// process the system starts for the worker (Wine's desktop shell at its first window) gets
// the worker's standard handles when they are inheritable; they are made not to be.
void private_standard_streams();

// Holds a stream's lock across several calls, so that lines from threads never mix.
void lock_stream(std::FILE* stream);
void unlock_stream(std::FILE* stream);

}  // namespace ql_desktop
