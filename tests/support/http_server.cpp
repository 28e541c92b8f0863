#include "http_server.h"

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ql_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, HttpResponse> routes;
  std::vector<std::string> ws_paths;
  std::vector<HttpRequestSeen> seen;
};

namespace {

asio::awaitable<void> echo(websocket::stream<tcp::socket> ws, std::atomic<std::size_t>& count) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++count;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    buffer.consume(buffer.size());
    if (wec) co_return;
  }
}

}  // namespace

asio::awaitable<void> HttpServer::connection(HttpServer* self, tcp::socket s) {
  auto* impl = self->impl_.get();
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(s, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    HttpResponse response{404, "text/plain", "not found", {}};
    bool ws = false;
    {
      std::lock_guard lock(impl->mu);
      impl->seen.push_back(
          {std::string(req.method_string()), std::string(req[http::field::host]), target});
      if (websocket::is_upgrade(req))
        for (const auto& p : impl->ws_paths) ws = ws || p == path;
      if (auto it = impl->routes.find(path); it != impl->routes.end()) response = it->second;
    }
    if (ws) {
      websocket::stream<tcp::socket> stream(std::move(s));
      auto [aec] = co_await stream.async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      co_await echo(std::move(stream), self->ws_messages_);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(response.status),
                                          req.version()};
    res.set(http::field::content_type, response.content_type);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : response.headers) res.set(k, v);
    res.body() = response.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> HttpServer::accept_loop(HttpServer* self) {
  for (;;) {
    auto [ec, socket] =
        co_await self->impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(self->impl_->io, connection(self, std::move(socket)), asio::detached);
  }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();

  asio::co_spawn(impl_->io, accept_loop(this), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::origin(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

void HttpServer::route(const std::string& path, HttpResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(response);
}

void HttpServer::route(const std::string& path, const std::string& html_body) {
  route(path, HttpResponse{200, "text/html; charset=utf-8", html_body, {}});
}

void HttpServer::websocket_echo(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_paths.push_back(path);
}

std::vector<HttpRequestSeen> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->seen)
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  return n;
}

std::string chromium_for_tests() {
  if (const char* p = std::getenv("CHROME_PATH"); p && *p) return p;
  return "/usr/bin/chromium";
}

std::vector<std::string> chromium_test_flags() {
  return {"--disable-gpu", "--host-resolver-rules=MAP *.test 127.0.0.1"};
}

bool running_as_root() {
  return ::geteuid() == 0;
}

std::vector<std::string> chromium_standalone_flags(const std::string& profile_dir) {
  std::vector<std::string> flags = {"--headless",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile_dir};
  if (running_as_root()) flags.push_back("--no-sandbox");
  for (auto& f : chromium_test_flags()) flags.push_back(f);
  return flags;
}

}  // namespace ql_test
