// Processes of the desktop session: starting programs on null streams, packaged activation,
// process snapshots and ending processes.
#include "ql_winapi/process.h"

#include <windows.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include "win32/desktop/common.h"

namespace ql_winapi {

using namespace win;

namespace {

// The handle is closed when the last copy of the pointer goes, so callers must not close it
// themselves.
std::shared_ptr<void> owned(HANDLE handle) {
  return std::shared_ptr<void>(handle, [](void* h) { ::CloseHandle(h); });
}

}  // namespace

// Starts the program with its input, output and error all on NUL and returns without waiting for
// it. The returned handle stays open, which keeps the process id from being reused while it is
// held.
std::expected<ProcessHandle, OsError> start_program(std::string_view program, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& working_dir) {
  // TRUE makes the two NUL handles inheritable; without it they could not be passed to the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE null_out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  // Either one may have opened, so only the valid one is closed.
  if (null_in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE) {
    const OsError error = last_os_error();
    if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
    if (null_out != INVALID_HANDLE_VALUE) ::CloseHandle(null_out);
    return std::unexpected(error);
  }
  // Only the null streams are inherited, not whatever else this process holds inheritable.
  HANDLE inherited[2] = {null_in, null_out};
  // The sizing call on a null list fails as expected and writes the number of bytes needed into
  // size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> list_memory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof(start);
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = null_in;
  start.StartupInfo.hStdOutput = null_out;
  start.StartupInfo.hStdError = null_out;
  // The list stores a pointer to inherited, not a copy, so that array and list_memory must both
  // outlive CreateProcessW.
  bool listed = ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                            nullptr, nullptr);
  if (listed) start.lpAttributeList = list;
  // CreateProcessW may write into the command line, so it needs a mutable string. No application
  // name is passed, so the program is taken from the first part of this line.
  std::wstring line = wide(command_line(program, args));
  const std::wstring dir = working_dir ? wide(*working_dir) : std::wstring();
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                                        working_dir ? dir.c_str() : nullptr, &start.StartupInfo, &info);
  // Taken before the clean-up calls below can replace the last error.
  const OsError error = started ? OsError{} : last_os_error();
  if (listed) ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(null_in);
  ::CloseHandle(null_out);
  if (!started) return std::unexpected(error);
  ::CloseHandle(info.hThread);
  return ProcessHandle(info.dwProcessId, owned(info.hProcess));
}

// The flag in the failure tells the two stages apart: true when the activation manager could not
// be obtained, false when it was but the app did not start.
std::expected<std::uint32_t, ActivationFailure> activate_packaged_app(std::string_view app_user_model_id) {
  // Declared before manager so that it is destroyed after it: the interface must be released
  // before COM is left.
  ComScope com;
  Com<IApplicationActivationManager> manager;
  HRESULT hr = ::CoCreateInstance(CLSID_ApplicationActivationManager, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IApplicationActivationManager, manager.put_void());
  if (FAILED(hr) || !manager) return std::unexpected(ActivationFailure{true, win_error(FAILED(hr) ? hr : E_NOINTERFACE)});
  DWORD pid = 0;
  hr = manager->ActivateApplication(wide(app_user_model_id).c_str(), L"", AO_NONE, &pid);
  if (FAILED(hr)) return std::unexpected(ActivationFailure{false, win_error(hr)});
  return pid;
}

// A failed snapshot gives an empty list, not an error. Processes whose path cannot be read are
// still listed, with an empty path.
std::vector<ProcessFacts> running_processes() {
  std::vector<ProcessFacts> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    // Stays 0 if the session lookup fails.
    DWORD session = 0;
    ::ProcessIdToSessionId(entry.th32ProcessID, &session);
    out.push_back(ProcessFacts{entry.th32ProcessID, process_image_path(entry.th32ProcessID), session});
  }
  ::CloseHandle(snapshot);
  return out;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  // The limited right is enough for the image path and is granted for more processes than the full
  // query right.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  std::wstring path(32768, L'\0');
  // Holds the capacity on the way in and the path's length without the null on the way out, so
  // exactly the path is converted.
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL read = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  ::CloseHandle(process);
  if (!read) return std::nullopt;
  return utf8(path.data(), size);
}

// The handle carries only the right to terminate, so it suits terminate_process but not waiting or
// queries.
std::optional<ProcessHandle> open_process(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!process) return std::nullopt;
  return ProcessHandle(pid, owned(process));
}

// An empty handle gives false. True means termination has begun; the process may still exist for a
// moment afterwards.
bool terminate_process(const ProcessHandle& process, std::uint32_t exit_code) {
  return process && ::TerminateProcess(process.handle().get(), exit_code) != FALSE;
}

}  // namespace ql_winapi
