#pragma once
// The desktop worker: `run_desktop_worker` is the whole life of the `desktop-worker` command.
// Its request loop reads one request line, carries it out and answers one line, strictly one
// at a time. The loop is given where lines come from, where answers go, where notes go and
// the clock its waits go by, so that it runs the same over the process's standard streams
// and in tests.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"
#include "ql_winapi/clock.h"

namespace ql_desktop {

// The next input line as read (its line end included when it has one), nothing at the end
// of the input, or a read error.
using ReadLine = std::function<ql_core::Result<std::optional<std::string>>()>;
// Writes one whole answer line, line end included, and flushes it.
using WriteLine = std::function<ql_core::Status(std::string_view)>;
// Carries out one request: its `ok` value (null for an operation without one) or its failure.
using Dispatch = std::function<std::expected<nlohmann::json, Failure>(const Request&)>;

// Why a loop ended. Only a failed write is worth a line on standard error.
enum class LoopEnd : std::uint8_t { EndOfInput, ReadFailed, NotUtf8, WriteFailed };

// Serves lines until the input ends, reading fails, a line is not UTF-8 or an answer cannot
// be written. A blank line (nothing but Unicode white space) gets no answer; a line that does
// not read as a request is answered with id 0 and the error "unreadable request: {}".
LoopEnd serve_requests(const ReadLine& read, const WriteLine& write, const Dispatch& dispatch);

// The answer line (with its line feed) for one input line without its line end, or nothing
// for a blank line.
std::optional<std::string> answer_line(std::string_view line, const Dispatch& dispatch);

// Reads bytes from `in` up to and including the next line feed, with no length limit.
ql_core::Result<std::optional<std::string>> read_line(std::FILE* in);

// A point relative to a window's top-left corner as a screen point; outside the window (or
// not finite) it fails with kind "error": "({x}, {y}) is outside the window ({w}×{h})".
std::expected<std::pair<std::int32_t, std::int32_t>, Failure> window_point_to_screen(double x, double y,
                                                                                     const Rect& window);

// Where the worker's lines come from and go, and its clock.
struct WorkerIo {
  ReadLine read;
  WriteLine write;
  // One line for the agent's log (standard error), without its line end.
  std::function<void(std::string_view)> note;
  ql_winapi::Clock* clock = nullptr;  // the steady clock when null
};

// Starts the tray icon (with the stop-sharing entry when `paired`), creates UI Automation and
// serves requests until the input ends; then closes the open app and the tray. 0 after the
// input ended (or a read failed or a line was not UTF-8, both silent, or a write failed: one
// note says so); 1 when
// UI Automation or the tray thread cannot be started ("desktop worker: {}"), before any
// request is read. `version` is what hello tells.
int run_worker(const WorkerIo& io, bool paired, std::string_view version);

// The same over standard input, output and error.
int run_desktop_worker(bool paired, std::string_view version);

// The account the worker runs as, DOMAIN\user, from the values of USERNAME and USERDOMAIN
// (absent when unset): the user alone when the domain is absent or empty; an empty user when
// USERNAME is unset or not UTF-8.
std::string session_user_from(const std::optional<std::string>& user, const std::optional<std::string>& domain);
// The same from this process's environment.
std::string session_user();

}  // namespace ql_desktop
