// Sends arbitrary bytes to a host gate as a browser's SOCKS5 greeting and request, and reads
// what it answers until it hangs up: whatever arrives, the gate answers in SOCKS5's shape and
// hangs up (no hang, no crash). Every host it would admit is mapped to "~NOTFOUND", so no
// connection leaves the gate. The same bytes are also read as a destination (first byte its
// address type) and as browser host rules.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ql_journey/browser/gate.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/run/control.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void check(bool holds) {
  if (!holds) std::abort();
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

// The gate's answers to the bytes: what it wrote before it hung up.
std::string exchange(std::string_view bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), the_gate().gate->port()));
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  char buf[512];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
    // A gate that neither answers nor hangs up within the limit is a fault.
    check(!ec);
    check(answer.size() <= 12);
  }
  // Closed with a reset, so that no connection lingers in TIME_WAIT.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string answer = exchange(bytes);
  // The method choice (2 bytes), then at most one reply (10 bytes).
  check(answer.size() <= 12);
  if (!answer.empty()) check(answer[0] == 5);
  if (answer.size() > 2) check(answer.size() == 12 && answer[2] == 5 && answer[3] != 0);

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
