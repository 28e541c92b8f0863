// The service side of the simulated manager. The dispatcher connects only in the process the
// manager started for the service (its id is in the record, its environment names the
// service); it runs the service main on a thread of its own and, on the calling thread, turns
// signals into controls for the registered handler: SIGTERM is the stop control, SIGPWR the
// shutdown of the computer, SIGUSR1 announces controls queued in the database.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ql_winapi/os_error.h"
#include "ql_winapi/services.h"
#include "sim/service_db.h"
#include "sim/store.h"

namespace ql_winapi {

namespace {

// The write end of the pipe the signal handler wakes the dispatcher through.
std::atomic<int> g_wake_fd{-1};

struct Dispatcher {
  std::mutex mutex;
  std::string name;
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
};
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

void on_signal(int sig) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void deliver(std::uint32_t control) {
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
    context = dispatcher().context;
  }
  if (handler) handler(control, 0, nullptr, context);
}

// The controls queued for the service, taken out of the database.
std::vector<std::uint32_t> take_queued(const std::string& name) {
  std::vector<std::uint32_t> out;
  (void)sim::update_file(sim::kServicesFile, [&](nlohmann::json& doc) {
    auto* record = sim::find_service(doc, name);
    if (!record || !(*record)["controls"].is_array()) return false;
    for (const auto& c : (*record)["controls"])
      if (c.is_number_unsigned()) out.push_back(c.get<std::uint32_t>());
    (*record)["controls"] = nlohmann::json::array();
    return true;
  });
  return out;
}

}  // namespace

ql_core::Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction main) {
  const char* marker = std::getenv("QUENLORE_WINAPI_SERVICE");
  if (!marker || std::string_view(marker) != name) return fail_os(win32::kFailedServiceControllerConnect);
  bool connected = false;
  std::vector<std::string> args{std::string(name)};
  auto stored = sim::update_services([&](nlohmann::json& doc) {
    auto* record = sim::find_service(doc, name);
    if (!record || !record->contains("pid") || (*record)["pid"].get<std::int64_t>() != ::getpid() ||
        record->value("connected", false))
      return;
    (*record)["connected"] = true;
    for (const auto& a : record->value("start_args", nlohmann::json::array()))
      if (a.is_string()) args.push_back(a.get<std::string>());
    connected = true;
  });
  if (!stored || !connected) return fail_os(win32::kFailedServiceControllerConnect);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail_os(win32::kInvalidHandle);
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().name = std::string(name);
  }
  g_wake_fd.store(wake[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGPWR, SIGUSR1}) ::sigaction(sig, &action, nullptr);

  std::atomic<bool> finished{false};
  std::thread service_thread([&, args = std::move(args)]() mutable {
    main(std::move(args));
    finished.store(true);
    const unsigned char byte = 0;
    (void)!::write(wake[1], &byte, 1);
  });
  const std::string service_name(name);
  while (!finished.load()) {
    pollfd p{wake[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    unsigned char signals[64];
    auto n = ::read(wake[0], signals, sizeof signals);
    for (ssize_t i = 0; i < n; ++i) {
      if (signals[i] == SIGTERM) deliver(kServiceControlStop);
      else if (signals[i] == SIGPWR) deliver(kServiceControlShutdown);
      else if (signals[i] == SIGUSR1)
        for (auto control : take_queued(service_name)) deliver(control);
    }
  }
  service_thread.join();
  return {};
}

ql_core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name, ServiceControlHandler handler,
                                                                   void* context) {
  std::lock_guard lock(dispatcher().mutex);
  if (dispatcher().name.empty() || dispatcher().name != name) return fail_os(win32::kServiceNotInExe);
  dispatcher().handler = handler;
  dispatcher().context = context;
  return ServiceStatusHandle{std::string(name)};
}

ql_core::Status set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status) {
  ql_core::Status result = fail_os(win32::kInvalidHandle);
  auto stored = sim::update_services([&](nlohmann::json& doc) {
    auto* record = sim::find_service(doc, handle.name);
    if (!record || !record->contains("pid") || (*record)["pid"].get<std::int64_t>() != ::getpid()) return;
    const auto previous = sim::status_from(*record);
    (*record)["status"] = sim::status_json(status);
    (*record)["reports"].push_back(sim::status_json(status));
    // A stop with an exit code is a failure when the failure actions are to act on those.
    if (status.current_state == kServiceStopped && previous.current_state != kServiceStopped &&
        status.win32_exit_code != 0 && record->value("failure_flag", false))
      sim::note_failure(*record, sim::now_ms());
    result = {};
  });
  if (!stored) return stored;
  return result;
}

}  // namespace ql_winapi
