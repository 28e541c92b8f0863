// The worker's life: start-up, the dispatch of each request, and the end of the run.
#include "win/mod.h"

#include <cstdio>

#include <fmt/format.h>

#include "ql_desktop/worker.h"
#include "ql_winapi/sessions.h"
#include "ql_winapi/uia.h"
#include "ql_winapi/window.h"
#include "win/actions.h"
#include "win/app.h"
#include "win/capture.h"
#include "win/input.h"
#include "streams.h"
#include "win/ocr.h"
#include "win/snapshot.h"
#include "win/uia.h"
#include "win/tray.h"
#include "win/util.h"

namespace ql_desktop {

namespace {

// Turns a typed result into the JSON answer with the given converter, and passes a failure on
// unchanged.
template <class T>
std::expected<nlohmann::json, Failure> carried(std::expected<T, Failure> r, nlohmann::json (*to_value)(const T&)) {
  if (!r) return std::unexpected(std::move(r.error()));
  return to_value(*r);
}

// A read that fails (a line that is not UTF-8 included) ends the run as the end of the input
// does, without a word: the agent's side has gone or broke the protocol.
std::string loop_end_note(LoopEnd end) {
  if (end == LoopEnd::WriteFailed) return "desktop worker: stopped: an answer could not be written";
  return {};
}

// For operations that can reach their goal in more than one way: the string they return is sent
// back under "method".
std::expected<nlohmann::json, Failure> method(std::expected<std::string, Failure> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return nlohmann::json{{"method", *r}};
}

// For operations with nothing to report: success becomes a JSON null, which is still a successful
// answer and not a failure.
std::expected<nlohmann::json, Failure> done(std::expected<void, Failure> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return nullptr;
}

}  // namespace

// Gathered anew on each call, since the input desktop and the virtual screen can change while the
// worker runs.
Hello hello_facts(std::string_view version) {
  return Hello{1,
               std::string(version),
               ql_winapi::current_session_id(),
               session_user(),
               input_desktop_is_default(),
               ql_winapi::virtual_screen()};
}

// Each case takes its arguments from the variant alternative that belongs to its kind, so `kind()`
// and `value` must agree or std::get throws. Element ids are looked up in the table in
// `state.uia`, which Open and Close empty, so an id from an earlier application is not carried
// over to the next.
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
      // The pause is tested before anything changes: a refused Open leaves the element table and
      // the application already open as they were.
      if (tray.journeys_paused()) return std::unexpected(Failure{FailureKind::Error, std::string(kPausedMessage)});
      state.uia.elements.clear();
      auto entry = resolve_app(env, open.app);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // The status is set before the start, so the tray names the application while it is still
      // coming up. A failed start puts it back to idle; a failed lookup above returns before the
      // status is touched.
      tray.set_status(open.context ? fmt::format("{} in {}", *open.context, entry->title) : entry->title);
      auto window = start_app(env, state, *entry);
      if (!window) {
        tray.set_status("idle");
        return std::unexpected(std::move(window.error()));
      }
      return window_to_value(window->record());
    }
    case OpKind::Close:
      state.uia.elements.clear();
      close_app(env, state);
      tray.set_status("idle");
      return nullptr;
    case OpKind::Windows: {
      const auto windows = list_windows(state);
      return window_list_to_value(windows);
    }
    // Three outcomes are kept apart: a failure is an error, a search without a match is a null
    // value, and a match is an element record.
    case OpKind::Find: {
      const auto& query = std::get<Op::Find>(request.op.value).query;
      if (query.ocr) {
        auto window = current_app_window(state);
        if (!window) return std::unexpected(std::move(window.error()));
        auto capture = capture_window(window->bounds);
        if (!capture) return std::unexpected(std::move(capture.error()));
        auto match = find_by_ocr(*capture, *query.ocr);
        if (!match) return std::unexpected(std::move(match.error()));
        if (!*match) return nullptr;
        // The match goes through the same element table as other elements, tied to the window it
        // was seen in.
        return element_to_value(register_ocr_match(state.uia.elements, *window, (*match)->text, (*match)->bounds));
      }
      auto found = find_elements(state.uia, app_windows(state, query.window), query);
      if (!found) return std::unexpected(std::move(found.error()));
      return *found ? element_to_value(**found) : nlohmann::json();
    }
    case OpKind::Click: {
      const auto& click = std::get<Op::Click>(request.op.value);
      return method(click_element(env, state, click.element, click.count));
    }
    case OpKind::ClickAt: {
      const auto& at = std::get<Op::ClickAt>(request.op.value);
      auto window = current_app_window(state);
      if (!window) return std::unexpected(std::move(window.error()));
      // The point is checked against the window before the focus moves, so a point outside fails
      // without bringing the window forward. Focus has to come before the click, because synthetic
      // input goes to whatever is in front.
      auto point = window_point_to_screen(at.x, at.y, window->bounds);
      if (!point) return std::unexpected(std::move(point.error()));
      if (auto focused = focus_app_window(env, state, window->handle); !focused)
        return std::unexpected(std::move(focused.error()));
      return done(click_at_point(env.clock, point->first, point->second, at.count));
    }
    case OpKind::Drag: {
      const auto& drag = std::get<Op::Drag>(request.op.value);
      // Both ends are resolved before any focus change or mouse input, so an unknown target
      // element cannot leave a drag half done. The window brought forward is that of the element
      // the drag starts from.
      auto from = element_click_point(state.uia.elements, drag.from);
      if (!from) return std::unexpected(std::move(from.error()));
      auto to = element_click_point(state.uia.elements, drag.to);
      if (!to) return std::unexpected(std::move(to.error()));
      auto window = element_window(state.uia.elements, drag.from);
      if (!window) return std::unexpected(std::move(window.error()));
      if (auto focused = focus_app_window(env, state, *window); !focused)
        return std::unexpected(std::move(focused.error()));
      return done(drag_between(env.clock, from->first, from->second, to->first, to->second));
    }
    case OpKind::Fill: {
      const auto& fill = std::get<Op::Fill>(request.op.value);
      return method(fill_element(env, state, fill.element, fill.value));
    }
    // Clearing is filling with an empty text, so it takes the same path and reports its method the
    // same way.
    case OpKind::Clear:
      return method(fill_element(env, state, std::get<Op::Clear>(request.op.value).element, ""));
    // Keys and text carry no target of their own and go to the foreground window, so both share
    // the focusing step and part ways after it.
    case OpKind::Press:
    case OpKind::Type: {
      auto window = current_app_window(state);
      if (!window) return std::unexpected(std::move(window.error()));
      if (auto focused = focus_app_window(env, state, window->handle); !focused)
        return std::unexpected(std::move(focused.error()));
      if (const auto* press = std::get_if<Op::Press>(&request.op.value)) return done(press_keys(env.clock, press->key));
      return done(type_text(env.clock, std::get<Op::Type>(request.op.value).text));
    }
    case OpKind::Screenshot: {
      auto window = current_app_window(state);
      if (!window) return std::unexpected(std::move(window.error()));
      return carried(take_screenshot(window->bounds, std::get<Op::Screenshot>(request.op.value).jpeg_quality),
                     image_to_value);
    }
    case OpKind::Snapshot: {
      // No particular window is asked for here. Without an open application the snapshot is titled
      // with an empty string.
      const auto windows = app_windows(state, std::nullopt);
      return node_to_value(take_snapshot(state.uia, windows, state.open_app ? state.open_app->title : ""));
    }
    case OpKind::ReadText: {
      auto window = current_app_window(state);
      if (!window) return std::unexpected(std::move(window.error()));
      auto capture = capture_window(window->bounds);
      if (!capture) return std::unexpected(std::move(capture.error()));
      if (const auto element = std::get<Op::ReadText>(request.op.value).element) {
        auto b = element_bounds(state.uia.elements, *element);
        if (!b) return std::unexpected(std::move(b.error()));
        // Adds in 64 bits and clamps, so an element at the edge of the 32-bit range cannot wrap
        // round to the other side.
        const auto grow = [](std::int32_t v, std::int64_t by) {
          return static_cast<std::int32_t>(std::clamp<std::int64_t>(v + by, INT32_MIN, INT32_MAX));
        };
        // The margin is put on all four sides: the origin moves back by 12 and the size grows by
        // 24. An element at (100, 40) of 50 by 20 is read from (88, 28) at 74 by 44.
        capture = crop_capture(*capture, Rect{grow(b->x, -kReadMargin), grow(b->y, -kReadMargin),
                                              grow(b->width, 2 * kReadMargin), grow(b->height, 2 * kReadMargin)});
        if (!capture) return std::unexpected(std::move(capture.error()));
      }
      auto text = read_text_by_ocr(*capture);
      if (!text) return std::unexpected(std::move(text.error()));
      return *text;
    }
  }
  // Every case above returns, so this is reached only by a kind that none of them names.
  return nullptr;
}

// Returns 1 when the tray or UI Automation cannot start, and 0 once the loop has run, whichever
// way it ended. The tray comes up first, so a later failure has to stop it before returning.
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
  // The environment holds references to the clock and this cache, so both must outlive it and are
  // set up first.
  AppCache apps;
  WorkerEnv env{clock, apps, io.note};
  WorkerState state;
  state.uia.automation = std::move(*automation);

  // One request is finished before the next is read, so the captured state is not used by two
  // requests at once.
  const LoopEnd end = serve_requests(io.read, io.write, [&](const Request& r) {
    return dispatch_request(r, state, **tray, env, version);
  });
  if (auto note = loop_end_note(end); !note.empty()) io.note(note);
  // An application still open when the loop ends is closed here, without waiting for a Close
  // request, and before the tray stops.
  close_app(env, state);
  (*tray)->stop();
  return 0;
}

int run_desktop_worker(bool paired, std::string_view version) {
  binary_standard_streams();
  private_standard_streams();
  // The loop is the only writer of standard output.
  lock_stream(stdout);
  // The three callables tie the loop to the standard streams: requests from standard input,
  // answers to standard output, notes to standard error, so a note can never land between answers.
  WorkerIo io;
  io.read = [] { return read_line(stdin); };
  io.write = [](std::string_view line) -> ql_core::Status {
    // Flushed after every answer, because the other side may wait for it before sending more. A
    // short write and a failed flush both count as failure, which ends the loop.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
      return ql_core::fail("writing the answer failed");
    return {};
  };
  io.note = [](std::string_view line) { write_error_line(line); };
  const int status = run_worker(io, paired, version);
  unlock_stream(stdout);
  return status;
}

}  // namespace ql_desktop
