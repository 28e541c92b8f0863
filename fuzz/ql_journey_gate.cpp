// Reads arbitrary bytes as a browser's SOCKS5 greeting and request, through the host gate's own
// reader fed from memory: whatever arrives, the gate answers in SOCKS5's shape and stops (no
// hang, no crash). Every host it would admit is mapped to "~NOTFOUND", so it never has a
// destination to connect to. The same bytes are also read as a destination (first byte its
// address type) and as browser host rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ql_journey/browser/gate.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/run/control.h"

namespace {

void check(bool holds, const char* what = "") {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// A gate whose listener is never served: the inputs are read from memory.
struct Gate {
  boost::asio::io_context io;
  std::shared_ptr<ql_journey::HostGate> gate;

  Gate() {
    auto rules = std::make_shared<const ql_journey::HostRules>(
        ql_journey::HostRules::from_arguments({"--host-resolver-rules=MAP * ~NOTFOUND"}));
    auto started = ql_journey::HostGate::start(io.get_executor(), rules);
    check(started.has_value());
    gate = *started;
    gate->admit(std::make_shared<const std::vector<std::string>>(
                    std::vector<std::string>{"*.test", "127.0.0.1", "::1", "example.com"}),
                ql_journey::RunControl::create(ql_core::Duration{3600, 0}));
  }
};

Gate& the_gate() {
  static Gate* gate = new Gate;  // lives as long as the process
  return *gate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto reading = the_gate().gate->read_request(bytes);
  const std::string& answer = reading.written;
  // The method choice (2 bytes), then at most one reply (10 bytes), which refuses: every host
  // it would admit is mapped to none.
  check(answer.size() <= 12, "answer longer than 12");
  if (!answer.empty()) check(answer.size() >= 2 && answer[0] == 5, "not version 5");
  if (answer.size() > 2) check(answer.size() == 12 && answer[2] == 5, "reply not version 5");
  if (answer.size() > 3) check(answer[3] != 0, "destination admitted");
  check(!reading.destination, "destination to connect to");

  if (size > 0) {
    if (auto host = ql_journey::socks_host(data[0], bytes.substr(1))) {
      check(!host->empty());
      // A name is one host: nothing in it that a URL would read as more.
      if (!host->starts_with('[')) check(host->find_first_of("/\\@?#:%[] ") == std::string::npos);
    }
  }
  auto rules = ql_journey::HostRules::from_arguments({"--host-resolver-rules=" + std::string(bytes)});
  if (auto to = rules.map("shop.test", 443)) check(!to->host.empty());
  return 0;
}
