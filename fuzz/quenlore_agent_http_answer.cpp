// Reads arbitrary bytes as the server's answer (head and body, plain or chunked) to one request
// of the server client, through the transport's own reader fed from memory, and judged as the
// client judges it: a success gives its body whole and within the limit, a status outside 2xx
// gives its cut body, and anything else is a transport error with a message. The bytes are all
// the server says before it hangs up. An input of odd length is asked for without its body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlore_agent/service/client.h"
#include "service/http_transport.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlore_agent;
  const ReadBody read = size % 2 == 0 ? ReadBody::Yes : ReadBody::No;
  bool keep = false;
  const ApiResult<HttpAnswer> answer =
      read_answer_in_memory(std::string_view(reinterpret_cast<const char*>(data), size), read, keep);
  if (answer) {
    check(answer->status >= 200 && answer->status <= 299);
    check(answer->body.size() <= size && answer->body.size() <= kMaxBody);
    check(read == ReadBody::Yes || answer->body.empty());
    (void)answer->header("Content-Type");
    return 0;
  }
  // Only a success that was read whole leaves the connection to serve again.
  check(!keep);
  const ApiError& e = answer.error();
  if (e.kind == ApiError::Kind::Status) {
    check(e.status < 200 || e.status > 299);
    check(e.body.size() <= kErrorBodyCut);
  } else {
    check(!e.message.empty());
  }
  check(!e.text().empty());
  return 0;
}
