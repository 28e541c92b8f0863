// Child processes on Windows: CreateProcessW with an explicit list of inherited handles,
// overlapped named pipes for the parent's ends (asio streams need overlapped I/O), and a job
// object per child for its whole tree (killed when the agent ends when asked to).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "process_platform.h"
#include "ql_core/file.h"
#include "ql_core/process.h"
#include "ql_core/random.h"
#include "win32/wide.h"

namespace ql_core {

namespace asio = boost::asio;

UniqueFd::~UniqueFd() { reset(); }

bool UniqueFd::valid() const { return fd_ != nullptr && fd_ != INVALID_HANDLE_VALUE; }

void UniqueFd::reset(NativeHandle fd) {
  if (valid()) ::CloseHandle(fd_);
  fd_ = fd;
}

namespace {

// A killed child's status, as on Linux: minus the number of the signal that would kill it there.
constexpr int kKilledStatus = -9;

std::unexpected<Error> os_fail(DWORD code) { return fail(win32::reason(code)); }

// The command line that the C runtime's and CommandLineToArgvW's parsers read back as `arg`.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

struct Pipe {
  UniqueFd parent, child;
};

// A one-connection named pipe: the parent's end overlapped, the child's end inheritable and
// synchronous (what a child's standard stream expects).
Result<Pipe> make_pipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  std::array<std::uint8_t, 8> salt{};
  random_bytes(salt);
  std::wstring name = fmt::format(L"\\\\.\\pipe\\quenlore-{}-{}-", ::GetCurrentProcessId(), counter++);
  for (auto b : salt) name += fmt::format(L"{:02x}", b);
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  Pipe pipe;
  pipe.parent.reset(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       1 << 16, 1 << 16, 0, nullptr));
  if (!pipe.parent) return fail(Error(win32::reason(::GetLastError())).context("pipe"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  pipe.child.reset(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child) return fail(Error(win32::reason(::GetLastError())).context("pipe"));
  return pipe;
}

// "NAME=value\0…\0\0", sorted by name without case as Windows keeps its own block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(win32::to_wide(k + "=" + v));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto name = [](const std::wstring& e) { return std::wstring_view(e).substr(0, e.find(L'=', 1)); };
    const auto x = name(a), y = name(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

class AttributeList {
 public:
  Status init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return os_fail(::GetLastError());
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return os_fail(::GetLastError());
    return {};
  }
  ~AttributeList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ChildProcess::~ChildProcess() { reset_all(); }

void ChildProcess::reset_all() {
  if (exit_fd_) {
    kill();  // the job takes what the child left running with it
    reap();
  }
  pid_ = -1;
  group_ = false;
  reaped_ = false;
  status_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  exit_fd_.reset();
  job_.reset();
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || !exit_fd_) return status_;
  if (::WaitForSingleObject(exit_fd_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 255;
  ::GetExitCodeProcess(exit_fd_.get(), &code);
  status_ = static_cast<int>(code);
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (!exit_fd_) return 255;
  ::WaitForSingleObject(exit_fd_.get(), INFINITE);
  return try_wait().value_or(255);
}

void ChildProcess::reap() {
  // The process handle keeps the id from being reused; nothing else to collect.
  wait();
  reaped_ = true;
}

void ChildProcess::signal(int) { kill(); }

void ChildProcess::kill() {
  if (!exit_fd_ || reaped_) return;
  // Still ends what an ended child left in its job.
  if (group_ && job_) {
    ::TerminateJobObject(job_.get(), static_cast<UINT>(kKilledStatus));
  } else if (!try_wait()) {
    ::TerminateProcess(exit_fd_.get(), static_cast<UINT>(kKilledStatus));
  }
}

void ChildProcess::terminate() {
  if (!exit_fd_ || reaped_ || try_wait()) return;
  // Console programs stop on Ctrl-Break to their own process group; one that shares no
  // console with us cannot be asked, only ended.
  if (!group_ || !::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) kill();
}

Result<ChildProcess> spawn(const ProcessSpec& spec) {
  if (!spec.extra_fds_to_pass.empty()) return fail("passing descriptors to a child is not available on Windows");
  if (spec.cwd) {
    const DWORD attributes = ::GetFileAttributesW(spec.cwd->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const DWORD code = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
      return fail(Error(win32::reason(code)).context(fmt::format("working directory {}", path_to_utf8(*spec.cwd))));
    }
  }

  std::wstring line;
  append_quoted(line, spec.program.native());
  for (const auto& a : spec.args) {
    line += L' ';
    append_quoted(line, win32::to_wide(a));
  }
  std::wstring env_block;
  if (spec.env) env_block = environment_block(*spec.env);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueFd null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device) return fail(Error(win32::reason(::GetLastError())).context("NUL"));
  Pipe in, out, err;
  if (spec.pipe_stdin) {
    auto p = make_pipe(true);
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  if (spec.pipe_stdout) {
    auto p = make_pipe(false);
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (spec.pipe_stderr) {
    auto p = make_pipe(false);
    if (!p) return fail(p.error());
    err = std::move(*p);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = spec.pipe_stdin ? in.child.get() : null_device.get();
  startup.StartupInfo.hStdOutput = spec.pipe_stdout ? out.child.get() : null_device.get();
  startup.StartupInfo.hStdError = spec.pipe_stderr ? err.child.get() : null_device.get();
  // Only these handles reach the child, whatever else of ours is inheritable meanwhile.
  std::vector<HANDLE> handles = {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                                 startup.StartupInfo.hStdError};
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  AttributeList attributes;
  if (auto made = attributes.init(handles); !made) return fail(made.error().context("starting the child"));
  startup.lpAttributeList = attributes.get();
  std::wstring desktop;
  if (spec.desktop) {
    desktop = win32::to_wide(*spec.desktop);
    startup.StartupInfo.lpDesktop = desktop.data();
  }

  UniqueFd job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(Error(win32::reason(::GetLastError())).context("starting the child"));
  if (spec.die_with_parent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return fail(Error(win32::reason(::GetLastError())).context("starting the child"));
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (spec.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  // A program started for another account gets no console window of its own on that desktop.
  if (spec.user_token != kNoHandle) flags |= CREATE_NO_WINDOW;
  // A job holds only processes of its own session: a child started in a user's session stays
  // outside it and is ended through its process handle.
  bool in_job = true;
  if (spec.user_token != kNoHandle) {
    DWORD session = 0, size = 0, own = 0;
    if (::GetTokenInformation(spec.user_token, TokenSessionId, &session, sizeof session, &size) &&
        ::ProcessIdToSessionId(::GetCurrentProcessId(), &own) && session != own)
      in_job = false;
  }
  PROCESS_INFORMATION info{};
  void* const env = spec.env ? env_block.data() : nullptr;
  const wchar_t* const cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  const BOOL started =
      spec.user_token != kNoHandle
          ? ::CreateProcessAsUserW(spec.user_token, spec.program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                   env, cwd, &startup.StartupInfo, &info)
          : ::CreateProcessW(spec.program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env, cwd,
                             &startup.StartupInfo, &info);
  if (!started) return os_fail(::GetLastError());
  if (!info.hProcess) {
    // Wine starts a Linux program itself and hands back no process: there is nothing to hold,
    // wait for or end, and its standard streams are Wine's own, not the pipes.
    ChildProcess child;
    child.pid_ = 0;
    child.stdin_ = std::move(in.parent);
    child.stdout_ = std::move(out.parent);
    child.stderr_ = std::move(err.parent);
    return child;
  }
  UniqueFd process(info.hProcess);
  UniqueFd thread(info.hThread);
  // In its job before it runs a single instruction, so nothing it starts escapes.
  if (in_job && !::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), static_cast<UINT>(kKilledStatus));
    return fail(Error(win32::reason(code)).context("starting the child"));
  }
  ::ResumeThread(thread.get());

  ChildProcess child;
  child.pid_ = static_cast<pid_t>(info.dwProcessId);
  child.group_ = spec.new_process_group;
  child.exit_fd_ = std::move(process);
  if (in_job) child.job_ = std::move(job);
  child.stdin_ = std::move(in.parent);
  child.stdout_ = std::move(out.parent);
  child.stderr_ = std::move(err.parent);
  return child;
}

asio::awaitable<int> wait_exit(ChildProcess& child) {
  if (auto st = child.try_wait()) co_return *st;
  auto ex = co_await asio::this_coro::executor;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), child.exit_fd(), ::GetCurrentProcess(), &dup, SYNCHRONIZE, FALSE, 0))
    co_return child.wait();
  asio::windows::object_handle exited(ex, dup);
  // The handle's wait knows no per-operation cancellation: a cancelled caller cancels it here.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) state.slot().assign([&exited](asio::cancellation_type) { exited.cancel(); });
  co_await exited.async_wait(asio::use_awaitable);
  co_return child.try_wait().value_or(255);
}

Result<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env) {
  auto usable = [](const std::filesystem::path& p) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  // "chrome" is also "chrome.exe"; a name with an extension is only itself.
  auto try_name = [&](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    if (usable(p)) return p;
    if (!p.has_extension()) {
      auto exe = p;
      exe += ".exe";
      if (usable(exe)) return exe;
    }
    return std::nullopt;
  };
  if (name.empty()) return fail("empty program name");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    if (auto found = try_name(path_from_utf8(name))) return *found;
    return failf("{} is not an executable file", name);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path_env.find(';', start);
    std::string_view dir = path_env.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (dir.empty()) dir = ".";
    if (auto found = try_name(path_from_utf8(dir) / path_from_utf8(name))) return *found;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return failf("{} not found in PATH", name);
}

bool running_as_root() { return false; }

namespace detail {

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(win32::from_wide(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool same_variable(std::string_view a, std::string_view b) {
  const auto x = win32::to_wide(a), y = win32::to_wide(b);
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

bool variable_starts_with(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && same_variable(name.substr(0, prefix.size()), prefix);
}

// Ended as the system ends a process from outside. _Exit goes through ExitProcess, which ends
// the other threads and then runs the libraries' detach callbacks (the socket library's among
// them) while those threads may still be inside their calls: under Wine that now and then
// crashed the process after a journey had passed, and the run was reported as failed.
void end_process_now(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: the call does not return for its own process
}

}  // namespace detail

}  // namespace ql_core
