// The facilities whose simulation needs Linux (file locks, signals, fork) and whose real
// Windows form has not landed yet: each answers that it is not available in this build.
#include "ql_winapi/console.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/security.h"
#include "ql_winapi/services.h"
#include "ql_winapi/sessions.h"

namespace ql_winapi {

namespace {

// Returns the bare error wrapper, which converts to a Status as well as to a Result of any type,
// so one helper serves every signature below. For kRegistry the message reads "The registry is not
// available in this build".
std::unexpected<ql_core::Error> unavailable(std::string_view facility) {
  return ql_core::failf("{} is not available in this build", facility);
}

// These names open the error message and are followed by "is", so each has to be capitalised and
// read as a singular.
constexpr std::string_view kConsole = "The console input mode";
constexpr std::string_view kCtrlC = "The Ctrl-C handler";
constexpr std::string_view kServices = "The service manager";
constexpr std::string_view kAccounts = "The account database";
constexpr std::string_view kLsa = "LSA private data";
constexpr std::string_view kRegistry = "The registry";
constexpr std::string_view kSecurity = "File security";

}  // namespace

ql_core::Result<std::uint32_t> console_input_mode() { return unavailable(kConsole); }
ql_core::Status set_console_input_mode(std::uint32_t) { return unavailable(kConsole); }
// Has no way to report an error, so it does nothing. The console mode could not have been read or
// changed through this build either.
void restore_input_mode_on_ctrl_c(std::optional<std::uint32_t>) {}
// The callback is dropped and will not be called; the caller gets an error in place of a handler
// object to hold.
ql_core::Result<std::unique_ptr<CtrlCHandler>> install_ctrl_c_handler(std::function<void()>) {
  return unavailable(kCtrlC);
}

// Service work starts here, so callers normally stop at this error. The functions taking a manager
// or service handle are still defined so that code using them links.
ql_core::Result<ScManager> open_sc_manager(std::uint32_t) { return unavailable(kServices); }
ql_core::Result<ServiceHandle> open_service(const ScManager&, std::string_view, std::uint32_t) {
  return unavailable(kServices);
}
ql_core::Result<ServiceHandle> create_service(const ScManager&, std::string_view, std::uint32_t,
                                              const ServiceSettings&) {
  return unavailable(kServices);
}
ql_core::Status change_service_config(const ServiceHandle&, const ServiceSettings&) { return unavailable(kServices); }
ql_core::Status set_service_description(const ServiceHandle&, std::string_view) { return unavailable(kServices); }
ql_core::Status set_failure_actions(const ServiceHandle&, const FailureActions&) { return unavailable(kServices); }
ql_core::Status set_failure_actions_flag(const ServiceHandle&, bool) { return unavailable(kServices); }
ql_core::Result<ServiceConfigView> query_service_config(const ServiceHandle&) { return unavailable(kServices); }
// No process is started and the arguments are not looked at.
ql_core::Status start_service(const ServiceHandle&, const std::vector<std::string>&) { return unavailable(kServices); }
ql_core::Result<ServiceStatus> control_service(const ServiceHandle&, std::uint32_t) { return unavailable(kServices); }
ql_core::Result<ServiceStatus> query_service_status(const ServiceHandle&) { return unavailable(kServices); }
ql_core::Status delete_service(const ServiceHandle&) { return unavailable(kServices); }
// Returns at once with the error and never calls the service's main function, whereas on Windows
// this call blocks while the services run.
ql_core::Status start_service_ctrl_dispatcher(std::string_view, ServiceMainFunction) { return unavailable(kServices); }
// Neither the handler nor its context pointer is kept, so no control request will reach them.
ql_core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view, ServiceControlHandler, void*) {
  return unavailable(kServices);
}
ql_core::Status set_service_status(const ServiceStatusHandle&, const ServiceStatus&) { return unavailable(kServices); }

// An error and not false, so that a caller can tell "cannot be known" from "not elevated".
ql_core::Result<bool> token_elevated() { return unavailable(kAccounts); }
ql_core::Result<std::string> lookup_account_domain(std::string_view) { return unavailable(kAccounts); }
// The credentials are not examined; the error says nothing about whether they would have been
// accepted.
ql_core::Status logon_user(std::string_view, std::string_view, std::string_view) { return unavailable(kAccounts); }

ql_core::Result<LsaPolicy> open_lsa_policy(std::uint32_t) { return unavailable(kLsa); }
// Nothing is stored or removed, whether or not a value is given.
ql_core::Status store_private_data(const LsaPolicy&, std::string_view, std::optional<std::string_view>) {
  return unavailable(kLsa);
}
// Fails instead of answering with an empty optional, which would look like a successful lookup
// that found no value.
ql_core::Result<std::optional<std::string>> retrieve_private_data(const LsaPolicy&, std::string_view) {
  return unavailable(kLsa);
}

ql_core::Status set_string_value(RegistryRoot, std::string_view, std::string_view, std::string_view) {
  return unavailable(kRegistry);
}
ql_core::Status delete_value(RegistryRoot, std::string_view, std::string_view) { return unavailable(kRegistry); }
// As with the LSA lookup, a caller must not mistake this failure for a value that is absent.
ql_core::Result<std::optional<std::string>> string_value(RegistryRoot, std::string_view, std::string_view) {
  return unavailable(kRegistry);
}

// The path is not touched, so no file is left behind. Failing here keeps a caller from going on
// with a file that lacks the owner-only protection.
ql_core::Result<ql_core::UniqueFd> create_owner_only_file(const std::filesystem::path&) {
  return unavailable(kSecurity);
}
ql_core::Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view) { return unavailable(kSecurity); }
// The file keeps the permissions it had, and the caller learns of it through the error.
ql_core::Status protect_file_dacl(const std::filesystem::path&, const SecurityDescriptor&) {
  return unavailable(kSecurity);
}
// The return type has no room for an error, so the missing facility shows only as an empty answer.
std::optional<std::string> file_dacl(const std::filesystem::path&) { return std::nullopt; }

}  // namespace ql_winapi
