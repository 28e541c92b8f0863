// Reads arbitrary bytes as a worker's request line and as an agent's answer line. A request
// that reads is written and read back to the same request; an answer that reads is written
// and read back to the same answer, and its `ok` goes through every record reader, whose
// records, written, read back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

template <class Read, class Write>
void round_trip(const nlohmann::json& value, Read&& read, Write&& write) {
  auto record = read(value);
  if (!record) {
    check(!record.error().message().empty());
    return;
  }
  auto again = read(write(*record));
  check(again && *again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ql_desktop;
  std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto request = parse_worker_request(line)) {
    const std::string text = serialize_request(*request);
    check(text.find('\n') == std::string::npos);
    auto again = parse_worker_request(text);
    check(again && *again == *request);
  } else {
    check(!request.error().message().empty());
  }

  auto response = deserialize_response(line);
  if (!response) {
    check(!response.error().message().empty());
    return 0;
  }
  const std::string text = serialize_response(*response);
  check(text.find('\n') == std::string::npos);
  auto again = deserialize_response(text);
  check(again && *again == *response);
  if (!response->ok) return 0;
  const nlohmann::json& ok = *response->ok;
  round_trip(ok, hello_from_value, hello_to_value);
  round_trip(ok, app_list_from_value, [](const auto& apps) { return app_list_to_value(apps); });
  round_trip(ok, window_list_from_value, [](const auto& windows) { return window_list_to_value(windows); });
  round_trip(ok, window_from_value, window_to_value);
  round_trip(ok, element_from_value, element_to_value);
  round_trip(ok, node_from_value, node_to_value);
  round_trip(ok, image_from_value, image_to_value);
  if (auto apps = app_list_from_value(ok)) (void)serialize_app_list(*apps);
  return 0;
}
