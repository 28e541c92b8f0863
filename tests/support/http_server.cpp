/*
 * Runs real HTTP, HTTPS and WebSocket endpoints on loopback for tests, with generated
 * certificates, temporary folders, ports that fail in set ways and launch flags for Chromium. A
 * server starts listening in its constructor and does its network work on one background thread,
 * where each accepted connection becomes a coroutine that reads requests, records them and picks
 * an answer. Test threads change routes and read recorded requests through the same mutex-guarded
 * state. A chosen Reply may then delay, cut, reset or endlessly extend the response, so client
 * error handling can be exercised. The multipart reader stands apart and takes a content type and
 * body as plain text.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ql_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Test certificates

namespace {

// Stateless deleters let unique_ptr own the OpenSSL handles, so a key or certificate is released
// on each way out of a scope.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Aborts instead of throwing, and unlike assert it still runs when NDEBUG is defined. The calls
// passed to it therefore always take place.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
  }
}

// Takes ownership of the BIO. The data pointer refers to memory inside it, so the text must be
// copied before BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  return bio_text(bio);
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  return bio_text(bio);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies both certificates because "hash" is computed from the subject's
// key and "keyid:always" is read from the issuer. X509_add_ext stores a copy, so the local
// extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Issued {
  KeyPtr key;
  CertPtr cert;
  Pem pem() const { return Pem{cert_pem(cert.get()), key_pem(key.get())}; }
};

// Whether the certificate's ECDSA signature has an r and an s of 32 bytes each.
bool full_length_signature(const X509* c) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, c);
  // d2i_ECDSA_SIG advances the pointer it is given, so it works on this local one and the
  // certificate's own data pointer stays put.
  const unsigned char* p = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(bits));
  if (sig == nullptr) return false;
  // BN_num_bytes leaves out leading zero bytes, so a P-256 value whose top byte is zero counts as
  // 31 or fewer and fails the test.
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

// A certificate for `cn`; self-signed when `issuer` is null. `san` is a subjectAltName value.
// An expired one ended an hour ago.
Issued issue(const char* cn, const Issued* issuer, const char* san, bool is_ca, bool client, bool expired = false) {
  // The order matters: the key must be in the certificate before its identifier is hashed, the
  // subject name must be set before a self-signed certificate copies it as issuer, and signing
  // comes last because the signature covers all the rest.
  Issued out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(out.key != nullptr, "EVP_PKEY_Q_keygen");
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  static std::mt19937_64 serials{std::random_device{}()};
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serials() >> 1);
  // A current certificate runs from one hour ago to 24 hours ahead, which tolerates a clock
  // slightly behind. An expired one runs from 48 hours ago to one hour ago, so its dates are in
  // order and just its end has passed.
  X509_gmtime_adj(X509_getm_notBefore(c), expired ? -48 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), expired ? -3600 : 24 * 3600);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_ext(c, issuer_cert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  }
  add_ext(c, issuer_cert, NID_subject_key_identifier, "hash");
  // Issuer certificates made here already carry a subject key identifier, which this extension
  // copies. A self-signed certificate gets none.
  if (issuer) add_ext(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (san) add_ext(c, issuer_cert, NID_subject_alt_name, san);
  // Wine's certificate check drops the leading zero bytes of an ECDSA signature's r and s
  // without padding them back, so it refuses about one signature in 128; signing is
  // randomised, so sign again until both are full length.
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // Each pass replaces the previous signature. The loop makes at most 65 attempts (tries 0 to 64)
  // and then keeps the last signature whatever its length, so it cannot run for ever.
  for (int tries = 0;; ++tries) {
    check(X509_sign(c, signer, EVP_sha256()) > 0, "X509_sign");
    if (full_length_signature(c) || tries == 64) break;
  }
  return out;
}

}  // namespace

// Built on the first call and shared for the rest of the process. C++ makes concurrent first calls
// wait for the one initialisation. The validity periods count from that first call, not from each
// test.
const TestPki& TestPki::shared() {
  static const TestPki pki = [] {
    TestPki p;
    Issued ca = issue("Quenlore Test CA", nullptr, nullptr, true, false);
    Issued other = issue("Untrusted Test CA", nullptr, nullptr, true, false);
    const char* local = "IP:127.0.0.1,DNS:localhost";
    p.ca = ca.pem();
    p.server = issue("127.0.0.1", &ca, local, false, false).pem();
    // Signed by the same CA as the good server certificate, so a client that trusts that CA has
    // just the name to object to.
    p.wrong_name = issue("elsewhere.test", &ca, "DNS:elsewhere.test", false, false).pem();
    p.client = issue("quenlore-test-client", &ca, nullptr, false, true).pem();
    p.expired_client = issue("quenlore-test-client", &ca, nullptr, false, true, true).pem();
    p.other_ca = other.pem();
    // The reverse case: name and addresses match the good server certificate, but the issuer is
    // the other CA, so the chain of trust is what differs.
    p.other_server = issue("127.0.0.1", &other, local, false, false).pem();
    return p;
  }();
  return pki;
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, which is why it gets the string's writable
  // buffer and why the finished path is then read from the same string.
  std::string pattern = (std::filesystem::temp_directory_path() / "ql-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed deletion from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// An existing file of that name is replaced. Folders are not created, so a name containing a slash
// needs its parent to exist already, otherwise the open fails and the process aborts.
std::string TempDir::write(const std::string& name, std::string_view content) const {
  auto file = path_ / name;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return file.string();
}

// ---------------------------------------------------------------------------------------------
// The server

std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

// The mutex guards everything declared after it, since tests and the server thread both touch
// those members. The TLS context is outside it: it is set up before the thread starts and not
// changed afterwards. The io_context comes first because the acceptor is built on it and must be
// destroyed before it.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::optional<ssl::context> tls;
  mutable std::mutex mu;
  std::map<std::string, HttpResponse> routes;
  std::map<std::string, Handler> handlers;
  std::vector<std::string> ws_paths;
  std::vector<HttpRequestSeen> seen;
  std::optional<std::filesystem::path> folder;
  bool keep_requests = true;
};

namespace {

template <typename Stream>
asio::awaitable<void> echo(websocket::stream<Stream&> ws, std::atomic<std::size_t>& count) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before the echo is written, so a client that has received its echo finds it already
    // in the count.
    ++count;
    // Answers with the same frame type as received, text or binary.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    // The write reads directly from this buffer, so it may be emptied only after the write has
    // completed. Leaving the bytes would prefix them to the next message.
    buffer.consume(buffer.size());
    if (wec) co_return;
  }
}

std::string_view content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string_view> types{
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"}};
  // The lookup is case-sensitive and uses the last extension: "a.min.js" is JavaScript, while
  // "A.PNG" falls back to application/octet-stream.
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The file of the folder that a request path names: no ".." or hidden segment, no escape
// through links, a regular file.
std::optional<std::filesystem::path> folder_file(const std::filesystem::path& folder, std::string path) {
  // For "/docs/" the path becomes "/docs/index.html" and the loop yields "docs" and then
  // "index.html". "/a//b" is refused because its middle segment is empty.
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.back() == '/') path += "index.html";
  std::filesystem::path relative;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string::npos) return std::nullopt;
    relative /= segment;
  }
  std::error_code ec;
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  // canonical resolves symbolic links and fails for a missing file, so the containment test below
  // sees the real location. A link that stays inside the folder is still served.
  const auto file = std::filesystem::canonical(root / relative, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // Compares whole path components, not characters: with root /srv/site, a file in /srv/site2
  // differs at the second component and is refused, although the text begins the same.
  auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end()) return std::nullopt;
  return file;
}

// The answer of a fixed route or of nothing found, as a Reply.
Reply route_reply(const HttpResponse& r) {
  Reply out{r.status, {{"Content-Type", r.content_type}, {"Cache-Control", "no-store"}}, r.body};
  for (const auto& h : r.headers) out.headers.push_back(h);
  return out;
}

}  // namespace

template <typename Stream>
asio::awaitable<void> HttpServer::serve(HttpServer* self, Stream& s, std::optional<std::string> client_cert) {
  // One coroutine serves one connection until it closes. Errors arrive as values through as_tuple,
  // so a client that goes away ends the loop quietly instead of throwing.
  auto* impl = self->impl_.get();
  // Lives outside the loop because a read may take in the start of the next request, and those
  // bytes must still be there on the next pass. The parser handles a single message and is made
  // anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Allows bodies up to 268,435,456 bytes, since Beast's default limit for requests is far
    // lower. A larger body makes the read fail, and the connection ends without an answer.
    parser.body_limit(256u * 1024 * 1024);
    auto [rec, rn] = co_await http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto req = parser.release();
    HttpRequestSeen seen;
    seen.method = std::string(req.method_string());
    seen.host = std::string(req[http::field::host]);
    seen.target = std::string(req.target());
    for (const auto& field : req) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    seen.body = req.body();
    seen.client_cert = client_cert;
    const std::string path = seen.path();
    // The starting answer, which stays in place if nothing below matches.
    Reply reply = route_reply(HttpResponse{404, "text/plain", "not found", {}});
    Handler handler;
    bool ws = false;
    {
      std::lock_guard lock(impl->mu);
      // Recorded before any answer is sent, so a test that has its response finds the request in
      // the list, and a request left hanging is listed too.
      if (impl->keep_requests) impl->seen.push_back(seen);
      if (websocket::is_upgrade(req))
        for (const auto& p : impl->ws_paths) ws = ws || p == path;
      bool matched = true;
      // Precedence for one path is handler, fixed route, file from the folder (GET and HEAD only),
      // then the "*" handler, then the 404 above. A matching WebSocket upgrade overrides all of
      // these.
      if (auto it = impl->handlers.find(path); it != impl->handlers.end()) {
        handler = it->second;
      } else if (auto r = impl->routes.find(path); r != impl->routes.end()) {
        reply = route_reply(r->second);
      } else {
        matched = false;
      }
      if (!matched && impl->folder && (seen.method == "GET" || seen.method == "HEAD")) {
        if (auto file = folder_file(*impl->folder, path)) {
          matched = true;
          // The file is read for each request, so a change on disk shows up in the next response.
          std::ifstream in(*file, std::ios::binary);
          std::stringstream content;
          content << in.rdbuf();
          reply = route_reply(HttpResponse{200, std::string(content_type_of(*file)), content.str(), {}});
        }
      }
      if (!matched)
        if (auto any = impl->handlers.find("*"); any != impl->handlers.end()) handler = any->second;
    }
    if (ws) {
      // The WebSocket layer borrows the connection's stream, which outlives it in the calling
      // coroutine. After the echo loop ends, the connection does not return to HTTP.
      websocket::stream<Stream&> stream(s);
      auto [aec] = co_await stream.async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      co_await echo(std::move(stream), self->ws_messages_);
      co_return;
    }
    // Called on a copy made under the lock, after the lock is released, so a handler may itself
    // call route or requests without deadlocking. It runs on the server's one thread: while it
    // blocks, no other connection of this server advances.
    if (handler) reply = handler(seen);
    // Interim responses are written by hand ahead of the final one, each a status line and headers
    // closed by an empty line. A list of 100 and 103 sends "HTTP/1.1 100 Continue" with no
    // headers, then the Early Hints block with its Link header, in a single write.
    if (!reply.interim.empty()) {
      std::string heads;
      for (int status : reply.interim) {
        heads += "HTTP/1.1 " + std::to_string(status) + " " +
                 (status == 103 ? std::string("Early Hints")
                                : std::string(http::obsolete_reason(static_cast<http::status>(status)))) +
                 "\r\n";
        if (status == 103) heads += "Link: </style.css>; rel=preload; as=style\r\n";
        heads += "\r\n";
      }
      auto [iec, in] = co_await asio::async_write(s, asio::buffer(heads), asio::as_tuple(asio::use_awaitable));
      if (iec) co_return;
    }
    // Asks the callback about every 20 ms whether an answer is ready before the delay runs out.
    // With a delay of 50 ms it is asked at roughly 0, 20, 40 and 50 ms. Without a delay it is not
    // asked at all.
    if (reply.sooner && reply.delay.count() > 0) {
      const auto end = std::chrono::steady_clock::now() + reply.delay;
      // Moved out first because a successful call overwrites the whole reply, which would
      // otherwise destroy the function it holds.
      auto sooner = std::move(reply.sooner);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        if (auto now = sooner()) {
          // The new reply brings its own delay and mode, and both still apply below.
          reply = std::move(*now);
          break;
        }
        if (std::chrono::steady_clock::now() >= end) {
          // The full time has already been spent, so clearing the delay keeps the original reply
          // from waiting a second time.
          reply.delay = std::chrono::milliseconds(0);
          break;
        }
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                          end - std::chrono::steady_clock::now()));
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
      }
    }
    if (reply.delay.count() > 0 || reply.mode == Reply::Mode::Hang) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (reply.mode == Reply::Mode::Hang) {
        // A time that is never reached. No read is pending either, so the client's leaving goes
        // unnoticed and the connection is held until the server is destroyed.
        timer.expires_at(asio::steady_timer::time_point::max());
      } else {
        timer.expires_after(reply.delay);
      }
      auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tec) co_return;
    }
    // Ends without a response, though any interim heads have already gone out. A delay set
    // alongside this mode has passed by now.
    if (reply.mode == Reply::Mode::Close) co_return;
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    // insert adds a field where set would replace it, so repeated headers such as several
    // Set-Cookie lines all reach the client.
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the full body. The cut modes below rely on this: a body of 11 bytes
    // is announced as 11, but 5 are sent before the connection ends.
    res.prepare_payload();
    if (reply.mode == Reply::Mode::CutBody || reply.mode == Reply::Mode::ResetBody) {
      http::response_serializer<http::string_body> sr{res};
      auto [hec, hn] = co_await http::async_write_header(s, sr, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      co_await asio::async_write(s, asio::buffer(reply.body.data(), reply.body.size() / 2),
                                 asio::as_tuple(asio::use_awaitable));
      if (reply.mode == Reply::Mode::ResetBody) {
        // Once the client has read what came: a reset discards what it has not.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        // Reaches the TCP socket beneath any TLS layer. Linger with a zero timeout makes close
        // send a reset instead of an orderly end, and no TLS closing message comes before it.
        auto& socket = beast::get_lowest_layer(s);
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      }
      co_return;
    }
    if (reply.mode == Reply::Mode::Endless || reply.mode == Reply::Mode::EndlessChunkLine) {
      // The length set by prepare_payload has to go, because this body is framed as chunks and has
      // no end to announce.
      res.content_length(boost::none);
      res.chunked(true);
      http::response_serializer<http::string_body> sr{res};
      auto [hec, hn] = co_await http::async_write_header(s, sr, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      if (reply.mode == Reply::Mode::EndlessChunkLine) {
        // Begins a chunk-size line with an extension and never finishes it. The pieces add up to
        // 1536 times 64 KiB, or 96 MiB, without a line break, after which the connection ends.
        auto [lec, ln] = co_await asio::async_write(s, asio::buffer(std::string_view("1;x=")),
                                                    asio::as_tuple(asio::use_awaitable));
        if (lec) co_return;
        const std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 96 * 16; ++i) {
          auto [cec, cn] = co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
        }
        co_return;
      }
      // The same chunk again and again, until the client stops reading or goes.
      const std::string body = reply.body.empty() ? std::string(64 * 1024, ' ') : reply.body;
      std::ostringstream size;
      // Chunk sizes are hexadecimal: the default body of 65,536 spaces is announced as 10000. As
      // no zero-sized chunk is ever sent, the client cannot see the body as complete.
      size << std::hex << body.size();
      const std::string chunk = size.str() + "\r\n" + body + "\r\n";
      for (;;) {
        auto [cec, cn] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
    }
    auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> HttpServer::accepted(HttpServer* self, tcp::socket socket) {
  auto* impl = self->impl_.get();
  if (!impl->tls) {
    co_await serve(self, socket, std::nullopt);
    co_return;
  }
  // The stream lives in this coroutine's frame and serve borrows it by reference, so it must stay
  // here until serve has finished.
  ssl::stream<tcp::socket> stream(std::move(socket), *impl->tls);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  std::optional<std::string> subject;
  // Null when the client sent no certificate, which leaves the subject empty. The get1 call adds a
  // reference, hence the X509_free. A certificate with just a common name reads like
  // "/CN=quenlore-test-client", and the buffer cuts longer names at 255 characters.
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    char line[256];
    X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
    subject = line;
    X509_free(peer);
  }
  co_await serve(self, stream, subject);
  // Tells the client that the TLS stream ended on purpose. The result is ignored because the
  // client may already be gone.
  auto [sec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  (void)sec;
}

asio::awaitable<void> HttpServer::accept_loop(HttpServer* self) {
  for (;;) {
    auto [ec, socket] = co_await self->impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counts TCP connections, including ones whose TLS handshake then fails and which therefore
    // record no request.
    ++self->connections_;
    // Spawned separately so the loop can accept the next client at once. Detached also discards
    // exceptions: a handler that throws ends its own connection and leaves the server running.
    asio::co_spawn(self->impl_->io, accepted(self, std::move(socket)), asio::detached);
  }
}

// Port 0 lets the system choose, so the real number is read back after binding. A port that is
// taken makes bind throw out of the constructor. The socket listens before the thread exists, so a
// client may connect as soon as construction is done.
void HttpServer::start(std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Must precede run, which returns at once when the context has no work.
  asio::co_spawn(impl_->io, accept_loop(this), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) { start(); }

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) { start(port); }

void HttpServer::serve_folder(std::filesystem::path folder) {
  std::lock_guard lock(impl_->mu);
  impl_->folder = std::move(folder);
}

// Clears the list and stops further recording, so long or heavy runs do not pile up request
// bodies. From then on requests is empty and count gives 0.
void HttpServer::forget_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->keep_requests = false;
  impl_->seen.clear();
}

HttpServer::HttpServer(TlsSettings tls, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // The context is complete before start launches the thread, because connections read it without
  // a lock.
  auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(tls.identity.cert));
  ctx.use_private_key(asio::buffer(tls.identity.key), ssl::context::pem);
  if (!tls.client_ca.empty()) ctx.add_certificate_authority(asio::buffer(tls.client_ca));
  switch (tls.client_cert) {
    case ClientCert::None:
      ctx.set_verify_mode(ssl::verify_none);
      break;
    case ClientCert::Optional:
      // Asks for a certificate but accepts a client that sends none. One that is sent and does not
      // verify still fails the handshake.
      ctx.set_verify_mode(ssl::verify_peer);
      break;
    case ClientCert::Required:
      ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      break;
  }
  start(port);
}

HttpServer::~HttpServer() {
  // stop makes run return without waiting for open connections. The join must follow before the
  // members are destroyed, since the thread is using them, and it waits for a handler that is
  // still running.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::origin(const std::string& host) const {
  return (impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// A later call for the same path replaces the earlier response. A handler registered for that path
// still takes precedence.
void HttpServer::route(const std::string& path, HttpResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(response);
}

void HttpServer::route(const std::string& path, const std::string& html_body) {
  // Leaves locking to the other overload. Taking the mutex here as well would deadlock, as it is
  // not recursive.
  route(path, HttpResponse{200, "text/html; charset=utf-8", html_body, {}});
}

void HttpServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

// Applies to upgrade requests alone. An ordinary request for the same path goes through the usual
// lookup.
void HttpServer::websocket_echo(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_paths.push_back(path);
}

std::vector<HttpRequestSeen> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, since the server thread may append while the caller is
  // still reading.
  return impl_->seen;
}

std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->seen)
    if (r.path() == path) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Multipart bodies

namespace {

// The value of `key` in a header's parameters (`name="x"; filename="y"`), quotes removed;
// escapes (%22 for a quotation mark) are left as sent.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // Each pass jumps to the next semicolon, so the leading value such as form-data is skipped. In
  // form-data; name="a"; filename="b;c" the first pass finds the semicolon at 9 and reads name as
  // a. The quoted value is read up to its closing quote, so the semicolon inside b;c does not
  // split it.
  std::size_t i = 0;
  while (i < header.size()) {
    std::size_t semi = header.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    i = semi + 1;
    while (i < header.size() && header[i] == ' ') ++i;
    std::size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = header.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') value.push_back(header[i++]);
      ++i;
    } else {
      while (i < header.size() && header[i] != ';') value.push_back(header[i++]);
    }
    if (beast::iequals(k, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

// Strict and all or nothing: a malformed part gives nullopt for the whole body, and no text is
// allowed before the first delimiter. A body holding just the closing delimiter is valid and gives
// an empty list.
std::optional<std::vector<MultipartPart>> read_multipart(std::string_view content_type, std::string_view body) {
  if (content_type.substr(0, 19) != "multipart/form-data") return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) return std::nullopt;
  std::vector<MultipartPart> parts;
  // At the top of each pass this stands just behind a delimiter, where two dashes end the body and
  // a line break opens a part. It never exceeds the body's size, so the substr calls cannot throw.
  std::size_t at = delimiter.size();
  for (;;) {
    if (body.substr(at, 2) == "--") return body.substr(at + 2) == "\r\n" || at + 2 == body.size()
                                              ? std::optional(parts)
                                              : std::nullopt;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    bool named = false;
    std::string_view head = body.substr(at, head_end - at);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (beast::iequals(name, "Content-Disposition")) {
        auto n = parameter(value, "name");
        if (!n) return std::nullopt;
        part.name = *n;
        part.file_name = parameter(value, "filename");
        named = true;
      } else if (beast::iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!named) return std::nullopt;
    std::size_t content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content. With
    // boundary X, content hi followed by a line break and --X-- gives "hi", and the position then
    // lands on the final two dashes. Content may hold line breaks or zero bytes.
    std::size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(content_start, next - content_start));
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
}

// Binds a port and never listens on it, so the system refuses connections. Keeping the socket open
// reserves the number, so it is not handed to another program while a test uses it.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("refusing port");
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

// The system completes each connection, then the thread closes it with a zero linger, so the
// client connects successfully and meets a reset right after.
ResettingPort::ResettingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("resetting port");
  port_ = ntohs(a.sin_port);
  // Until the listener is shut down.
  thread_ = std::thread([fd = fd_] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      linger abort{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(c);
    }
  });
}

ResettingPort::~ResettingPort() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above wakes the blocked accept with an error, which ends the thread. The
  // descriptor is closed after the join, because its number could otherwise be reused while the
  // thread still calls accept on it.
  thread_.join();
  ::close(fd_);
}

// Fills the listener's queue with a connection of its own, so on Linux later attempts get no
// answer and the client runs into its connect timeout. getsockname must come before connect, as it
// fills in the port to connect to.
DroppingPort::DroppingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), queued_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A backlog of 0 queues one connection, which is never accepted.
  if (fd_ < 0 || queued_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(queued_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    // A constructor that throws gets no destructor call, so whichever sockets were opened are
    // closed here.
    if (fd_ >= 0) ::close(fd_);
    if (queued_ >= 0) ::close(queued_);
    throw std::runtime_error("dropping port");
  }
  port_ = ntohs(a.sin_port);
}

DroppingPort::~DroppingPort() {
  ::close(queued_);
  ::close(fd_);
}

// ---------------------------------------------------------------------------------------------
// Browsers

std::string chromium_for_tests() {
  // An empty variable counts as unset.
  if (const char* p = std::getenv("CHROME_PATH"); p && *p) return p;
  return "/usr/bin/chromium";
}

std::vector<std::string> chromium_test_flags() {
  // Every *.test name is this machine, but nowhere.test, which has no address.
  return {"--disable-gpu", "--host-resolver-rules=MAP nowhere.test ~NOTFOUND, MAP *.test 127.0.0.1"};
}

bool running_as_root() {
  return ::geteuid() == 0;
}

// The separate profile folder keeps the browser apart from a running instance and its data. The
// caller owns that folder, and nothing here creates or removes it.
std::vector<std::string> chromium_standalone_flags(const std::string& profile_dir) {
  std::vector<std::string> flags = {"--headless",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile_dir};
  // Chromium refuses to start as root with its sandbox on, which is common in containers. Other
  // users keep the sandbox.
  if (running_as_root()) flags.push_back("--no-sandbox");
  for (auto& f : chromium_test_flags()) flags.push_back(f);
  return flags;
}

}  // namespace ql_test
