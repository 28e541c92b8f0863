#pragma once
// A small HTTP(S) server on 127.0.0.1 for tests.
// - Plain HTTP for browser tests: fixed routes (several host names can point at it through the
//   browser's host resolver rules) and WebSocket echo paths.
// - HTTPS with a test CA made at test time (`TestPki`), the client certificate optional or
//   required, for the fake agent listener.
// - Handlers that see the whole request and answer any status, headers and body, late, cut
//   short or not at all; every request is recorded whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::optional<std::string> client_cert;  // the subject of a verified client certificate

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// What a handler answers.
struct Reply {
  enum class Mode {
    Answer,   // the whole answer
    CutBody,  // the head with the full Content-Length, half the body, then the connection closes
    // The same, but the connection is reset (SO_LINGER 0) a moment after the half of the body.
    ResetBody,
    Close,    // the connection closes without an answer
    Hang,     // no answer at all while the server lives
    Endless,  // the head with chunked transfer coding, then chunks of the body for ever
    // The head with chunked transfer coding, then a chunk-size line whose extension runs on
    // for 96 MiB without ending, then the connection closes.
    EndlessChunkLine,
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer starts
  Mode mode = Mode::Answer;
  // While the delay runs, asked every 20 ms on the server's thread: a reply it gives is sent at
  // once instead (a long poll that answers as soon as there is something to say).
  std::function<std::optional<Reply>()> sooner;
  // Interim answers (1xx statuses) sent, in order, before the delay and the answer; a 103
  // carries a Link header.
  std::vector<int> interim;

  static Reply json(int status, std::string body) {
    return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
};
using Handler = std::function<Reply(const HttpRequestSeen&)>;

// A certificate and its private key, in PEM.
struct Pem {
  std::string cert;
  std::string key;
};

// Test certificates made once per test process with OpenSSL (EC P-256, valid for a day):
// a CA, a server certificate for 127.0.0.1 and localhost and a client certificate (and an
// expired one) issued by it, a server certificate for another name, and a second CA that nobody trusts with a
// server certificate of its own. Nothing of it is kept on disk.
struct TestPki {
  Pem ca;
  Pem server;        // 127.0.0.1, localhost
  Pem wrong_name;    // elsewhere.test only, issued by `ca`
  Pem client;        // CN=quenlore-test-client, issued by `ca`
  Pem expired_client;  // the same name, issued by `ca`, expired an hour ago
  Pem other_ca;
  Pem other_server;  // 127.0.0.1, localhost, issued by `other_ca`
  static const TestPki& shared();
};

enum class ClientCert { None, Optional, Required };

struct TlsSettings {
  Pem identity;              // the server's certificate and key
  std::string client_ca;     // PEM roots client certificates must chain to
  ClientCert client_cert = ClientCert::None;
};

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file of that name in the folder; its path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

class HttpServer {
 public:
  HttpServer();  // plain HTTP; listens on an ephemeral port at once
  // Plain HTTP on this port of 127.0.0.1; a port that cannot be bound is an exception
  // (boost::system::system_error) from here.
  explicit HttpServer(std::uint16_t port);
  // HTTPS; on `port` when given (it coming back after a server on it went down), as above.
  explicit HttpServer(TlsSettings tls, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" or "http://{host}:{port}" ("https://" with TLS).
  std::string origin(const std::string& host = "127.0.0.1") const;

  // Routes match the path without the query, for any host.
  void route(const std::string& path, HttpResponse response);
  void route(const std::string& path, const std::string& html_body);
  // A handler for a path (without the query); it runs on the server's thread. The path "*"
  // takes every request that nothing else takes.
  void handle(const std::string& path, Handler handler);
  // Files of `folder` answer GET requests that no route or handler takes ("/" and paths ending
  // in "/" give the folder's index.html); only regular files inside the folder are served.
  void serve_folder(std::filesystem::path folder);
  // Keep no record of requests (for a server that runs long).
  void forget_requests();
  // A path where WebSocket upgrades are accepted and every message is echoed back.
  void websocket_echo(const std::string& path);

  std::vector<HttpRequestSeen> requests() const;
  // How many requests (of any host) asked for this path.
  std::size_t count(const std::string& path) const;
  // TCP connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  std::size_t websocket_messages() const { return ws_messages_.load(); }

 private:
  struct Impl;
  void start(std::uint16_t port = 0);
  static boost::asio::awaitable<void> accept_loop(HttpServer* self);
  static boost::asio::awaitable<void> accepted(HttpServer* self, boost::asio::ip::tcp::socket socket);
  template <typename Stream>
  static boost::asio::awaitable<void> serve(HttpServer* self, Stream& stream, std::optional<std::string> client_cert);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> ws_messages_{0};
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string content;
};
// Splits a multipart/form-data body by the boundary its content type names; nothing when the
// body is not well formed.
std::optional<std::vector<MultipartPart>> read_multipart(std::string_view content_type, std::string_view body);

// A loopback port held bound with nothing listening on it: every connection to it is refused
// (a port the browser would not refuse by itself as unsafe).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback server that takes every connection and resets it at once (SO_LINGER 0), before
// it has read or sent anything.
class ResettingPort {
 public:
  ResettingPort();
  ~ResettingPort();
  ResettingPort(const ResettingPort&) = delete;
  ResettingPort& operator=(const ResettingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback listener whose queue is full: the system drops every further connection's first
// packet, as a site that drops packets does, and a connection to it times out.
class DroppingPort {
 public:
  DroppingPort();
  ~DroppingPort();
  DroppingPort(const DroppingPort&) = delete;
  DroppingPort& operator=(const DroppingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1, queued_ = -1;
  std::uint16_t port_ = 0;
};

// The browser for tests: CHROME_PATH when set, else /usr/bin/chromium.
std::string chromium_for_tests();
// Flags every test browser gets beyond the launch's own: no GPU, and *.test names resolved
// to 127.0.0.1, but nowhere.test, which has no address.
std::vector<std::string> chromium_test_flags();
// Whether the tests run as root (then the browser needs --no-sandbox).
bool running_as_root();
// The whole set for a browser a test starts by itself (not through the program's launch):
// headless, --no-sandbox as root, no GPU, no first-run or background traffic, the *.test
// mapping, and the given fresh profile directory.
std::vector<std::string> chromium_standalone_flags(const std::string& profile_dir);

}  // namespace ql_test
