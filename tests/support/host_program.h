#pragma once
// For Windows test programs under Wine: the tests' servers are Linux programs of this machine
// (ql-serve-https, ql-serve-agent). Wine starts them with CreateProcessW but hands them no
// standard streams, so they say they are ready, and what they saw, through files in a folder
// both sides reach: /tmp/… for them, Z:/tmp/… for us.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ql_core/file.h"
#include "ql_core/text.h"

namespace ql_test {

struct HostFolder {
  std::string unix_path;            // as the Linux program names it
  std::filesystem::path path;       // as this program names it
};

// A fresh folder under /tmp, named after `prefix`, this process and the time.
inline HostFolder new_host_folder(const std::string& prefix) {
  char name[96];
  std::snprintf(name, sizeof name, "/tmp/%s-%lu-%lu", prefix.c_str(), ::GetCurrentProcessId(), ::GetTickCount());
  HostFolder folder{name, ql_core::path_from_utf8(std::string("Z:") + name)};
  std::filesystem::create_directories(folder.path);
  return folder;
}

// Starts a Linux program with these arguments (none may hold a quote); false when it cannot.
inline bool start_host_program(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command = L"\"" + ql_core::path_from_utf8(program).wstring() + L"\"";
  for (const auto& a : args) command += L" \"" + ql_core::path_from_utf8(a).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

// The content of a file the other side writes whole (renamed into place), once it exists;
// nothing when it has not come within `limit`. Nothing else is there to wait on across the
// two systems.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec))
      if (auto text = ql_core::read_file(file)) return *text;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ql_test
