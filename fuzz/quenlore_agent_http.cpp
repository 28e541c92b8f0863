// What the server client makes of an answer's head and body, and the multipart form it
// writes from texts that come from pages. The input's first line is a Retry-After value;
// the rest is an error body, then ("\0"-separated) form parts of four lines each: name, file
// name (none when empty), content type, content.
//   Retry-After reads only as plain seconds; an error body is cut to valid UTF-8 of at most
// 500 bytes; a form's boundary is in no part, every part has exactly its two header lines,
// and the body holds the parts' contents unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/utf8.h"
#include "quenlore_agent/service/client.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

std::string_view cut(std::string_view& rest, char at) {
  const std::size_t end = rest.find(at);
  std::string_view head = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return head;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlore_agent;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view retry_after = cut(rest, '\n');

  if (auto seconds = retry_after_seconds(retry_after)) {
    check(retry_after.find_first_of("0123456789") != std::string_view::npos);
    check(retry_after_wait(*seconds) <= kRetryAfterCap);
  }
  HttpAnswer answer;
  answer.headers.emplace_back(std::string(retry_after), std::string(rest.substr(0, 64)));
  (void)answer.header("retry-after");

  const std::string_view error_body = cut(rest, '\0');
  const std::string text = cut_error_body(error_body);
  check(text.size() <= kErrorBodyCut && ql_core::is_valid_utf8(text));
  check(ApiError{ApiError::Kind::Status, {}, 503, std::nullopt, text}.text().find('\n') == std::string::npos);

  std::vector<FormPart> parts;
  while (!rest.empty() && parts.size() < 16) {
    std::string_view part = cut(rest, '\0');
    FormPart p;
    p.name = std::string(cut(part, '\n'));
    if (auto file = cut(part, '\n'); !file.empty()) p.file_name = std::string(file);
    p.content_type = std::string(cut(part, '\n'));
    p.content = part;
    parts.push_back(std::move(p));
  }
  const auto [body, content_type] = multipart_body(parts);
  const std::string_view prefix = "multipart/form-data; boundary=";
  check(content_type.starts_with(prefix));
  const std::string boundary = content_type.substr(prefix.size());
  const std::string delimiter = "--" + boundary;
  check(count(body, delimiter) == parts.size() + 1);
  check(body.ends_with(delimiter + "--\r\n"));
  std::size_t at = 0;
  for (const auto& p : parts) {
    check(p.content.find(boundary) == std::string_view::npos);
    check(body.compare(at, delimiter.size() + 2, delimiter + "\r\n") == 0);
    at += delimiter.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    check(head_end != std::string::npos);
    const std::string_view head(body.data() + at, head_end - at);
    // Two header lines, with no other line break in them.
    check(count(head, "\r\n") == 1 && head.find_first_of("\r\n") == head.find("\r\n"));
    check(head.find_first_of("\r\n", head.find("\r\n") + 2) == std::string_view::npos);
    at = head_end + 4;
    check(body.compare(at, p.content.size(), p.content) == 0);
    at += p.content.size();
    check(body.compare(at, 2, "\r\n") == 0);
    at += 2;
  }
  return 0;
}
