// The simulated service control manager. There is no manager process: each call brings the
// database up to date under its lock. Starting a service starts its command line as a real
// process, detached (its own session, reparented away from the caller), with the environment
// of a LocalSystem service and its standard error in services/<name>.stderr.log under the
// root. A stop control reaches the service as SIGTERM, other controls are queued in the
// database and announced with SIGUSR1; a process id whose process has ended (or that now
// names another process) is never signalled.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ql_winapi/os_error.h"
#include "ql_winapi/process.h"
#include "ql_winapi/services.h"
#include "ql_winapi/sessions.h"
#include "sim/root.h"
#include "sim/service_db.h"
#include "sim/store.h"

namespace ql_winapi {

namespace sim {

namespace {

// A missing key, a negative number or a value of another type gives the fallback, so damaged
// records read as defaults instead of throwing.
std::uint32_t u32(const nlohmann::json& o, const char* key, std::uint32_t fallback = 0) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : fallback;
}

std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The environment a LocalSystem service gets: the computer's folders and its system
// environment, nothing of the caller's.
std::vector<std::string> service_environment(std::string_view name) {
  // The path is made absolute because the service runs in Windows/system32, where a relative root
  // would point somewhere else.
  const auto r = std::filesystem::absolute(root());
  std::map<std::string, std::string> env{
      {"QUENLORE_WINAPI_ROOT", r.string()},
      {"QUENLORE_WINAPI_SERVICE", std::string(name)},
      {"ProgramData", (r / "ProgramData").string()},
      {"ProgramFiles", (r / "Program Files").string()},
      {"SystemRoot", (r / "Windows").string()},
      {"windir", (r / "Windows").string()},
      {"USERPROFILE", (r / "Windows").string() + "\\system32\\config\\systemprofile"},
      {"HOME", (r / "Windows" / "system32" / "config" / "systemprofile").string()},
      {"USERNAME", "SYSTEM"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
  auto settings = computer_settings();
  // Settings are laid over the defaults: a string entry named PATH replaces the one above, and
  // entries that are not strings are skipped.
  if (auto it = settings.find("system_environment"); it != settings.end() && it->is_object())
    for (auto& [k, v] : it->items())
      if (v.is_string()) env[k] = v.get<std::string>();
  std::vector<std::string> out;
  // The map holds each name once, so the overlay cannot leave two entries for one variable.
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts the command line detached; the process id and its start time.
ql_core::Result<std::pair<std::int64_t, std::string>> spawn_detached(const std::string& command_line,
                                                                     std::string_view name) {
  // The first argument is the program. It goes to execve as a path, with no search along PATH, so
  // an empty one is refused here as not found.
  auto split = command_line_to_argv(command_line);
  if (!split || split->empty() || (*split)[0].empty()) return fail_os(win32::kFileNotFound);
  auto args = std::move(*split);
  const auto r = root();
  std::error_code ec;
  std::filesystem::create_directories(r / "services", ec);
  const auto work_dir = r / "Windows" / "system32";
  std::filesystem::create_directories(work_dir, ec);
  std::filesystem::create_directories(r / "Windows" / "system32" / "config" / "systemprofile", ec);
  const auto err_path = (r / "services" / (std::string(name) + ".stderr.log")).string();
  auto env = service_environment(name);
  // These pointers refer into args and env, which must stay unchanged until exec. Everything is
  // built before the fork because allocating memory in the child could hang on a lock that another
  // thread of the caller held.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = args[0];
  const std::string cwd = work_dir.string();

  int report[2];  // the grandchild's id, then an exec failure's errno
  // Close-on-exec is what signals success: a working exec closes the last write end and the parent
  // reads end of file, while a failed exec still has the pipe open to send its errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_os(win32::kAccessDenied);
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return fail_os(win32::kAccessDenied);
  }
  // Two forks detach the service. The middle process opens a new session and exits at once, so the
  // grandchild is reparented and never becomes a zombie of the caller. As it does not lead the
  // session, it also cannot pick up a controlling terminal by opening one.
  if (middle == 0) {
    // Only system calls from here to exec: the caller may have threads.
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) {
      // Sent with a fixed width to match the parent's read. If the second fork failed this is -1,
      // which the parent turns into an error.
      std::int64_t id = pid;
      (void)!::write(report[1], &id, sizeof id);
      ::_exit(pid < 0 ? 1 : 0);
    }
    // Standard error is opened for appending, so the log keeps the output of earlier runs.
    int in = ::open("/dev/null", O_RDONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::chdir(cwd.c_str());
    // The blocked-signal mask survives exec. If the caller had SIGTERM or SIGUSR1 blocked, the
    // service would inherit that and miss its controls.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
    // defaults. The calls for SIGKILL and SIGSTOP fail without effect.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // Drops descriptors the caller had open without close-on-exec. The report pipe is spared
    // because a failed exec still has to write to it.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1]) ::close(fd);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, as a successful call does not return.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle process, which exits right after its fork, so this wait is short. A signal to
  // the caller only repeats it.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  std::int64_t pid = -1;
  int exec_errno = 0;
  auto got = ::read(report[0], &pid, sizeof pid);
  // Blocks until exec has succeeded or failed. Success gives 0 bytes; a missing program gives a
  // whole int holding ENOENT, which becomes "file not found" below. Other errnos except ENOTDIR
  // become access denied.
  auto failed = got == sizeof pid ? ::read(report[0], &exec_errno, sizeof exec_errno) : 0;
  ::close(report[0]);
  if (got != sizeof pid || pid <= 0) return fail_os(win32::kAccessDenied);
  if (failed == sizeof exec_errno)
    return fail_os(exec_errno == ENOENT || exec_errno == ENOTDIR ? win32::kFileNotFound : win32::kAccessDenied);
  // The start time travels with the id so that a later process reusing the number is not taken for
  // this one. It is empty if the process has already ended, and process_alive treats that as dead.
  return std::pair{pid, process_start_time(pid)};
}

// Starts the service's process and records it; the caller holds the lock.
ql_core::Status launch(nlohmann::json& record, std::string_view name, const std::vector<std::string>& args) {
  // The start comes before the status and process fields are touched, so a failed one leaves them
  // as they were and the caller can simply return the error.
  auto started = spawn_detached(text(record["settings"], "binary_path"), name);
  if (!started) return std::unexpected(started.error());
  ServiceStatus status;
  status.current_state = kServiceStartPending;
  status.wait_hint = 2000;
  record["status"] = status_json(status);
  record["pid"] = started->first;
  record["pid_start"] = started->second;
  // start_service polls this flag, so a value left from an earlier run would end its wait before
  // the new process had connected.
  record["connected"] = false;
  // Controls queued for an earlier process are dropped; the new one must not receive them.
  record["controls"] = nlohmann::json::array();
  record["start_args"] = args;
  // A start by hand cancels a pending automatic restart, which would otherwise launch the service
  // again later.
  record.erase("restart_at_ms");
  record["events"].push_back("start");
  return {};
}

// Brings one record up to date.
void refresh(nlohmann::json& record, std::string_view name, std::int64_t now) {
  // The "pid" member means that a process is still there. Removing it once the process has ended
  // is what lets a marked service be erased and a restart go ahead, so this has to come before
  // both.
  if (record.contains("pid")) {
    const auto pid = record["pid"].get<std::int64_t>();
    if (!process_alive(pid, text(record, "pid_start"))) {
      auto status = status_from(record);
      record.erase("pid");
      record["connected"] = false;
      // A process that reported its stop before ending is no failure, and the status it reported
      // is kept.
      if (status.current_state != kServiceStopped) {
        // Ended without saying so: a crash.
        status = ServiceStatus{};
        status.win32_exit_code = win32::kProcessAborted;
        record["status"] = status_json(status);
        record["events"].push_back("ended without stopping");
        note_failure(record, now);
      }
    }
  }
  // There is no timer: a restart happens in the first update_services call at or after its time.
  // With restart_at_ms 12000, a call at 11900 leaves it pending and one at 12500 launches. A
  // service marked for deletion is not restarted.
  if (record.contains("restart_at_ms") && !record.contains("pid") && !record.value("marked_for_delete", false) &&
      record["restart_at_ms"].get<std::int64_t>() <= now) {
    // Erased before the launch, because launch clears it only on success; otherwise a failing
    // restart would be tried again on every call.
    record.erase("restart_at_ms");
    if (!launch(record, name, {})) record["events"].push_back("restart failed");
  }
}

}  // namespace

// Wall-clock time, since the values are stored in the database and compared later by other
// processes.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Gives the start time as text, to be compared only for equality. The result is empty when there
// is no such process, and also for a zombie, which still has an entry but has ended.
std::string process_start_time(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  // The program name stands in parentheses and may itself hold spaces or a ")". Splitting after
  // the last ")" keeps the field positions fixed: for "42 (a) b) S 1" the rest begins at "S".
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Fields from the state (3) on; the start time is field 22.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
  // The list begins at field 3, so field 22 sits at index 22 - 3 = 19.
  return fields[19];
}

// An id alone proves nothing, because the system reuses ids; the start time must match too. An
// empty start time is refused first, since a missing process also yields an empty one and the two
// would compare equal.
bool process_alive(std::int64_t pid, const std::string& start_time) {
  if (pid <= 0 || start_time.empty()) return false;
  return process_start_time(pid) == start_time;
}

// The result points into doc, so it is valid only until that entry is erased or doc is gone. Null
// means no service of that name. create_service looks names up here too, so it cannot add two that
// differ only in ASCII case.
nlohmann::json* find_service(nlohmann::json& doc, std::string_view name) {
  auto it = doc.find("services");
  if (it == doc.end() || !it->is_object()) return nullptr;
  const auto want = sim::ascii_folded(name);
  for (auto s = it->begin(); s != it->end(); ++s)
    if (sim::ascii_folded(s.key()) == want) return &*s;
  return nullptr;
}

// Writes the member names that status_from reads back; a renamed one would quietly read as its
// fallback there.
nlohmann::json status_json(const ServiceStatus& s) {
  return {{"service_type", s.service_type},
          {"current_state", s.current_state},
          {"controls_accepted", s.controls_accepted},
          {"win32_exit_code", s.win32_exit_code},
          {"service_specific_exit_code", s.service_specific_exit_code},
          {"checkpoint", s.checkpoint},
          {"wait_hint", s.wait_hint}};
}

// A record with no status object gives a default ServiceStatus, while a status object lacking its
// state reads as stopped.
ServiceStatus status_from(const nlohmann::json& record) {
  ServiceStatus s;
  auto it = record.find("status");
  if (it == record.end() || !it->is_object()) return s;
  s.service_type = u32(*it, "service_type", kServiceWin32OwnProcess);
  s.current_state = u32(*it, "current_state", kServiceStopped);
  s.controls_accepted = u32(*it, "controls_accepted");
  s.win32_exit_code = u32(*it, "win32_exit_code");
  s.service_specific_exit_code = u32(*it, "service_specific_exit_code");
  s.checkpoint = u32(*it, "checkpoint");
  s.wait_hint = u32(*it, "wait_hint");
  return s;
}

// Counts a crash and, if the chosen action is a restart, sets the time for it. It starts nothing
// itself: refresh does that, possibly in a much later call. Without configured failure actions not
// even the count is kept.
void note_failure(nlohmann::json& record, std::int64_t now) {
  auto actions = record.find("failure_actions");
  if (actions == record.end() || !actions->is_object()) return;
  const auto reset_ms = static_cast<std::int64_t>(u32(*actions, "reset_period_s")) * 1000;
  std::uint32_t failures = u32(record, "failures");
  // A long enough quiet time starts the count afresh. With a reset period of 60 s, a last failure
  // at 100000 and now at 170000, 70000 exceeds 60000, so this failure counts as the first.
  if (record.contains("last_failure_ms") && now - record["last_failure_ms"].get<std::int64_t>() > reset_ms)
    failures = 0;
  record["failures"] = ++failures;
  record["last_failure_ms"] = now;
  const auto& list = (*actions)["actions"];
  if (!list.is_array() || list.empty()) return;
  // The nth failure takes the nth action and the last one repeats. With three actions, failure 1
  // takes index 0 and failure 5 takes min(5, 3) - 1 = 2. The count is at least 1 here, so the
  // index cannot drop below 0.
  const auto& action = list[std::min<std::size_t>(failures, list.size()) - 1];
  if (u32(action, "type") != FailureAction::Restart) return;
  std::uint32_t delay = u32(action, "delay_ms");
  record["events"].push_back(fmt::format("restart after {} ms", delay));
  // The computer's setting replaces the configured delay after the event is recorded. With 60000
  // configured and 50 set, the event says 60000 ms but the restart is due after 50.
  auto settings = computer_settings();
  if (auto it = settings.find("restart_delay_ms"); it != settings.end() && it->is_number_unsigned())
    delay = it->get<std::uint32_t>();
  record["restart_at_ms"] = now + delay;
}

// Every record is refreshed before `change` runs, so the callback sees ended processes already
// cleared. Even a plain query can therefore record a crash, launch a due restart or erase a
// deleted service.
ql_core::Status update_services(const std::function<void(nlohmann::json&)>& change) {
  return update_file(kServicesFile, [&](nlohmann::json& doc) {
    if (!doc["services"].is_object()) doc["services"] = nlohmann::json::object();
    const auto now = now_ms();
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
    // advances by itself only when the record stays.
    for (auto s = doc["services"].begin(); s != doc["services"].end();) {
      refresh(*s, s.key(), now);
      // A service marked for deletion goes once it has stopped.
      if (s->value("marked_for_delete", false) && !s->contains("pid")) s = doc["services"].erase(s);
      else ++s;
    }
    change(doc);
    // Stored even if the callback changed nothing or found an error, because the refresh may have
    // altered records or started a process whose id must not be lost.
    return true;
  });
}

}  // namespace sim

namespace {

using sim::find_service;
using sim::update_services;

// Runs `body` on the service's record under the lock; 1060 when it is gone.
template <class T>
ql_core::Result<T> with_service(const ServiceHandle& service, std::uint32_t needed,
                                const std::function<ql_core::Result<T>(nlohmann::json&)>& body) {
  // The rights granted when the handle was opened decide, before the lock is taken. All needed
  // bits must be present, not just one of them.
  if ((service.access & needed) != needed) return fail_os(win32::kAccessDenied);
  // Stands unless the record is found and the body replaces it. A body's error does not undo its
  // edits, so bodies make their checks before changing the record.
  ql_core::Result<T> result = fail_os(win32::kServiceDoesNotExist);
  auto stored = update_services([&](nlohmann::json& doc) {
    if (auto* record = find_service(doc, service.name)) result = body(*record);
  });
  // A failed write outranks the body's result, since a change that was not stored must not be
  // reported as done.
  if (!stored) return std::unexpected(stored.error());
  return result;
}

nlohmann::json settings_json(const ServiceSettings& s) {
  return {{"service_type", s.service_type},
          {"start_type", s.start_type},
          {"error_control", s.error_control},
          {"binary_path", s.binary_path},
          {"display_name", s.display_name}};
}

bool elevated() {
  auto e = token_elevated();
  return e && *e;
}

}  // namespace

ql_core::Result<ScManager> open_sc_manager(std::uint32_t access) {
  // Connecting alone is open to everyone; any further right needs elevation. The granted bits are
  // kept in the handle, and open_service and create_service test them.
  if ((access & ~kScManagerConnect) != 0 && !elevated()) return fail_os(win32::kAccessDenied);
  return ScManager{access};
}

ql_core::Result<ServiceHandle> open_service(const ScManager& manager, std::string_view name, std::uint32_t access) {
  if (!(manager.access & kScManagerConnect)) return fail_os(win32::kAccessDenied);
  // Changing, starting, stopping or deleting a service needs an elevated process.
  if ((access & ~(kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate)) != 0 && !elevated())
    return fail_os(win32::kAccessDenied);
  ql_core::Result<ServiceHandle> result = fail_os(win32::kServiceDoesNotExist);
  auto stored = update_services([&](nlohmann::json& doc) {
    auto* record = find_service(doc, name);
    if (!record) return;
    // A marked service cannot be opened again, yet handles opened earlier keep working through
    // with_service until the record goes.
    if (record->value("marked_for_delete", false)) result = fail_os(win32::kServiceMarkedForDelete);
    else result = ServiceHandle{std::string(name), access};
  });
  if (!stored) return std::unexpected(stored.error());
  return result;
}

ql_core::Result<ServiceHandle> create_service(const ScManager& manager, std::string_view name, std::uint32_t access,
                                              const ServiceSettings& settings) {
  if (!(manager.access & kScManagerCreateService)) return fail_os(win32::kAccessDenied);
  // The name becomes part of the path services/<name>.stderr.log, so a separator in it would move
  // the log into another folder.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || settings.binary_path.empty())
    return fail_os(win32::kInvalidParameter);
  // The name being taken is the starting answer; only the insertion at the end of the callback
  // replaces it with a handle.
  ql_core::Result<ServiceHandle> result = fail_os(win32::kServiceExists);
  auto stored = update_services([&](nlohmann::json& doc) {
    // A marked service holds its name until its process has ended and an update erases the record,
    // so creating it again can fail for a while.
    if (auto* record = find_service(doc, name)) {
      if (record->value("marked_for_delete", false)) result = fail_os(win32::kServiceMarkedForDelete);
      return;
    }
    // There is no "pid" member, which is how the other functions know that no process exists.
    doc["services"][std::string(name)] = {{"settings", settings_json(settings)},
                                         {"account", "LocalSystem"},
                                         {"dependencies", nlohmann::json::array()},
                                         {"description", ""},
                                         {"status", sim::status_json(ServiceStatus{})},
                                         {"reports", nlohmann::json::array()},
                                         {"events", nlohmann::json::array({"create"})}};
    result = ServiceHandle{std::string(name), access};
  });
  if (!stored) return std::unexpected(stored.error());
  return result;
}

ql_core::Status change_service_config(const ServiceHandle& service, const ServiceSettings& settings) {
  if (settings.binary_path.empty()) return fail_os(win32::kInvalidParameter);
  return with_service<void>(service, kServiceChangeConfig, [&](nlohmann::json& record) -> ql_core::Status {
    // Replaces all settings at once. A running process is left alone: launch reads the new command
    // line at the next start.
    record["settings"] = settings_json(settings);
    record["events"].push_back("change");
    return {};
  });
}

ql_core::Status set_service_description(const ServiceHandle& service, std::string_view description) {
  return with_service<void>(service, kServiceChangeConfig, [&](nlohmann::json& record) -> ql_core::Status {
    record["description"] = std::string(description);
    return {};
  });
}

ql_core::Status set_failure_actions(const ServiceHandle& service, const FailureActions& actions) {
  // Restart actions need the right to start the service as well.
  const bool restarts = std::any_of(actions.actions.begin(), actions.actions.end(),
                                    [](const FailureAction& a) { return a.type == FailureAction::Restart; });
  return with_service<void>(service, kServiceChangeConfig | (restarts ? kServiceStart : 0),
                            [&](nlohmann::json& record) -> ql_core::Status {
                              // Made an array explicitly so that an empty action list is stored as
                              // [] and not as null.
                              nlohmann::json list = nlohmann::json::array();
                              for (const auto& a : actions.actions) list.push_back({{"type", a.type}, {"delay_ms", a.delay_ms}});
                              // Absent texts are stored as null, which query_service_config reads
                              // back as absent because it accepts only strings. An empty string
                              // thus stays distinct from none.
                              record["failure_actions"] = {{"reset_period_s", actions.reset_period_s},
                                                           {"reboot_message", actions.reboot_message ? nlohmann::json(*actions.reboot_message) : nlohmann::json()},
                                                           {"command", actions.command ? nlohmann::json(*actions.command) : nlohmann::json()},
                                                           {"actions", list}};
                              return {};
                            });
}

ql_core::Status set_failure_actions_flag(const ServiceHandle& service, bool on_non_crash_failures) {
  return with_service<void>(service, kServiceChangeConfig, [&](nlohmann::json& record) -> ql_core::Status {
    record["failure_flag"] = on_non_crash_failures;
    return {};
  });
}

ql_core::Result<ServiceConfigView> query_service_config(const ServiceHandle& service) {
  return with_service<ServiceConfigView>(service, kServiceQueryConfig, [&](nlohmann::json& record) -> ql_core::Result<ServiceConfigView> {
    ServiceConfigView view;
    const auto& s = record["settings"];
    view.settings.service_type = s.value("service_type", 0u);
    view.settings.start_type = s.value("start_type", 0u);
    view.settings.error_control = s.value("error_control", 0u);
    view.settings.binary_path = s.value("binary_path", "");
    view.settings.display_name = s.value("display_name", "");
    view.account = record.value("account", "");
    for (const auto& d : record.value("dependencies", nlohmann::json::array())) view.dependencies.push_back(d.get<std::string>());
    view.description = record.value("description", "");
    // The view's failure_actions stays unset when none were ever stored, which differs from a
    // stored set with an empty list.
    if (auto it = record.find("failure_actions"); it != record.end() && it->is_object()) {
      FailureActions fa;
      fa.reset_period_s = it->value("reset_period_s", 0u);
      if ((*it)["reboot_message"].is_string()) fa.reboot_message = (*it)["reboot_message"].get<std::string>();
      if ((*it)["command"].is_string()) fa.command = (*it)["command"].get<std::string>();
      for (const auto& a : (*it)["actions"]) fa.actions.push_back({a.value("type", 0u), a.value("delay_ms", 0u)});
      view.failure_actions = fa;
    }
    view.failure_actions_on_non_crash_failures = record.value("failure_flag", false);
    return view;
  });
}

ql_core::Status start_service(const ServiceHandle& service, const std::vector<std::string>& args) {
  // The lock is released when this call returns, before the wait below. Holding it longer would
  // keep out every other writer of the database, including the one that sets "connected".
  auto started = with_service<void>(service, kServiceStart, [&](nlohmann::json& record) -> ql_core::Status {
    if (record.value("marked_for_delete", false)) return fail_os(win32::kServiceMarkedForDelete);
    // A process that has reported its stop may still be winding down: it counts as gone.
    if (record.contains("pid") && sim::status_from(record).current_state != kServiceStopped)
      return fail_os(win32::kServiceAlreadyRunning);
    return sim::launch(record, service.name, args);
  });
  if (!started) return started;
  // Wait for the process to connect to its dispatcher, as the manager does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    // A plain read does not refresh the records, so the loop has to check for itself whether the
    // process is still alive.
    auto doc = sim::read_file(sim::kServicesFile);
    auto* record = find_service(doc, service.name);
    if (!record) return fail_os(win32::kServiceDoesNotExist);
    if (record->value("connected", false)) return {};
    const bool alive = record->contains("pid") &&
                       sim::process_alive((*record)["pid"].get<std::int64_t>(), record->value("pid_start", ""));
    // A process that ends before connecting fails the start at once instead of using up the 30
    // seconds.
    if (!alive || std::chrono::steady_clock::now() > deadline) return fail_os(win32::kServiceRequestTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ql_core::Result<ServiceStatus> control_service(const ServiceHandle& service, std::uint32_t control) {
  // Control codes from 128 up keep this right. Lower codes must match a case below or are refused,
  // so each control is tied to the right it needs.
  std::uint32_t needed = kServiceUserDefinedControl;
  if (control == kServiceControlStop) needed = kServiceStop;
  else if (control == kServiceControlInterrogate) needed = kServiceInterrogate;
  else if (control == kServiceControlPause || control == kServiceControlContinue || control == kServiceControlParamChange ||
           (control >= kServiceControlNetBindAdd && control <= kServiceControlNetBindEnable))
    needed = kServicePauseContinue;
  else if (control < 128) return fail_os(win32::kInvalidParameter);  // only the system sends these
  return with_service<ServiceStatus>(service, needed, [&](nlohmann::json& record) -> ql_core::Result<ServiceStatus> {
    auto status = sim::status_from(record);
    // The refresh in this same locked call has already dropped the id of an ended process, so an
    // id still present was matched by its start time just before the signal.
    if (!record.contains("pid") || status.current_state == kServiceStopped) return fail_os(win32::kServiceNotActive);
    // While a start, stop or pause is in effect or pending, only interrogate gets through.
    if (status.current_state != kServiceRunning && control != kServiceControlInterrogate)
      return fail_os(win32::kServiceCannotAcceptControl);
    if (control == kServiceControlStop && !(status.controls_accepted & kServiceAcceptStop))
      return fail_os(win32::kInvalidServiceControl);
    const auto pid = static_cast<pid_t>(record["pid"].get<std::int64_t>());
    if (control == kServiceControlStop) {
      record["events"].push_back("stop");
      ::kill(pid, SIGTERM);
    } else {
      // The file is written after the signal is sent, but the lock is held until then, so a
      // receiver reading through read_file or update_file finds the control queued.
      record["controls"].push_back(control);
      ::kill(pid, SIGUSR1);
    }
    // This is the status from before the control took effect; callers must query again to see the
    // service react.
    return status;
  });
}

ql_core::Result<ServiceStatus> query_service_status(const ServiceHandle& service) {
  return with_service<ServiceStatus>(service, kServiceQueryStatus,
                                     [](nlohmann::json& record) -> ql_core::Result<ServiceStatus> { return sim::status_from(record); });
}

ql_core::Status delete_service(const ServiceHandle& service) {
  // Checked here because with_service hands its body only the record, while erasing needs the
  // whole document.
  if ((service.access & kDelete) == 0) return fail_os(win32::kAccessDenied);
  ql_core::Status result = fail_os(win32::kServiceDoesNotExist);
  auto stored = update_services([&](nlohmann::json& doc) {
    auto* record = find_service(doc, service.name);
    if (!record) return;
    if (record->value("marked_for_delete", false)) {
      result = fail_os(win32::kServiceMarkedForDelete);
      return;
    }
    result = {};
    // With a process still there the record is only marked, and update_services erases it once the
    // process has ended. Erasing it now would lose the id needed to follow that process.
    if (record->contains("pid")) {
      (*record)["marked_for_delete"] = true;
      return;
    }
    // Found by address because the handle's spelling may differ from the stored key. The loop must
    // stop after the erase, which invalidates both the iterator and record.
    for (auto it = doc["services"].begin(); it != doc["services"].end(); ++it)
      if (&*it == record) {
        doc["services"].erase(it);
        break;
      }
  });
  if (!stored) return stored;
  return result;
}

}  // namespace ql_winapi
