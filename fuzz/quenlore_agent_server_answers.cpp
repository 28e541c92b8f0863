// Reads arbitrary bytes as every answer body of the agent API that is decoded from JSON:
// enrollment, check-in, the results answer and an exploration poll. A refusal names its text
// position; what reads holds no more than the body gave.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenlore_agent/service/client.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

template <class T>
bool refused_with_position(const ql_core::Result<T>& r) {
  if (r) return false;
  check(r.error().message().find(" at line ") != std::string::npos);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlore_agent;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto enroll = read_enroll_response(body); !refused_with_position(enroll))
    check(enroll->instance_id.size() + enroll->token.size() <= size);

  if (auto checkin = read_checkin_response(body); !refused_with_position(checkin))
    check(!checkin->desired_artifact || checkin->desired_artifact->size() <= size);

  if (auto results = read_results_response(body); !refused_with_position(results)) {
    // Each item takes at least its braces and two keys.
    check(results->items.size() <= size / 8);
    for (const auto& item : results->items) check(item.status.size() <= size);
  }

  if (auto poll = read_explore_poll(body); !refused_with_position(poll)) {
    check(poll->requests.size() <= size / 8);
    for (const auto& request : poll->requests) check(request.op.size() <= size);
  }
  return 0;
}
