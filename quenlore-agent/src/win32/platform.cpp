/*
 * Sets up standard streams, reads arguments and removes environment variables for the agent on
 * Windows. Text is UTF-8 inside the program and UTF-16 at the system calls, so arguments pass
 * through utf8 on their way in. prepare_process changes stream modes and code pages for the whole
 * process, so it belongs before any input or output.
 */
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"

namespace quenlore_agent {

namespace {

std::string utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminating NUL: 0 is a failed conversion and 1 an empty string, and
  // both give an empty result.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

const char* const kDefaultConfigShown = "%ProgramData%\\quenlore-agent\\agent.toml";

void prepare_process() {
  // Byte for byte, as on Linux: text mode would turn every "\n" into "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // An argc of 0 yields an empty list instead of stepping past argv.
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

bool stderr_is_console() {
  DWORD mode = 0;
  // The mode itself is not used; the query fails when stderr is a file or a pipe.
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void unset_environment_variable(const char* name) {
  // The C runtime keeps its own copy of the environment beside the system's.
  ::_putenv((std::string(name) + "=").c_str());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), n);
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
}

std::shared_ptr<void> watch_termination(boost::asio::any_io_executor, std::function<void(int)>) { return nullptr; }

}  // namespace quenlore_agent
