// The service control manager; the handles are closed with the last copy of the header's
// manager or service handle.
#include "ql_winapi/services.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "ql_winapi/os_error.h"
#include "wide.h"

namespace ql_winapi {

using ql_core::win32::from_wide;
using ql_core::win32::to_wide;

namespace {

// The deleter closes the handle when the last copy goes. Callers check for a null handle first,
// since the deleter would run for that too.
std::shared_ptr<void> own(SC_HANDLE h) {
  return std::shared_ptr<void>(h, [](void* p) { ::CloseServiceHandle(static_cast<SC_HANDLE>(p)); });
}

SC_HANDLE native(const std::shared_ptr<void>& h) { return static_cast<SC_HANDLE>(h.get()); }

// Runs `call` on the service's own handle.
template <typename Call>
auto with_service(const ServiceHandle& service, Call call) -> decltype(call(SC_HANDLE{})) {
  // A handle object with nothing open behind it fails here, before the system is called.
  if (!service.native) return fail_os(win32::kInvalidHandle);
  return call(native(service.native));
}

// Filled by position, so the order must follow the fields of ServiceStatus; most are plain
// numbers, and a swap would still compile.
ServiceStatus from_native(const SERVICE_STATUS& s) {
  return ServiceStatus{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
}

// Wrap the system call itself in this: the last error is read at once, before the temporaries of
// the calling expression are destroyed and can disturb it.
ql_core::Status check(BOOL ok) {
  if (!ok) return fail_os(::GetLastError());
  return {};
}

// QueryServiceConfig2W's buffer for one level, grown until it fits; else the system's code.
std::expected<std::vector<unsigned char>, DWORD> config2(SC_HANDLE service, DWORD level) {
  // 256 bytes is a first guess. When it is too small the call reports the size needed, and the
  // loop tries again, as the setting may grow between two calls.
  std::vector<unsigned char> buffer(256);
  while (true) {
    DWORD needed = 0;
    if (::QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
      return buffer;
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(::GetLastError());
    buffer.resize(needed);
  }
}

// Keeps a null pointer (not set) apart from an empty text; callers that don't care add
// value_or("").
std::optional<std::string> optional_text(const wchar_t* text) {
  if (!text) return std::nullopt;
  return from_wide(text);
}

}  // namespace

ql_core::Result<ScManager> open_sc_manager(std::uint32_t access) {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
  if (!h) return fail_os(::GetLastError());
  return ScManager{access, own(h)};
}

ql_core::Result<ServiceHandle> open_service(const ScManager& manager, std::string_view name, std::uint32_t access) {
  if (!manager.native) return fail_os(win32::kInvalidHandle);
  SC_HANDLE h = ::OpenServiceW(native(manager.native), to_wide(name).c_str(), access);
  if (!h) return fail_os(::GetLastError());
  // The name and access are recorded beside the shared native handle, so copies of the result all
  // refer to one open handle.
  return ServiceHandle{std::string(name), access, own(h)};
}

ql_core::Result<ServiceHandle> create_service(const ScManager& manager, std::string_view name, std::uint32_t access,
                                              const ServiceSettings& settings) {
  if (!manager.native) return fail_os(win32::kInvalidHandle);
  // The nulls stand for load group, tag, dependencies, account and password. Without an account,
  // the service runs as LocalSystem.
  SC_HANDLE h = ::CreateServiceW(native(manager.native), to_wide(name).c_str(), to_wide(settings.display_name).c_str(),
                                 access, settings.service_type, settings.start_type, settings.error_control,
                                 to_wide(settings.binary_path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return fail_os(::GetLastError());
  return ServiceHandle{std::string(name), access, own(h)};
}

ql_core::Status change_service_config(const ServiceHandle& service, const ServiceSettings& settings) {
  return with_service(service, [&](SC_HANDLE h) {
    // Here a null means "leave as it is", unlike in create_service: the group, dependencies,
    // account and password of the existing service are kept.
    return check(::ChangeServiceConfigW(h, settings.service_type, settings.start_type, settings.error_control,
                                        to_wide(settings.binary_path).c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, to_wide(settings.display_name).c_str()));
  });
}

ql_core::Status set_service_description(const ServiceHandle& service, std::string_view description) {
  return with_service(service, [&](SC_HANDLE h) {
    // A named copy, since the structure wants a writable pointer that stays valid through the
    // call. An empty description still gives a non-null pointer, which removes the stored text
    // instead of leaving it.
    std::wstring text = to_wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return check(::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &info));
  });
}

ql_core::Status set_failure_actions(const ServiceHandle& service, const FailureActions& actions) {
  return with_service(service, [&](SC_HANDLE h) {
    // Declared out here because the structure below only points into them. An absent message or
    // command goes as null, which leaves the stored one unchanged.
    std::optional<std::wstring> reboot, command;
    if (actions.reboot_message) reboot = to_wide(*actions.reboot_message);
    if (actions.command) command = to_wide(*actions.command);
    std::vector<SC_ACTION> list;
    for (const auto& a : actions.actions) list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delay_ms});
    // Built after the list is complete: adding to it could move its elements and leave the pointer
    // dangling.
    SERVICE_FAILURE_ACTIONSW info{actions.reset_period_s, reboot ? reboot->data() : nullptr,
                                  command ? command->data() : nullptr, static_cast<DWORD>(list.size()),
                                  list.empty() ? nullptr : list.data()};
    return check(::ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &info));
  });
}

ql_core::Status set_failure_actions_flag(const ServiceHandle& service, bool on_non_crash_failures) {
  return with_service(service, [&](SC_HANDLE h) -> ql_core::Status {
    SERVICE_FAILURE_ACTIONS_FLAG info{on_non_crash_failures ? TRUE : FALSE};
    if (::ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info)) return {};
    // A manager that has no such setting (Wine's) runs the failure actions on crashes only:
    // there is nothing to set, and the service itself is as configured.
    if (::GetLastError() == ERROR_INVALID_LEVEL) return {};
    return fail_os(::GetLastError());
  });
}

ql_core::Status start_service(const ServiceHandle& service, const std::vector<std::string>& args) {
  return with_service(service, [&](SC_HANDLE h) {
    // Two passes are needed: pointers taken while this vector still grows would dangle once its
    // strings move, short ones above all, as their characters live inside the string object.
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(to_wide(a));
    std::vector<const wchar_t*> argv;
    for (const auto& w : wide) argv.push_back(w.c_str());
    return check(::StartServiceW(h, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()));
  });
}

ql_core::Result<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control) {
  return with_service(service, [&](SC_HANDLE h) -> ql_core::Result<ServiceStatus> {
    // Holds the service's latest state when the control was delivered, so a stop may still read as
    // pending; query_service_status tells when it is done.
    SERVICE_STATUS status{};
    if (!::ControlService(h, control, &status)) return fail_os(::GetLastError());
    return from_native(status);
  });
}

ql_core::Result<ServiceStatus> query_service_status(const ServiceHandle& service) {
  return with_service(service, [&](SC_HANDLE h) -> ql_core::Result<ServiceStatus> {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(h, &status)) return fail_os(::GetLastError());
    return from_native(status);
  });
}

ql_core::Status delete_service(const ServiceHandle& service) {
  // This only marks the service for deletion. It goes away once it has stopped and all open
  // handles to it are closed, the copies of this one included.
  return with_service(service, [&](SC_HANDLE h) { return check(::DeleteService(h)); });
}

ql_core::Result<ServiceConfigView> query_service_config(const ServiceHandle& service) {
  return with_service(service, [&](SC_HANDLE h) -> ql_core::Result<ServiceConfigView> {
    // The system writes the structure first and its texts after it in the same buffer, growing as
    // in config2 when 1024 bytes are not enough.
    std::vector<unsigned char> buffer(1024);
    while (true) {
      DWORD needed = 0;
      if (::QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                static_cast<DWORD>(buffer.size()), &needed))
        break;
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail_os(::GetLastError());
      buffer.resize(needed);
    }
    // The text pointers in here lead into the buffer, so everything is copied into the view before
    // the lambda returns.
    const auto& config = *reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    ServiceConfigView view;
    view.settings = ServiceSettings{config.dwServiceType, config.dwStartType, config.dwErrorControl,
                                    optional_text(config.lpBinaryPathName).value_or(""),
                                    optional_text(config.lpDisplayName).value_or("")};
    view.account = optional_text(config.lpServiceStartName).value_or("");
    // A list of texts, each closed by a null, the list by one more.
    for (const wchar_t* d = config.lpDependencies; d && *d; d += std::wcslen(d) + 1) view.dependencies.push_back(from_wide(d));

    auto description = config2(h, SERVICE_CONFIG_DESCRIPTION);
    if (!description) return fail_os(description.error());
    view.description =
        optional_text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description->data())->lpDescription).value_or("");

    // A manager that cannot report failure actions (Wine's) leaves them unknown.
    auto failure = config2(h, SERVICE_CONFIG_FAILURE_ACTIONS);
    if (!failure && failure.error() != ERROR_INVALID_LEVEL) return fail_os(failure.error());
    // Points into the bytes held by `failure`, which must outlive it; null when the manager does
    // not know the setting.
    const auto* found = failure ? reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure->data()) : nullptr;
    // A service without failure actions still answers, with all fields zero or null; that is
    // reported as none. A reset period of 60 with no actions counts as set.
    if (found && (found->cActions > 0 || found->dwResetPeriod != 0 || found->lpRebootMsg || found->lpCommand)) {
      const auto& actions = *found;
      FailureActions out{actions.dwResetPeriod, optional_text(actions.lpRebootMsg), optional_text(actions.lpCommand), {}};
      for (DWORD i = 0; i < actions.cActions; ++i)
        out.actions.push_back(FailureAction{static_cast<std::uint32_t>(actions.lpsaActions[i].Type),
                                            actions.lpsaActions[i].Delay});
      view.failure_actions = std::move(out);
    }

    // Unknown to a manager without the setting (see set_failure_actions_flag): then it is off.
    if (auto flag = config2(h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG))
      view.failure_actions_on_non_crash_failures =
          reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag->data())->fFailureActionsOnNonCrashFailures != 0;
    else if (flag.error() != ERROR_INVALID_LEVEL)
      return fail_os(flag.error());
    return view;
  });
}

// ------------------------------------------------------------------------------------------
// Inside the service process: one service per process, so its entry points live here.

namespace {

// Guards the four values below, because the system calls the entry points on threads of its own
// choosing. It is not recursive, so no callback may run while it is held.
std::mutex g_mutex;
ServiceMainFunction g_main = nullptr;
// Set and read together with g_context under one lock, so a handler is not paired with another's
// context.
ServiceControlHandler g_handler = nullptr;
void* g_context = nullptr;
// Null until register_service_ctrl_handler succeeds; until then set_service_status fails with the
// invalid handle error.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(from_wide(argv[i]));
  // Copied out so that the lock is released before the call: the service's main function is
  // expected to register its handler, which takes the same mutex and would otherwise deadlock.
  ServiceMainFunction main = nullptr;
  {
    std::lock_guard lock(g_mutex);
    main = g_main;
  }
  if (main) main(std::move(args));
}

DWORD WINAPI handler_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID) {
  // Copied out for the same reason: a handler that reports its state through set_service_status
  // needs the mutex.
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;
    context = g_context;
  }
  // Tells the manager that the control is not handled.
  if (!handler) return ERROR_CALL_NOT_IMPLEMENTED;
  return handler(control, event_type, event_data, context);
}

}  // namespace

ql_core::Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction main) {
  std::wstring wname = to_wide(name);
  {
    // Stored before the dispatcher starts, because service_main_entry runs while that call is
    // still in progress.
    std::lock_guard lock(g_mutex);
    g_main = main;
  }
  // The null pair ends the table. The name is only pointed to, which holds because the dispatcher
  // call does not return until the service has stopped.
  SERVICE_TABLE_ENTRYW table[] = {{wname.data(), service_main_entry}, {nullptr, nullptr}};
  return check(::StartServiceCtrlDispatcherW(table));
}

ql_core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                                   ServiceControlHandler handler, void* context) {
  {
    // Stored before registering: a control may arrive as soon as the system knows handler_entry,
    // and would find no handler.
    std::lock_guard lock(g_mutex);
    g_handler = handler;
    g_context = context;
  }
  SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(to_wide(name).c_str(), handler_entry, nullptr);
  if (!status) return fail_os(::GetLastError());
  std::lock_guard lock(g_mutex);
  g_status_handle = status;
  // Carries only the name; the native handle stays in g_status_handle.
  return ServiceStatusHandle{std::string(name)};
}

// The handle argument is not read: the status goes to the one registered last in this process. Its
// use is to make callers register first.
ql_core::Status set_service_status(const ServiceStatusHandle&, const ServiceStatus& status) {
  SERVICE_STATUS_HANDLE handle = nullptr;
  {
    std::lock_guard lock(g_mutex);
    handle = g_status_handle;
  }
  if (!handle) return fail_os(win32::kInvalidHandle);
  // By position again, in the order of SERVICE_STATUS, the reverse of from_native.
  SERVICE_STATUS native{status.service_type,     status.current_state,
                        status.controls_accepted, status.win32_exit_code,
                        status.service_specific_exit_code, status.checkpoint,
                        status.wait_hint};
  return check(::SetServiceStatus(handle, &native));
}

}  // namespace ql_winapi
