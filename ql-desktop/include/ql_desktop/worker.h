#pragma once
// The desktop worker's request loop: one request line in, one answer line out, strictly one
// at a time. The loop is given where lines come from, where answers go and what carries a
// request out, so that it runs the same over the process's standard streams and in tests.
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

namespace ql_desktop {

// The next input line as read (its line end included when it has one), nothing at the end
// of the input, or a read error.
using ReadLine = std::function<ql_core::Result<std::optional<std::string>>()>;
// Writes one whole answer line, line end included, and flushes it.
using WriteLine = std::function<ql_core::Status(std::string_view)>;
// Carries out one request: its `ok` value (null for an operation without one) or its failure.
using Dispatch = std::function<std::expected<nlohmann::json, Failure>(const Request&)>;

// Why a loop ended. All but the end of the input are worth a line on standard error.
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

// The account the worker runs as, DOMAIN\user, from the values of USERNAME and USERDOMAIN
// (absent when unset): the user alone when the domain is absent or empty; an empty user when
// USERNAME is unset or not UTF-8.
std::string session_user_from(const std::optional<std::string>& user, const std::optional<std::string>& domain);
// The same from this process's environment.
std::string session_user();

}  // namespace ql_desktop
