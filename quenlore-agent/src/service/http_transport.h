#pragma once
// The seam between the server client's shared frame (client.cpp: URLs, tokens, bodies, how an
// answer is judged) and the platform's HTTPS transport: Beast over OpenSSL (posix/) or WinHTTP
// with SChannel and the system's certificate stores (win32/).
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ql_core/error.h"
#include "quenlore_agent/service/client.h"

namespace quenlore_agent {

// Where a request goes, read from an absolute http or https URL.
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string host_header;
  std::string target;  // path and query, "/" at least
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};
ql_core::Result<Endpoint> split_url(const std::string& url);

// A transport failure as calls word it: "error sending request for url ({url}): {cause}".
std::string url_error(const std::string& url, std::string_view cause);

// The platform's TLS settings while a client is built: the identity first, then the roots.
struct TlsSetup;
struct TlsSetupDelete {
  void operator()(TlsSetup* setup) const;
};
using TlsSetupPtr = std::unique_ptr<TlsSetup, TlsSetupDelete>;

// Peer and host-name verification on, the system's trusted roots.
ql_core::Result<TlsSetupPtr> start_tls_setup();
// The client identity: certificate (chain) and private key read from one PEM text. Errors
// begin with "client identity: ".
ql_core::Status use_identity(TlsSetup& setup, std::string_view pem);
// Every certificate of a PEM bundle trusted as a root beside the system's. Errors begin with
// "CA bundle: ".
ql_core::Status add_roots(TlsSetup& setup, std::string_view pem);
// The client with its connection pool.
ql_core::Result<std::shared_ptr<HttpClient>> make_http_client(TlsSetupPtr setup, HttpTimeouts timeouts);

// One exchange: the request (with the User-Agent and, when given, the Bearer token) sent to
// `endpoint` within the request time-out, the answer's status and headers, and its body as
// `read` and the status ask (a success body up to kMaxBody, an error body up to its cut).
// The token holds no control character (the frame has refused those).
boost::asio::awaitable<ApiResult<HttpAnswer>> transport_send(HttpClient& client, const std::string& url,
                                                             const Endpoint& endpoint, const HttpRequest& request,
                                                             ReadBody read);

// How the frame judges a transport's answer: a status outside 2xx is a Status error with its
// cut body, its Retry-After and where a redirect pointed.
ApiResult<HttpAnswer> judge_answer(HttpAnswer answer);

#ifndef _WIN32
// The Linux transport's reading of one answer, from `bytes` in memory instead of a connection
// (tests, fuzzing): a GET is written and read back as `send` gives it, the bytes being all the
// server says before it hangs up. `keep` tells whether the connection would serve again.
ApiResult<HttpAnswer> read_answer_in_memory(std::string_view bytes, ReadBody read, bool& keep);
#endif

}  // namespace quenlore_agent
