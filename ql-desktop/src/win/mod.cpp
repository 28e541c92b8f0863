// The worker's life: start-up, the dispatch of each request, and the end of the run.
#include "win/mod.h"

#include <cstdio>

#include <fmt/format.h>

#include "ql_desktop/worker.h"
#include "ql_winapi/sessions.h"
#include "ql_winapi/uia.h"
#include "ql_winapi/window.h"
#include "win/app.h"
#include "win/tray.h"
#include "win/util.h"

namespace ql_desktop {

namespace {

template <class T>
std::expected<nlohmann::json, Failure> carried(std::expected<T, Failure> r, nlohmann::json (*to_value)(const T&)) {
  if (!r) return std::unexpected(std::move(r.error()));
  return to_value(*r);
}

std::string loop_end_note(LoopEnd end, const std::string& read_error) {
  switch (end) {
    case LoopEnd::ReadFailed:
      return "desktop worker: stopped: " + read_error;
    case LoopEnd::NotUtf8:
      return "desktop worker: stopped: a request line is not UTF-8";
    case LoopEnd::WriteFailed:
      return "desktop worker: stopped: an answer could not be written";
    case LoopEnd::EndOfInput:
      break;
  }
  return {};
}

}  // namespace

Hello hello_facts(std::string_view version) {
  return Hello{1,
               std::string(version),
               ql_winapi::current_session_id(),
               session_user(),
               input_desktop_is_default(),
               ql_winapi::virtual_screen()};
}

std::expected<nlohmann::json, Failure> dispatch_request(const Request& request, WorkerState& state, Tray& tray,
                                                        WorkerEnv& env, std::string_view version) {
  switch (request.op.kind()) {
    case OpKind::Hello:
      return hello_to_value(hello_facts(version));
    case OpKind::Apps: {
      const auto apps = answer_apps(env.apps, env.clock);
      return app_list_to_value(apps);
    }
    case OpKind::Open: {
      const auto& open = std::get<Op::Open>(request.op.value);
      if (tray.journeys_paused()) return std::unexpected(Failure{FailureKind::Error, std::string(kPausedMessage)});
      auto entry = resolve_app(env, open.app);
      if (!entry) return std::unexpected(std::move(entry.error()));
      tray.set_status(open.context ? fmt::format("{} in {}", *open.context, entry->title) : entry->title);
      auto window = start_app(env, state, *entry);
      if (!window) {
        tray.set_status("idle");
        return std::unexpected(std::move(window.error()));
      }
      return window_to_value(window->record());
    }
    case OpKind::Close:
      close_app(env, state);
      tray.set_status("idle");
      return nullptr;
    case OpKind::Windows: {
      const auto windows = list_windows(state);
      return window_list_to_value(windows);
    }
    default:
      // Elements, input, pictures and text recognition come with the automation operations.
      return std::unexpected(
          Failure{FailureKind::Error, fmt::format("{} is not available in this build", op_name(request.op.kind()))});
  }
}

int run_worker(const WorkerIo& io, bool paired, std::string_view version) {
  ql_winapi::Clock& clock = io.clock ? *io.clock : ql_winapi::steady_clock();
  auto tray = Tray::start(paired, io.note);
  if (!tray) {
    io.note("desktop worker: " + tray.error().message());
    return 1;
  }
  auto automation = ql_winapi::create_automation();
  if (!automation) {
    io.note("desktop worker: " + automation.error().text());
    (*tray)->stop();
    return 1;
  }
  AppCache apps;
  WorkerEnv env{clock, apps, io.note};
  WorkerState state;
  state.uia.automation = std::move(*automation);

  std::string read_error;
  const ReadLine read = [&]() -> ql_core::Result<std::optional<std::string>> {
    auto line = io.read();
    if (!line) read_error = line.error().message();
    return line;
  };
  const LoopEnd end = serve_requests(read, io.write, [&](const Request& r) {
    return dispatch_request(r, state, **tray, env, version);
  });
  if (auto note = loop_end_note(end, read_error); !note.empty()) io.note(note);
  close_app(env, state);
  (*tray)->stop();
  return 0;
}

int run_desktop_worker(bool paired, std::string_view version) {
  // The loop is the only writer of standard output.
  ::flockfile(stdout);
  WorkerIo io;
  io.read = [] { return read_line(stdin); };
  io.write = [](std::string_view line) -> ql_core::Status {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
      return ql_core::fail("writing the answer failed");
    return {};
  };
  io.note = [](std::string_view line) { write_error_line(line); };
  const int status = run_worker(io, paired, version);
  ::funlockfile(stdout);
  return status;
}

}  // namespace ql_desktop
