// The HTTPS client of the agent API: Boost.Beast over asio::ssl with OpenSSL.
//
// Peer and host-name verification are always on. Redirects are not followed (a 3xx is a
// Status error). A success body is read up to 64 MiB into memory of its own; an error body
// only as far as its 500-byte cut needs. Keep-alive connections wait in a pool shared by
// concurrent calls. Tokens and the Authorization header are never logged.
#include "quenlore_agent/service/client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <variant>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/os_error.h"
#include "ql_core/record_json.h"
#include "ql_core/sync.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "quenlore_agent/service/runner_token.h"

namespace quenlore_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ql_core::Result;

namespace {

const char kLogTarget[] = "quenlore_agent::service::client";

// ---------------------------------------------------------------------------------------------
// OpenSSL helpers

// The queued OpenSSL errors as one text (and the queue emptied).
std::string openssl_errors(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += ": ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

// A file's whole content, or the system's error text.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ql_core::fail(ql_core::os_error_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return ql_core::fail(ql_core::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

// Overwrites a text that held key material before it is freed.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The client identity: certificate (chain) and private key read from one PEM buffer.
ql_core::Status use_identity(ssl::context& ctx, std::string_view pem) {
  auto certs = pem_certificates(pem);
  if (certs.empty()) return ql_core::fail("client identity: no certificate found in the PEM text");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return ql_core::fail("client identity: no private key found in the PEM text");
  }
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_use_certificate(native, certs[0].get()) != 1)
    return ql_core::fail("client identity: " + openssl_errors("the certificate was refused"));
  for (std::size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(native, certs[i].get()) != 1)
      return ql_core::fail("client identity: " + openssl_errors("a chain certificate was refused"));
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    return ql_core::fail("client identity: " + openssl_errors("the private key does not match the certificate"));
  return {};
}

// Adds every certificate of a PEM bundle as a trusted root.
ql_core::Status add_roots(ssl::context& ctx, std::string_view pem) {
  auto certs = pem_certificates(pem);
  if (certs.empty()) return ql_core::fail("CA bundle: no certificate found in the PEM text");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& cert : certs)
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // The same certificate twice is harmless.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return ql_core::fail("CA bundle: " + openssl_errors("a certificate was refused"));
    }
  return {};
}

// A cancelled operation ends its coroutine with an exception, so that a time-out race sees
// the cancellation and not a value.
void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------------------------------------
// Connections

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string host_header;
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What a connection holds of an answer before the parser takes it. Bodies go to memory of
// their own, so only a head, a chunk-size line or a trailer sits here: one that never ends
// must not grow it without end.
constexpr std::size_t kMaxBuffered = 1024 * 1024;

struct Connection {
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer{kMaxBuffered};
  bool reused = false;
};

beast::tcp_stream& tcp_layer(Connection& c) {
  if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&c.stream)) return **p;
  return std::get<std::unique_ptr<TlsStream>>(c.stream)->next_layer();
}

// Whether an idle pooled connection can carry another request: still open, and nothing has
// arrived on it since its last answer (a server that closed it, or said anything unasked, has
// ended it for us).
bool still_usable(Connection& c) {
  if (c.buffer.size() != 0) return false;
  auto& socket = tcp_layer(c).socket();
  if (!socket.is_open()) return false;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A failure of one exchange: its text, and whether the server cannot have seen the request
// (not one byte of it was written), so that a fresh connection may try once more.
struct ExchangeError {
  std::string message;
  bool unsent = false;
};

// Memory for one success body, mapped for it alone: pages are taken only as bytes arrive, so
// a body never holds more than it has read, and all of them go back to the system when it is
// freed, whatever the allocator would have kept.
class BodyMemory {
 public:
  explicit BodyMemory(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) return;
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<char*>(p);
  }
  ~BodyMemory() {
    if (base_) ::munmap(base_, capacity_);
  }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;
  int error() const { return error_; }
  char* data() const { return base_; }

 private:
  char* base_ = nullptr;
  std::size_t capacity_ = 0;
  int error_ = 0;
};

}  // namespace

class HttpClient {
 public:
  HttpClient(ssl::context tls, HttpTimeouts timeouts) : tls_(std::move(tls)), timeouts_(timeouts) {}

  asio::awaitable<ApiResult<HttpAnswer>> send(std::string url, const HttpRequest& request, ReadBody read);

 private:
  asio::awaitable<std::unique_ptr<Connection>> connect(const Endpoint& endpoint);
  asio::awaitable<std::expected<HttpAnswer, ExchangeError>> exchange(Connection& c, const Endpoint& endpoint,
                                                                     http::request<http::string_body>& req,
                                                                     ReadBody read, bool& keep);
  asio::awaitable<ApiResult<HttpAnswer>> attempt(std::string url, Endpoint endpoint,
                                                 http::request<http::string_body> req, ReadBody read);
  std::unique_ptr<Connection> take_idle(const std::string& key);
  void put_idle(const std::string& key, std::unique_ptr<Connection> c);

  ssl::context tls_;
  HttpTimeouts timeouts_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

namespace {

constexpr std::size_t kMaxIdlePerHost = 8;

std::string url_error(const std::string& url, std::string_view cause) {
  return "error sending request for url (" + url + "): " + std::string(cause);
}

// The request's endpoint and target from an absolute URL.
Result<std::pair<Endpoint, std::string>> split_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return ql_core::fail("invalid server URL " + url + ": " + parsed.error().message());
  const auto& u = *parsed;
  Endpoint e;
  if (u.scheme() == "https") {
    e.tls = true;
  } else if (u.scheme() != "http") {
    return ql_core::fail("invalid server URL " + url + ": the scheme must be https or http");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return ql_core::fail("invalid server URL " + url + ": no host");
  if (u.has_userinfo()) return ql_core::fail("invalid server URL: user names and passwords do not belong in it");
  e.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                          : std::string(u.encoded_host());
  e.port = u.has_port() ? std::string(u.port()) : (e.tls ? "443" : "80");
  e.host_header = std::string(u.encoded_host_and_port());
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  return std::pair{std::move(e), std::move(target)};
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::unique_ptr<Connection> HttpClient::take_idle(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  while (!it->second.empty()) {
    auto c = std::move(it->second.back());
    it->second.pop_back();
    if (still_usable(*c)) return c;
  }
  return nullptr;
}

void HttpClient::put_idle(const std::string& key, std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  auto& list = idle_[key];
  if (list.size() < kMaxIdlePerHost) list.push_back(std::move(c));
}

asio::awaitable<std::unique_ptr<Connection>> HttpClient::connect(const Endpoint& endpoint) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(rec);
  if (rec) throw std::runtime_error("resolving " + endpoint.host + ": " + ql_core::error_code_text(rec));
  auto c = std::make_unique<Connection>();
  if (!endpoint.tls) {
    auto stream = std::make_unique<PlainStream>(executor);
    auto [cec, ep] = co_await stream->async_connect(results, asio::as_tuple(asio::use_awaitable));
    throw_if_cancelled(cec);
    if (cec) throw std::runtime_error("connecting: " + ql_core::error_code_text(cec));
    c->stream = std::move(stream);
    co_return c;
  }
  auto stream = std::make_unique<TlsStream>(executor, tls_);
  SSL* native = stream->native_handle();
  // Host-name (or address) verification on every connection, and SNI for names.
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ip = is_ip_literal(endpoint.host);
  if (ip ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) != 1
         : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0) != 1)
    throw std::runtime_error("cannot set the host name to verify");
  if (!ip && SSL_set_tlsext_host_name(native, endpoint.host.c_str()) != 1)
    throw std::runtime_error("cannot set the server name");
  auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(results, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(cec);
  if (cec) throw std::runtime_error("connecting: " + ql_core::error_code_text(cec));
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(hec);
  if (hec) {
    std::string why = ql_core::error_code_text(hec);
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(verify));
    throw std::runtime_error("TLS handshake failed: " + why);
  }
  c->stream = std::move(stream);
  co_return c;
}

namespace {

template <typename Stream>
asio::awaitable<std::expected<HttpAnswer, ExchangeError>> exchange_on(Stream& stream, beast::flat_buffer& buffer,
                                                                      http::request<http::string_body>& req,
                                                                      ReadBody read, bool& keep) {
  keep = false;
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(wec);
  // Once a byte of the request is out, the server may have acted on it: sending it again could
  // deliver results twice, so only a request not begun is tried again.
  if (wec) co_return std::unexpected(ExchangeError{ql_core::error_code_text(wec), wn == 0});
  http::response_parser<http::empty_body> head;
  head.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(hec);
  if (hec) co_return std::unexpected(ExchangeError{ql_core::error_code_text(hec)});
  HttpAnswer answer;
  const auto& h = head.get();
  answer.status = static_cast<std::uint16_t>(h.result_int());
  for (const auto& field : h) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const bool success = answer.status >= 200 && answer.status <= 299;
  const bool may_keep = h.keep_alive();

  if (!success) {
    // Only as much of an error body as its cut needs; the connection is not kept.
    http::response_parser<http::buffer_body> body(std::move(head));
    std::string text(kErrorBodyCut, '\0');
    std::size_t got = 0;
    while (!body.is_done() && got < text.size()) {
      body.get().body().data = text.data() + got;
      body.get().body().size = text.size() - got;
      auto [bec, bn] = co_await http::async_read_some(stream, buffer, body, asio::as_tuple(asio::use_awaitable));
      throw_if_cancelled(bec);
      got = text.size() - body.get().body().size;
      if (bec == http::error::need_buffer) continue;
      if (bec) {
        got = 0;  // a body that cannot be read counts as empty
        break;
      }
    }
    text.resize(got);
    auto kept = std::make_shared<const std::string>(std::move(text));
    answer.body = *kept;
    answer.body_storage = std::move(kept);
    co_return answer;
  }
  if (read == ReadBody::No) {
    // Drain a short body so the connection can serve again; else let it go.
    if (!head.content_length() || *head.content_length() > 64 * 1024) co_return answer;
    http::response_parser<http::string_body> body(std::move(head));
    auto [bec, bn] = co_await http::async_read(stream, buffer, body, asio::as_tuple(asio::use_awaitable));
    throw_if_cancelled(bec);
    keep = !bec && may_keep;
    co_return answer;
  }
  // A declared length is judged before anything is read; a chunked body as it arrives, into
  // room for one byte more than the bound, so that reading stops at the bound.
  const ExchangeError too_large{"error reading response body: the body is larger than 64 MiB"};
  if (head.content_length() && *head.content_length() > kMaxBody) co_return std::unexpected(too_large);
  const std::size_t room = head.content_length() ? static_cast<std::size_t>(*head.content_length()) : kMaxBody + 1;
  auto memory = std::make_shared<BodyMemory>(room);
  if (memory->error() != 0)
    co_return std::unexpected(ExchangeError{"error reading response body: " + ql_core::os_error_text(memory->error())});
  http::response_parser<http::buffer_body> body(std::move(head));
  body.body_limit(boost::none);
  std::size_t got = 0;
  while (!body.is_done()) {
    if (got == room) co_return std::unexpected(too_large);
    body.get().body().data = memory->data() + got;
    body.get().body().size = room - got;
    auto [bec, bn] = co_await http::async_read_some(stream, buffer, body, asio::as_tuple(asio::use_awaitable));
    throw_if_cancelled(bec);
    got = room - body.get().body().size;
    if (bec == http::error::need_buffer) continue;
    if (bec) co_return std::unexpected(ExchangeError{"error reading response body: " + ql_core::error_code_text(bec)});
  }
  answer.body = std::string_view(memory->data(), got);
  answer.body_storage = std::move(memory);
  keep = may_keep;
  co_return answer;
}

}  // namespace

asio::awaitable<std::expected<HttpAnswer, ExchangeError>> HttpClient::exchange(Connection& c, const Endpoint& endpoint,
                                                                                http::request<http::string_body>& req,
                                                                                ReadBody read, bool& keep) {
  (void)endpoint;
  if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&c.stream))
    co_return co_await exchange_on(**p, c.buffer, req, read, keep);
  co_return co_await exchange_on(*std::get<std::unique_ptr<TlsStream>>(c.stream), c.buffer, req, read, keep);
}

asio::awaitable<ApiResult<HttpAnswer>> HttpClient::attempt(std::string url, Endpoint endpoint,
                                                           http::request<http::string_body> req, ReadBody read) {
  for (int round = 0; round < 2; ++round) {
    // The second round, after a pooled connection would not take the request, opens a fresh one.
    auto c = round == 0 ? take_idle(endpoint.key()) : nullptr;
    if (c) {
      c->reused = true;
    } else {
      std::string failure;
      try {
        auto made = co_await ql_core::with_timeout(connect(endpoint), timeouts_.connect);
        if (!made) co_return std::unexpected(ApiError::transport(url_error(url, "connection timed out")));
        c = std::move(*made);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failure = ql_core::error_code_text(e.code());
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!c) co_return std::unexpected(ApiError::transport(url_error(url, failure)));
    }
    bool keep = false;
    auto result = co_await exchange(*c, endpoint, req, read, keep);
    if (!result) {
      if (result.error().unsent && c->reused) continue;  // a fresh connection tries once more
      co_return std::unexpected(ApiError::transport(url_error(url, result.error().message)));
    }
    if (keep) put_idle(endpoint.key(), std::move(c));
    co_return std::move(*result);
  }
  co_return std::unexpected(ApiError::transport(url_error(url, "the connection closed before an answer")));
}

asio::awaitable<ApiResult<HttpAnswer>> HttpClient::send(std::string url, const HttpRequest& request, ReadBody read) {
  auto split = split_url(url);
  if (!split) co_return std::unexpected(ApiError::transport(split.error().message()));
  auto& [endpoint, target] = *split;
  // A token that would split its header line is never sent.
  if (request.bearer && has_control_character(*request.bearer))
    co_return std::unexpected(ApiError::transport("the token holds control characters and is not sent"));
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    co_return std::unexpected(ApiError::transport("unknown request method " + request.method));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, endpoint.host_header);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::accept, "*/*");
  if (request.bearer) req.set(http::field::authorization, "Bearer " + *request.bearer);
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put) {
    req.body() = request.body;
    req.prepare_payload();
  }
  req.keep_alive(true);
  auto answer = co_await ql_core::with_timeout(attempt(url, endpoint, std::move(req), read), timeouts_.request);
  if (!answer) co_return std::unexpected(ApiError::transport(url_error(url, "operation timed out")));
  co_return std::move(*answer);
}

// ---------------------------------------------------------------------------------------------
// Public frame

ApiError ApiError::transport(std::string message) {
  ApiError e;
  e.kind = Kind::Transport;
  e.message = std::move(message);
  return e;
}

std::string ApiError::text() const {
  if (kind == Kind::Transport) return ql_core::escape_controls(message);
  return ql_core::escape_controls("HTTP " + std::to_string(status) + ": " + body);
}

std::chrono::seconds retry_after_wait(std::uint64_t seconds) {
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, kRetryAfterCap.count()));
}

std::string retry_after_note(std::optional<std::uint64_t> seconds) {
  if (!seconds || *seconds <= static_cast<std::uint64_t>(kRetryAfterCap.count())) return "";
  return fmt::format(" (Retry-After {} s capped at {} s)", *seconds, kRetryAfterCap.count());
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  // Only ASCII is left, so ASCII white space is all the white space there is.
  std::string_view v = *header;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string cut_error_body(std::string_view body) {
  std::string text = ql_core::valid_utf8(body);
  if (text.size() <= kErrorBodyCut) return text;
  std::size_t end = kErrorBodyCut;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

Result<ApiClient> build_http_client(std::string_view server_url, const TlsFiles& files, HttpTimeouts timeouts) {
  if (files.client_cert.has_value() != files.client_key.has_value())
    return ql_core::fail("mTLS needs both client_cert and client_key");
  std::string base(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<ssl::context> ctx;
  try {
    ctx.emplace(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The system's roots from its hashed directory, read as a chain needs them: loading the
    // whole bundle up front would keep every root parsed in memory for the process's life.
    if (SSL_CTX_set_default_verify_dir(ctx->native_handle()) != 1)
      throw std::runtime_error("the system's certificate directory cannot be used");
    ctx->set_verify_mode(ssl::verify_peer);
  } catch (const std::exception& e) {
    return ql_core::fail(std::string("TLS set-up: ") + e.what());
  }
  if (files.client_cert) {
    auto cert = read_file(*files.client_cert);
    if (!cert) return ql_core::failf("client certificate {}: {}", *files.client_cert, cert.error().message());
    auto key = read_file(*files.client_key);
    if (!key) {
      wipe(*cert);
      return ql_core::failf("client key {}: {}", *files.client_key, key.error().message());
    }
    std::string pem = std::move(*cert);
    pem.push_back('\n');
    pem += *key;
    wipe(*key);
    auto used = use_identity(*ctx, pem);
    wipe(pem);
    if (!used) return std::unexpected(std::move(used.error()));
  }
  if (files.ca_cert) {
    auto bundle = read_file(*files.ca_cert);
    if (!bundle) return ql_core::failf("CA certificate {}: {}", *files.ca_cert, bundle.error().message());
    if (auto added = add_roots(*ctx, *bundle); !added) return std::unexpected(std::move(added.error()));
  }
  auto url = boost::urls::parse_absolute_uri(base);
  if (url && url->scheme() == "http")
    ql_core::logger(kLogTarget)->warn("the server URL {} is not https: tokens travel unencrypted", base);
  return ApiClient{std::move(base), std::make_shared<HttpClient>(std::move(*ctx), timeouts)};
}

asio::awaitable<ApiResult<HttpAnswer>> send(const ApiClient& api, HttpRequest request, ReadBody read) {
  if (!api.client) co_return std::unexpected(ApiError::transport("the server client is not built"));
  // Held by the coroutine frame: the caller's ApiClient may go while the call runs.
  std::shared_ptr<HttpClient> client = api.client;
  auto answer = co_await client->send(api.base_url + request.path, request, read);
  if (!answer) co_return answer;
  if (answer->status < 200 || answer->status > 299) {
    ApiError e;
    e.kind = ApiError::Kind::Status;
    e.status = answer->status;
    e.retry_after = retry_after_seconds(answer->header("Retry-After"));
    e.body = cut_error_body(answer->body);
    co_return std::unexpected(std::move(e));
  }
  co_return answer;
}

// ---------------------------------------------------------------------------------------------
// Bodies

void set_json_body(HttpRequest& request, const nlohmann::ordered_json& body) {
  request.body = ql_core::json_text(body);
  for (const auto& [k, v] : request.headers)
    if (beast::iequals(k, "Content-Type")) return;
  request.headers.emplace_back("Content-Type", "application/json");
}

void set_enroll_body(HttpRequest& request, const EnrollRequest& body) {
  set_json_body(request, enroll_request_json(body));
}

void set_checkin_body(HttpRequest& request, const CheckinRequest& body) {
  set_json_body(request, checkin_request_json(body));
}

namespace {

// A quoted parameter value of a part header, escaped as browsers do: a quotation mark and
// line breaks (which would end the value or the header) percent-encoded.
std::string quoted_parameter(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  out += '"';
  return out;
}

// A header value without line breaks.
std::string header_value(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::string random_boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: nothing sound can go on
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "quenlore-";
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> multipart_body(std::span<const FormPart> parts) {
  std::string boundary;
  for (;;) {
    boundary = random_boundary();
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.content.find(boundary) != std::string_view::npos;
    if (!clash) break;
  }
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted_parameter(p.name);
    if (p.file_name) body += "; filename=" + quoted_parameter(*p.file_name);
    body += "\r\nContent-Type: " + header_value(p.content_type) + "\r\n\r\n";
    body.append(p.content);
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::pair<std::string, std::string> results_form(std::span<const ql_core::RunRecord> records) {
  const std::string results = ql_core::run_records_compact(records);
  std::vector<FormPart> parts;
  parts.push_back(FormPart{"results", std::nullopt, "application/json", results});
  for (const auto& record : records)
    for (const auto& item : record.evidence)
      parts.push_back(FormPart{item.part, item.part, item.media_type,
                               std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size())});
  return multipart_body(parts);
}

// ---------------------------------------------------------------------------------------------
// Calls

namespace {

HttpRequest post(std::string path, std::string token) {
  HttpRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.bearer = std::move(token);
  return r;
}

// Sends, judges and decodes the success body with `decode`.
template <typename T, typename Decode>
asio::awaitable<ApiResult<T>> call(const ApiClient& api, HttpRequest request, Decode decode) {
  auto answer = co_await send(api, std::move(request), ReadBody::Yes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = decode(answer->body);
  if (!record) co_return std::unexpected(ApiError::transport("error decoding response body: " + record.error().message()));
  co_return std::move(*record);
}

asio::awaitable<ApiResult<void>> call_without_answer(const ApiClient& api, HttpRequest request) {
  auto answer = co_await send(api, std::move(request), ReadBody::No);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ApiResult<void>{};
}

}  // namespace

asio::awaitable<ApiResult<EnrollResponse>> enroll(const ApiClient& api, std::string token, EnrollRequest body) {
  auto request = post("/agent/v1/quenlore-agent/enroll", std::move(token));
  set_enroll_body(request, body);
  co_return co_await call<EnrollResponse>(api, std::move(request), read_enroll_response);
}

asio::awaitable<ApiResult<CheckinResponse>> post_checkin(const ApiClient& api, std::string token, CheckinRequest body) {
  auto request = post("/agent/v1/quenlore-agent/checkin", std::move(token));
  set_checkin_body(request, body);
  co_return co_await call<CheckinResponse>(api, std::move(request), read_checkin_response);
}

asio::awaitable<ApiResult<QuenloreAgentConfig>> get_config(const ApiClient& api, std::string token) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/agent/v1/quenlore-agent/config";
  request.bearer = std::move(token);
  co_return co_await call<QuenloreAgentConfig>(api, std::move(request), parse_agent_config);
}

asio::awaitable<ApiResult<ResultsResponse>> post_results(const ApiClient& api, std::string token,
                                                         std::span<const ql_core::RunRecord> records) {
  auto request = post("/agent/v1/quenlore-agent/results", std::move(token));
  auto [body, content_type] = results_form(records);
  request.body = std::move(body);
  request.headers.emplace_back("Content-Type", std::move(content_type));
  co_return co_await call<ResultsResponse>(api, std::move(request), read_results_response);
}

asio::awaitable<ApiResult<ExplorePoll>> explore_poll(const ApiClient& api, std::string token, std::uint32_t capacity,
                                                     std::vector<std::string> sessions) {
  auto request = post("/agent/v1/quenlore-agent/explore/poll", std::move(token));
  nlohmann::ordered_json body;
  body["capacity"] = capacity;
  body["sessions"] = std::move(sessions);
  set_json_body(request, body);
  co_return co_await call<ExplorePoll>(api, std::move(request), read_explore_poll);
}

asio::awaitable<ApiResult<void>> explore_answer(const ApiClient& api, std::string token, std::string id,
                                                nlohmann::json answer) {
  auto request = post("/agent/v1/quenlore-agent/explore/answers", std::move(token));
  nlohmann::ordered_json body;
  body["answer"] = nlohmann::ordered_json(answer);
  body["id"] = std::move(id);
  set_json_body(request, body);
  co_return co_await call_without_answer(api, std::move(request));
}

asio::awaitable<ApiResult<void>> unpair(const ApiClient& api, std::string token) {
  co_return co_await call_without_answer(api, post("/agent/v1/quenlore-agent/unpair", std::move(token)));
}

}  // namespace quenlore_agent
