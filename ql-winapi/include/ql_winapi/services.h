#pragma once
// The service control manager: the manager and service handles with their access rights;
// creating, configuring, starting, stopping, querying and deleting a service; and, inside the
// service's own process, the dispatcher, the control handler and the status reports.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"

namespace ql_winapi {

// Access rights of the manager and of a service handle.
inline constexpr std::uint32_t kScManagerConnect = 0x1;
inline constexpr std::uint32_t kScManagerCreateService = 0x2;
inline constexpr std::uint32_t kServiceQueryConfig = 0x1;
inline constexpr std::uint32_t kServiceChangeConfig = 0x2;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kServicePauseContinue = 0x40;
inline constexpr std::uint32_t kServiceInterrogate = 0x80;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// Current states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Controls accepted.
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

// Control codes.
inline constexpr std::uint32_t kServiceControlStop = 0x1;
inline constexpr std::uint32_t kServiceControlPause = 0x2;
inline constexpr std::uint32_t kServiceControlContinue = 0x3;
inline constexpr std::uint32_t kServiceControlInterrogate = 0x4;
inline constexpr std::uint32_t kServiceControlShutdown = 0x5;
inline constexpr std::uint32_t kServiceControlParamChange = 0x6;
inline constexpr std::uint32_t kServiceControlNetBindAdd = 0x7;
inline constexpr std::uint32_t kServiceControlNetBindEnable = 0xA;
inline constexpr std::uint32_t kServiceControlDeviceEvent = 0xB;
inline constexpr std::uint32_t kServiceControlHardwareProfileChange = 0xC;
inline constexpr std::uint32_t kServiceControlPowerEvent = 0xD;
inline constexpr std::uint32_t kServiceControlSessionChange = 0xE;
inline constexpr std::uint32_t kServiceControlPreshutdown = 0xF;
inline constexpr std::uint32_t kServiceControlTimeChange = 0x10;
inline constexpr std::uint32_t kServiceControlTriggerEvent = 0x20;

// SERVICE_STATUS.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// `native` holds the system's handle where there is one (closed with its last copy); the
// simulation needs none.
struct ScManager {
  std::uint32_t access = 0;
  std::shared_ptr<void> native;
};

struct ServiceHandle {
  std::string name;
  std::uint32_t access = 0;
  std::shared_ptr<void> native;
};

// What CreateServiceW and ChangeServiceConfigW set here; the account and the dependencies
// are never given (a new service runs as LocalSystem, a changed one keeps its own).
struct ServiceSettings {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path;  // the command line
  std::string display_name;
  bool operator==(const ServiceSettings&) const = default;
};

struct FailureAction {
  enum Type : std::uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
  std::uint32_t type = None;
  std::uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};

// SERVICE_FAILURE_ACTIONS.
struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::optional<std::string> reboot_message;
  std::optional<std::string> command;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// Opens the manager on this computer (OpenSCManagerW). Creating services needs an elevated
// process (else 5).
ql_core::Result<ScManager> open_sc_manager(std::uint32_t access);
// Opens a service (OpenServiceW): 1060 when there is none, 1072 when it is marked for deletion.
ql_core::Result<ServiceHandle> open_service(const ScManager& manager, std::string_view name,
                                            std::uint32_t access);
// CreateServiceW: 1073 when the name is taken.
ql_core::Result<ServiceHandle> create_service(const ScManager& manager, std::string_view name,
                                              std::uint32_t access, const ServiceSettings& settings);
// ChangeServiceConfigW with every value given.
ql_core::Status change_service_config(const ServiceHandle& service, const ServiceSettings& settings);
// ChangeServiceConfig2W: SERVICE_CONFIG_DESCRIPTION, _FAILURE_ACTIONS and _FAILURE_ACTIONS_FLAG.
ql_core::Status set_service_description(const ServiceHandle& service, std::string_view description);
ql_core::Status set_failure_actions(const ServiceHandle& service, const FailureActions& actions);
ql_core::Status set_failure_actions_flag(const ServiceHandle& service, bool on_non_crash_failures);
// StartServiceW: runs the command line and returns once the process has connected to the
// dispatcher; 1056 when it runs already, 1053 when it does not connect.
ql_core::Status start_service(const ServiceHandle& service, const std::vector<std::string>& args);
// ControlService: hands the control to the service's handler; the status as last reported.
ql_core::Result<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control);
// QueryServiceStatus. A service whose process has ended reads as stopped.
ql_core::Result<ServiceStatus> query_service_status(const ServiceHandle& service);
// DeleteService: the service goes once it has stopped.
ql_core::Status delete_service(const ServiceHandle& service);

// What the manager holds for a service (QueryServiceConfigW and QueryServiceConfig2W).
struct ServiceConfigView {
  ServiceSettings settings;
  std::string account;
  std::vector<std::string> dependencies;
  std::string description;
  std::optional<FailureActions> failure_actions;
  bool failure_actions_on_non_crash_failures = false;
};
ql_core::Result<ServiceConfigView> query_service_config(const ServiceHandle& service);

// ------------------------------------------------------------------------------------------
// Inside the service process.

using ServiceMainFunction = void (*)(std::vector<std::string> args);
// HandlerEx: control, event type, event data, context; answers a Win32 code.
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                                void* event_data, void* context);

// StartServiceCtrlDispatcherW with a one-entry table. Connects to the manager, runs `main` on
// a thread of its own with the start arguments (the service name first) and delivers controls
// to the registered handler on the calling thread until `main` returns. Fails with 1063 in a
// process the manager did not start.
ql_core::Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction main);

struct ServiceStatusHandle {
  std::string name;
};
// RegisterServiceCtrlHandlerExW; fails with 1083 outside the dispatcher's process.
ql_core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                                   ServiceControlHandler handler,
                                                                   void* context);
// SetServiceStatus.
ql_core::Status set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status);

}  // namespace ql_winapi
