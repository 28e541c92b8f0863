// Processes of the simulated computer: each a real stand-in child process.
#include "ql_winapi/process.h"

#include "ql_winapi/shell.h"
#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;

std::expected<ProcessHandle, OsError> start_program(std::string_view program, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& working_dir) {
  auto lock = lock_and_advance();
  auto& s = state();
  // Checked before the event is recorded, so a refused folder leaves no event, whereas a start
  // that fails further down does.
  if (working_dir && !s.folders.contains(path_key(*working_dir)))
    return std::unexpected(OsError{267, "The directory name is invalid."});
  std::string event = "start " + command_line(program, args);
  if (working_dir) event += " in " + *working_dir;
  s.events.push_back(std::move(event));
  // The arguments and the folder appear only in the event; the process is started from the program
  // name and the session.
  auto p = start_process(s, std::string(program), s.session);
  if (!p) return std::unexpected(p.error());
  advance(s);
  return ProcessHandle((*p)->pid, *p);
}

std::expected<std::uint32_t, ActivationFailure> activate_packaged_app(std::string_view app_user_model_id) {
  auto lock = lock_and_advance();
  auto& s = state();
  // The flag is true when the activation manager itself fails, before any event is recorded, and
  // false when the app is the cause.
  if (s.activation_manager_error) return std::unexpected(ActivationFailure{true, *s.activation_manager_error});
  s.events.push_back("activate " + std::string(app_user_model_id));
  for (const auto& item : s.packaged) {
    if (ascii_lower(item.value("id", std::string())) != ascii_lower(app_user_model_id)) continue;
    // An app set up to fail stops here with no process started. Missing fields read as 0 and an
    // empty text.
    if (auto e = item.value("activation_error", nlohmann::json()); e.is_object())
      return std::unexpected(ActivationFailure{false, WinError{e.value("hresult", 0u), e.value("message", std::string())}});
    auto p = start_process(s, item.value("image", std::string()), s.session);
    // Callers expect an HRESULT-style error, so the Win32 code of the failed start is converted.
    if (!p) return std::unexpected(ActivationFailure{false, WinError::from_win32(p.error().code, p.error().message)});
    advance(s);
    return (*p)->pid;
  }
  return std::unexpected(ActivationFailure{false, WinError{0x80270254u, "The app is not installed."}});
}

std::vector<ProcessFacts> running_processes() {
  auto lock = lock_and_advance();
  std::vector<ProcessFacts> out;
  for (const auto& p : state().processes) {
    if (p->ended) continue;
    // A process with an unreadable image is still listed, only without its path.
    out.push_back(ProcessFacts{p->pid, p->image_unreadable ? std::nullopt : std::optional<std::string>(p->image),
                               p->session});
  }
  return out;
}

// An empty result has two meanings: no running process has this id, or its image cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid) {
  auto lock = lock_and_advance();
  for (const auto& p : state().processes)
    if (!p->ended && p->pid == pid) return p->image_unreadable ? std::nullopt : std::optional<std::string>(p->image);
  return std::nullopt;
}

// The handle holds the Process object itself, and terminate_process casts it back, so it must be
// built from nothing else.
std::optional<ProcessHandle> open_process(std::uint32_t pid) {
  auto lock = lock_and_advance();
  for (const auto& p : state().processes)
    if (!p->ended && p->pid == pid) return ProcessHandle(pid, p);
  return std::nullopt;
}

bool terminate_process(const ProcessHandle& process, std::uint32_t exit_code) {
  auto lock = lock_and_advance();
  auto& s = state();
  // Works on the object in the handle and does not look the id up again, so another process with
  // the same id is not hit.
  auto p = std::static_pointer_cast<Process>(process.handle());
  if (!p || p->ended) return false;
  // The exit code goes only into the event; end_process is not given it.
  s.events.push_back("terminate " + p->image + " " + std::to_string(exit_code));
  end_process(s, *p);
  advance(s);
  return true;
}

}  // namespace ql_winapi
