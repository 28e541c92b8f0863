// Sends arbitrary bytes to a host gate as a browser's SOCKS5 greeting and request, and reads
// what it answers until it hangs up: whatever arrives, the gate answers in SOCKS5's shape and
// hangs up (no hang, no crash). Every host it would admit is mapped to "~NOTFOUND", so no
// connection leaves the gate. The same bytes are also read as a destination (first byte its
// address type) and as browser host rules.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ql_journey/browser/gate.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/run/control.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void check(bool holds, const char* what = "") {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

struct Gate {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<ql_journey::HostGate> gate;
  std::thread thread;

  Gate() {
    auto rules = std::make_shared<const ql_journey::HostRules>(
        ql_journey::HostRules::from_arguments({"--host-resolver-rules=MAP * ~NOTFOUND"}));
    auto started = ql_journey::HostGate::start(io.get_executor(), rules);
    check(started.has_value());
    gate = *started;
    gate->admit(std::make_shared<const std::vector<std::string>>(
                    std::vector<std::string>{"*.test", "127.0.0.1", "::1", "example.com"}),
                ql_journey::RunControl::create(ql_core::Duration{3600, 0}));
    thread = std::thread([this] { io.run(); });
  }
};

Gate& the_gate() {
  static Gate* gate = new Gate;  // lives as long as the process
  return *gate;
}

// The gate's answers to the bytes: what it wrote before it hung up. `reset` tells that it hung
// up with bytes of ours unread, whose reset may have cut its answer short.
std::string exchange(std::string_view bytes, bool& reset) {
  reset = false;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const tcp::endpoint gate(asio::ip::make_address_v4("127.0.0.1"), the_gate().gate->port());
  for (;;) {
    socket.connect(gate, ec);
    if (ec != asio::error::interrupted) break;
    socket.close(ec);  // an interrupted connect goes on: start afresh
  }
  check(!ec, ec.message().c_str());
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (std::size_t sent = 0; sent < bytes.size();) {
    sent += socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (ec && ec != asio::error::interrupted) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  char buf[512];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    if (ec == asio::error::interrupted) continue;  // libFuzzer's timer signal
    reset = ec == asio::error::connection_reset;
    if (ec == asio::error::eof || reset) break;
    // A gate that neither answers nor hangs up within the limit is a fault.
    check(!ec, ec.message().c_str());
    check(answer.size() <= 12, "answer too long");
  }
  // Closed with a reset, so that no connection lingers in TIME_WAIT.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  bool reset = false;
  const std::string answer = exchange(bytes, reset);
  // The method choice (2 bytes), then at most one reply (10 bytes), which refuses.
  check(answer.size() <= 12, "answer longer than 12");
  if (!answer.empty()) check(answer[0] == 5, "not version 5");
  if (answer.size() > 2) check(answer[2] == 5, "reply not version 5");
  if (answer.size() > 3) check(answer[3] != 0, "destination admitted");
  if (answer.size() > 2 && !reset) check(answer.size() == 12, "reply cut short");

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
