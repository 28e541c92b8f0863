/*
 * Answers requests one line at a time: a line comes in, is checked and parsed, goes through the
 * dispatch, and one line goes back before the next is read. Reading, writing and dispatch are
 * passed in as callables, so the loop itself knows nothing of streams or windows. A bad request is
 * answered with a failure and the loop goes on, while a failed read, the end of input, invalid
 * UTF-8 or a failed write ends it. Beside the loop stand a stdio line reader and two helpers for
 * window points and the session's user name.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "ql_desktop/worker.h"

namespace ql_desktop {

// A blank line gives nullopt, which the loop takes as nothing to answer. When the request cannot
// be parsed, no id is known, so the failure goes out with the response's default id.
std::optional<std::string> answer_line(std::string_view line, const Dispatch& dispatch) {
  if (ql_core::trim_white_space(line).empty()) return std::nullopt;
  Response response;
  // The whole line, untrimmed: the reader allows white space around the object itself.
  if (auto request = parse_worker_request(line); !request) {
    response.err = Failure{FailureKind::Error, "unreadable request: " + request.error().message()};
  } else {
    response.id = request->id;
    if (auto done = dispatch(*request)) response.ok = std::move(*done);
    else response.err = std::move(done.error());
  }
  std::string out = serialize_response(response);
  out += '\n';
  return out;
}

LoopEnd serve_requests(const ReadLine& read, const WriteLine& write, const Dispatch& dispatch) {
  for (;;) {
    auto next = read();
    if (!next) return LoopEnd::ReadFailed;
    if (!*next) return LoopEnd::EndOfInput;
    std::string_view line = **next;
    if (!ql_core::is_valid_utf8(line)) return LoopEnd::NotUtf8;
    // Strips one line ending: a carriage return goes only when a line feed followed it. The view
    // points into `next`, so it is good for this turn of the loop only.
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    auto answer = answer_line(line, dispatch);
    if (!answer) continue;
    if (!write(*answer)) return LoopEnd::WriteFailed;
  }
}

ql_core::Result<std::optional<std::string>> read_line(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return ql_core::failf("reading the input: {}", std::strerror(errno));
      // A last line without a line feed is read in full.
      return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    }
    // The line feed is kept, so an empty line arrives as "\n" and cannot be mistaken for the end
    // of input, which is nullopt.
    line.push_back(static_cast<char>(c));
    if (c == '\n') return std::optional<std::string>(std::move(line));
  }
}

std::expected<std::pair<std::int32_t, std::int32_t>, Failure> window_point_to_screen(double x, double y,
                                                                                     const Rect& window) {
  // Not-finite values fail every comparison, so they land outside too.
  if (x >= 0 && x < window.width && y >= 0 && y < window.height) {
    // Added in 64 bits so the sum cannot overflow. With the window at x = -1920, a point at 10.7
    // is truncated to 10 and lands at -1910.
    const auto sx = static_cast<std::int64_t>(window.x) + static_cast<std::int64_t>(std::trunc(x));
    const auto sy = static_cast<std::int64_t>(window.y) + static_cast<std::int64_t>(std::trunc(y));
    return std::pair{static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy)};
  }
  return std::unexpected(Failure{
      FailureKind::Error, fmt::format("({}, {}) is outside the window ({}\u00d7{})", ql_core::decimal_text(x),
                                      ql_core::decimal_text(y), window.width, window.height)});
}

std::string session_user_from(const std::optional<std::string>& user, const std::optional<std::string>& domain) {
  // A name that is not UTF-8 counts as missing.
  const std::string name = user && ql_core::is_valid_utf8(*user) ? *user : std::string();
  if (domain && !domain->empty() && ql_core::is_valid_utf8(*domain)) return *domain + "\\" + name;
  return name;
}

std::string session_user() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return session_user_from(env("USERNAME"), env("USERDOMAIN"));
}

}  // namespace ql_desktop
