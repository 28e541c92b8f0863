// The server client's transport on Linux: Boost.Beast over asio::ssl with OpenSSL.
//
// Peer and host-name verification are always on. Redirects are not followed (a 3xx is a
// Status error). A success body is read up to 64 MiB into memory of its own; an error body
// only as far as its 500-byte cut needs. Keep-alive connections wait in a pool shared by
// concurrent calls. Tokens and the Authorization header are never logged.
#include "service/http_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "ql_core/memory_stream.h"
#include "ql_core/os_error.h"
#include "ql_core/sync.h"

namespace quenlore_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ql_core::Result;

namespace {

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

ql_core::Status identity_into(ssl::context& ctx, std::string_view pem) {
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

ql_core::Status roots_into(ssl::context& ctx, std::string_view pem) {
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

// OpenSSL 3.0 has no words for the alerts TLS 1.3 added; 116 is what a server that requires a
// client certificate sends when none came, the usual mutual-TLS set-up mistake.
std::string alert_words(int alert) {
  std::string words = SSL_alert_desc_string_long(alert);
  if (words != "unknown") return words;
  switch (alert) {
    case 109: return "missing extension";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return words;
  }
}

// What a TLS alert from the server says, when the error is one: the words of its description,
// and for the alerts about a certificate that it was the client's that the server refused.
std::optional<std::string> server_alert(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  if (reason <= SSL_AD_REASON_OFFSET) return std::nullopt;
  const int alert = reason - SSL_AD_REASON_OFFSET;
  const std::string words = alert_words(alert);
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return fmt::format("the server refused the client certificate: {} (TLS alert {})", words, alert);
    default:
      return fmt::format("the server ended the TLS connection: {} (TLS alert {})", words, alert);
  }
}

// The text of a failure on a connection, the server's alert where it sent one.
std::string failure_text(const boost::system::error_code& ec) {
  if (auto alert = server_alert(ec)) return *alert;
  return ql_core::error_code_text(ec);
}

// A cancelled operation ends its coroutine with an exception, so that a time-out race sees
// the cancellation and not a value.
void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------------------------------------
// Connections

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

  asio::awaitable<ApiResult<HttpAnswer>> send(const std::string& url, const Endpoint& endpoint, const HttpRequest& request,
                                              ReadBody read);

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
    std::string why = failure_text(hec);
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(verify));
    throw std::runtime_error("TLS handshake failed: " + why);
  }
  c->stream = std::move(stream);
  co_return c;
}

namespace {

// An alert the server sent before a failed write, if it lies unread on the connection. The
// read ends at once on a connection the server has closed; one still open is given a moment.
asio::awaitable<std::optional<std::string>> read_alert(TlsStream& stream) {
  auto read = [](TlsStream& s) -> asio::awaitable<boost::system::error_code> {
    char byte;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    throw_if_cancelled(ec);
    co_return ec;
  };
  auto ended = co_await ql_core::with_timeout(read(stream), std::chrono::seconds(1));
  if (!ended) co_return std::nullopt;
  co_return server_alert(*ended);
}

template <typename Stream>
asio::awaitable<std::expected<HttpAnswer, ExchangeError>> exchange_on(Stream& stream, beast::flat_buffer& buffer,
                                                                      http::request<http::string_body>& req,
                                                                      ReadBody read, bool& keep) {
  keep = false;
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(wec);
  // Once a byte of the request is out, the server may have acted on it: sending it again could
  // deliver results twice, so only a request not begun is tried again.
  if (wec) {
    std::string why = failure_text(wec);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Under TLS 1.3 a server judges the client certificate after the handshake: its refusal
      // (an alert, then the connection closed) can meet the request on its way, whose write
      // then fails with the reset. The alert waits to be read, and says why.
      if (auto alert = co_await read_alert(stream)) why = *alert;
    }
    co_return std::unexpected(ExchangeError{why, wn == 0});
  }
  // Interim answers (100 Continue, 103 Early Hints, ...) may come before the answer: each is a
  // head of its own, without a body, and is passed over. A 101 is final: it ends HTTP here.
  std::optional<http::response_parser<http::empty_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    throw_if_cancelled(hec);
    if (hec) co_return std::unexpected(ExchangeError{failure_text(hec)});
    const unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) break;
  }
  http::response_parser<http::empty_body>& head = *parser;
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

asio::awaitable<ApiResult<HttpAnswer>> HttpClient::send(const std::string& url, const Endpoint& endpoint,
                                                        const HttpRequest& request, ReadBody read) {
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    co_return std::unexpected(ApiError::transport("unknown request method " + request.method));
  http::request<http::string_body> req{verb, endpoint.target, 11};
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

struct TlsSetup {
  ssl::context ctx{ssl::context::tls_client};
};

void TlsSetupDelete::operator()(TlsSetup* setup) const { delete setup; }

Result<TlsSetupPtr> start_tls_setup() {
  try {
    TlsSetupPtr setup(new TlsSetup);
    auto& ctx = setup->ctx;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The system's roots from its hashed directory, read as a chain needs them: loading the
    // whole bundle up front would keep every root parsed in memory for the process's life.
    if (SSL_CTX_set_default_verify_dir(ctx.native_handle()) != 1)
      throw std::runtime_error("the system's certificate directory cannot be used");
    ctx.set_verify_mode(ssl::verify_peer);
    return setup;
  } catch (const std::exception& e) {
    return ql_core::fail(std::string("TLS set-up: ") + e.what());
  }
}

ql_core::Status use_identity(TlsSetup& setup, std::string_view pem) { return identity_into(setup.ctx, pem); }

ql_core::Status add_roots(TlsSetup& setup, std::string_view pem) { return roots_into(setup.ctx, pem); }

Result<std::shared_ptr<HttpClient>> make_http_client(TlsSetupPtr setup, HttpTimeouts timeouts) {
  return std::make_shared<HttpClient>(std::move(setup->ctx), timeouts);
}

ApiResult<HttpAnswer> read_answer_in_memory(std::string_view bytes, ReadBody read, bool& keep) {
  const std::string url = "http://127.0.0.1/agent/v1/quenlore-agent/config";
  asio::io_context io;
  ql_core::MemoryStream stream(io.get_executor(), bytes);
  beast::flat_buffer buffer{kMaxBuffered};
  http::request<http::string_body> req{http::verb::get, "/agent/v1/quenlore-agent/config", 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(true);
  auto done = asio::co_spawn(io, exchange_on(stream, buffer, req, read, keep), asio::use_future);
  io.run();
  auto answer = done.get();
  if (!answer) return std::unexpected(ApiError::transport(url_error(url, answer.error().message)));
  return judge_answer(std::move(*answer));
}

asio::awaitable<ApiResult<HttpAnswer>> transport_send(HttpClient& client, const std::string& url,
                                                      const Endpoint& endpoint, const HttpRequest& request,
                                                      ReadBody read) {
  co_return co_await client.send(url, endpoint, request, read);
}

}  // namespace quenlore_agent
