#pragma once
// A small HTTP server on 127.0.0.1 for browser tests: serves fixed routes (several host names
// can point at it through the browser's host resolver rules), records every request it sees,
// and echoes WebSocket messages on the paths it is told to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ql_test {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpRequestSeen {
  std::string method;
  std::string host;    // the Host header as sent
  std::string target;  // path and query
};

class HttpServer {
 public:
  HttpServer();  // listens on an ephemeral port at once
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" or "http://{host}:{port}".
  std::string origin(const std::string& host = "127.0.0.1") const;

  // Routes match the path without the query, for any host.
  void route(const std::string& path, HttpResponse response);
  void route(const std::string& path, const std::string& html_body);
  // A path where WebSocket upgrades are accepted and every message is echoed back.
  void websocket_echo(const std::string& path);

  std::vector<HttpRequestSeen> requests() const;
  // How many requests (of any host) asked for this path.
  std::size_t count(const std::string& path) const;
  std::size_t websocket_messages() const { return ws_messages_.load(); }

 private:
  struct Impl;
  static boost::asio::awaitable<void> accept_loop(HttpServer* self);
  static boost::asio::awaitable<void> connection(HttpServer* self,
                                                 boost::asio::ip::tcp::socket socket);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> ws_messages_{0};
};

// The browser for tests: CHROME_PATH when set, else /usr/bin/chromium.
std::string chromium_for_tests();
// Flags every test browser gets beyond the launch's own: no GPU, and *.test names resolved
// to 127.0.0.1.
std::vector<std::string> chromium_test_flags();
// Whether the tests run as root (then the browser needs --no-sandbox).
bool running_as_root();
// The whole set for a browser a test starts by itself (not through the program's launch):
// headless, --no-sandbox as root, no GPU, no first-run or background traffic, the *.test
// mapping, and the given fresh profile directory.
std::vector<std::string> chromium_standalone_flags(const std::string& profile_dir);

}  // namespace ql_test
