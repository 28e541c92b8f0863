// Serves arbitrary bytes as the server's answer (head and body, plain or chunked) to one
// request of the server client, over loopback, and reads it as the client does: a success
// gives its body whole and within the limit, a status outside 2xx gives its cut body, and
// anything else is a transport error with a message. No hang: the server hangs up after the
// bytes. An input of odd length is asked for without its body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ql_core/log.h"
#include "quenlore_agent/service/client.h"

namespace {

namespace asio = boost::asio;

void check(bool holds) {
  if (!holds) std::abort();
}

// A loopback server that answers every request with the current input, then hangs up.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    check(listener_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    check(::listen(listener_, 64) == 0);
    socklen_t len = sizeof addr;
    check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  std::uint16_t port() const { return port_; }
  void set_answer(std::string_view bytes) {
    std::lock_guard lock(mu_);
    answer_.assign(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Until the client has let the connection go; then a reset, so none lingers in TIME_WAIT.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      linger reset{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(c);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

Server& server() {
  static Server* s = [] {
    ql_core::install_log_sinks({}, spdlog::level::off);
    return new Server;  // lives as long as the process
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlore_agent;
  // One client for every input: the server hangs up after each answer, so the client never
  // offers an earlier input's connection again.
  static asio::io_context* io = new asio::io_context;
  static const ApiClient api = [] {
    auto built = build_http_client("http://127.0.0.1:" + std::to_string(server().port()), TlsFiles{},
                                   HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)});
    check(built.has_value());
    return *built;
  }();
  server().set_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  const ReadBody read = size % 2 == 0 ? ReadBody::Yes : ReadBody::No;
  HttpRequest request;
  request.path = "/agent/v1/quenlore-agent/config";
  request.bearer = "t";
  auto done = asio::co_spawn(*io, send(api, std::move(request), read), asio::use_future);
  io->restart();
  io->run();
  const ApiResult<HttpAnswer> answer = done.get();
  if (answer) {
    check(answer->status >= 200 && answer->status <= 299);
    check(answer->body.size() <= size && answer->body.size() <= kMaxBody);
    check(read == ReadBody::Yes || answer->body.empty());
    (void)answer->header("Content-Type");
    return 0;
  }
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
