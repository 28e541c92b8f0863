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

#include <nlohmann/json.hpp>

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

// The path as a Linux program names the same file (Wine's own mapping); empty when there is none.
inline std::string unix_path_of(const std::filesystem::path& path) {
  using UnixFileName = char*(__cdecl*)(const wchar_t*);
  const auto unix_file_name = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = unix_file_name ? unix_file_name(path.c_str()) : nullptr;
  if (!name) return {};
  std::string out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// The Linux processes whose command line or environment holds `text` (their ids, one a line;
// this search's own processes left out); nothing when the search did not answer.
inline std::optional<std::string> host_processes_naming(const std::string& text) {
  const HostFolder folder = new_host_folder("ql-naming");
  // The text goes in a file: on a command line it would name the search's own processes.
  if (!ql_core::write_file_atomic(folder.path / "text", text)) return std::nullopt;
  const std::string d = folder.unix_path;
  const std::string script = "for p in /proc/[0-9]*; do n=${p#/proc/}; [ \"$n\" = $$ ] && continue; "
                             "grep -qsF -f " + d + "/text $p/cmdline $p/environ && echo $n; done > " + d +
                             "/found.tmp; mv " + d + "/found.tmp " + d + "/found";
  if (!start_host_program("/bin/sh", {"-c", script})) return std::nullopt;
  auto found = wait_for_file(folder.path / "found", std::chrono::seconds(60));
  std::error_code ec;
  std::filesystem::remove_all(folder.path, ec);
  return found;
}

// The same once they have gone, or at `bound` what is still there. A browser asked to close is
// ending once its DevTools port is shut, but a Linux process under Wine is out of reach to wait
// on, and its helpers may take a moment more, longer on a loaded machine; one never asked to
// close lives on well past the bound.
inline std::optional<std::string> host_processes_left(const std::string& text, std::chrono::seconds bound) {
  auto left = host_processes_naming(text);
  for (auto until = std::chrono::steady_clock::now() + bound;
       left && !left->empty() && std::chrono::steady_clock::now() < until; left = host_processes_naming(text))
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return left;
}

// The same once there are some, or at `bound` none: a browser that is starting shows no sign on
// this side but its processes.
inline std::optional<std::string> host_processes_appearing(const std::string& text, std::chrono::seconds bound) {
  auto found = host_processes_naming(text);
  for (auto until = std::chrono::steady_clock::now() + bound;
       found && found->empty() && std::chrono::steady_clock::now() < until; found = host_processes_naming(text))
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return found;
}

// What the Linux processes of a host_processes_naming answer are (id, parent, seconds running,
// command line), for a failure's message: which program left them tells whose fault it is.
inline std::string host_processes_shown(const std::string& ids) {
  std::string list;
  for (char c : ids) list += c == '\n' ? ',' : c;
  while (!list.empty() && list.back() == ',') list.pop_back();
  if (list.empty()) return {};
  const HostFolder folder = new_host_folder("ql-shown");
  const std::string d = folder.unix_path;
  if (!start_host_program("/bin/sh", {"-c", "ps -ww -o pid=,ppid=,etimes=,args= -p " + list + " > " + d +
                                               "/shown.tmp; mv " + d + "/shown.tmp " + d + "/shown"}))
    return {};
  auto shown = wait_for_file(folder.path / "shown", std::chrono::seconds(60));
  std::error_code ec;
  std::filesystem::remove_all(folder.path, ec);
  return shown.value_or("");
}

// Kills the Linux processes of a host_processes_naming answer (what a failed case left running).
inline void kill_host_processes(const std::string& ids) {
  std::vector<std::string> args = {"-9"};
  for (std::size_t at = 0, end; at < ids.size(); at = end + 1) {
    end = ids.find('\n', at);
    if (end == std::string::npos) end = ids.size();
    if (end > at) args.push_back(ids.substr(at, end - at));
  }
  if (args.size() > 1) (void)start_host_program("/bin/kill", args);
}

// ql-serve-agent (the fake listener and a site) running in a folder of its own, ended with
// the object.
class ServeAgent {
 public:
  // Starts it serving SITE (a folder as Linux names it); false with nothing running when it
  // cannot start or never said it was ready.
  bool start(const std::string& program, const std::string& site) {
    folder_ = new_host_folder("ql-serve-agent");
    if (!start_host_program(program, {folder_.unix_path, site})) return false;
    auto ready = wait_for_file(folder_.path / "ready.json", std::chrono::seconds(60));
    if (!ready) return false;
    ports_ = nlohmann::json::parse(*ready, nullptr, false);
    return ports_.is_object();
  }
  ~ServeAgent() { stop(); }

  // Ends it; the server removes its folder as it goes.
  void stop() {
    if (folder_.unix_path.empty() || !std::filesystem::exists(folder_.path)) return;
    if (ql_core::write_file_atomic(file("quit"), ""))
      for (int i = 0; i < 600 && std::filesystem::exists(folder_.path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Ends what programs under test left running from its folder; false when it did not answer.
  bool sweep() const {
    if (!ql_core::write_file_atomic(file("sweep"), "")) return false;
    for (int i = 0; i < 600 && std::filesystem::exists(file("sweep")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !std::filesystem::exists(file("sweep"));
  }

  int port(const std::string& server) const { return ports_.at(server).get<int>(); }
  std::filesystem::path file(const std::string& name) const { return folder_.path / name; }
  // What the listener saw so far.
  nlohmann::json seen() const {
    auto text = ql_core::read_file(file("seen.json"));
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

 private:
  HostFolder folder_;
  nlohmann::json ports_;
};

}  // namespace ql_test
