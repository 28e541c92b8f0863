// The server client's frame, shared by both platforms: URLs, tokens, JSON and multipart bodies,
// how answers are judged, the build steps and the calls. The bytes travel through the
// platform's transport (service/http_transport.h).
#include "quenlore_agent/service/client.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "ql_core/file.h"
#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/random.h"
#include "ql_core/record_json.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "ql_journey/browser/guard.h"
#include "quenlore_agent/service/runner_token.h"
#include "service/http_transport.h"

namespace quenlore_agent {

namespace asio = boost::asio;
using ql_core::Result;

namespace {

const char kLogTarget[] = "quenlore_agent::service::client";

// Header names compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Overwrites a text that held key material before it is freed (volatile, so that the stores
// are not dropped as dead).
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// A CA bundle of every public root is a few hundred KiB: this leaves ample room and keeps a
// device or a runaway file from being read whole.
constexpr std::size_t kMaxTlsFileBytes = 16 << 20;

// A certificate or key file's whole content, or the system's error text with its code. What the
// read lets go of is wiped: it may have held a key.
Result<std::string> read_tls_file(const std::string& path) {
  return ql_core::read_regular_file(ql_core::path_from_utf8(path), kMaxTlsFileBytes, ql_core::FileContent::secret);
}

// A URL's port as written, when it is one: decimal, 1 to 65535, leading zeros and all, as the
// resolver reads it.
bool usable_port(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536u);
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string url_error(const std::string& url, std::string_view cause) {
  return "error sending request for url (" + shown_url(url) + "): " + std::string(cause);
}

std::string shown_url(std::string_view url) {
  // A password may hold a "/", "?" or "#" that nobody encoded, so the user info is taken to end
  // at the last "@", wherever it is: an "@" of the path hides what comes before it too, which
  // costs a message some of its URL but never shows a password.
  const auto scheme_end = url.find("://");
  const auto start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

std::string shown_argument(std::string_view text) {
  return text.find("://") == std::string_view::npos ? std::string(text) : shown_url(text);
}

bool is_http_url(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"})
    if (url.size() >= scheme.size() && iequals(url.substr(0, scheme.size()), scheme)) return true;
  return false;
}

bool same_server_url(std::string_view a, std::string_view b) {
  const auto serialised = [](std::string_view text) -> std::string {
    auto url = ql_journey::parse_url(text);
    if (!url) return std::string(text);
    std::erase(url->path, std::string());
    return ql_journey::serialize_url(*url);
  };
  return a == b || serialised(a) == serialised(b);
}

Result<Endpoint> split_url(const std::string& whole) {
  auto parsed = boost::urls::parse_absolute_uri(whole);
  const std::string url = shown_url(whole);
  if (!parsed) return ql_core::fail("invalid server URL " + url + ": not a valid URL (" + parsed.error().message() + ")");
  const auto& u = *parsed;
  Endpoint e;
  if (iequals(u.scheme(), "https")) {
    e.tls = true;
  } else if (!iequals(u.scheme(), "http")) {
    return ql_core::fail("invalid server URL " + url + ": the scheme must be https or http");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return ql_core::fail("invalid server URL " + url + ": no host");
  // An "@" past the host is taken for the end of a password that holds a "/", "?" or "#" (the
  // reader would have the host before it): messages cover up to it, and calls never go there.
  if (u.has_userinfo() || whole.find('@') != std::string::npos)
    return ql_core::fail("invalid server URL " + url + ": user names and passwords do not belong in it");
  // The reader ends a port at its first other character and takes the rest for the path, which
  // after a host can only begin with "/".
  const auto path = u.encoded_path();
  if (u.has_port() && (!usable_port(u.port()) || (!path.empty() && path.front() != '/')))
    return ql_core::fail("invalid server URL " + url + ": the port must be a number from 1 to 65535");
  e.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                          : std::string(u.encoded_host());
  e.port = u.has_port() ? std::string(u.port()) : (e.tls ? "443" : "80");
  e.host_header = std::string(u.encoded_host_and_port());
  e.target = std::string(u.encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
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
  if (kind == Kind::Transport) return ql_core::log_text(message);
  std::string out = "HTTP " + std::to_string(status) + ": " + ql_core::log_text(body);
  if (location) {
    const std::string redirect = "redirect to " + ql_core::log_text(*location) + " not followed";
    out += body.empty() ? redirect : " (" + redirect + ")";
  }
  return out;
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
    if (iequals(k, name)) return v;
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

std::string cut_server_text(std::string_view text, std::size_t limit) {
  // Replacing can only lengthen the text: a little more than the limit is enough to judge.
  std::string valid = ql_core::valid_utf8(text.substr(0, std::min(text.size(), limit + 4)));
  if (valid.size() <= limit) return valid;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
  valid.resize(end);
  return valid;
}

std::string cut_error_body(std::string_view body) { return cut_server_text(body, kErrorBodyCut); }

Result<ApiClient> build_http_client(std::string_view server_url, const TlsFiles& files, HttpTimeouts timeouts) {
  if (files.client_cert.has_value() != files.client_key.has_value())
    return ql_core::fail("mTLS needs both client_cert and client_key");
  // A URL that cannot be used would fail every call alike, for as long as the runner runs.
  if (auto usable = split_url(std::string(server_url)); !usable)
    return ql_core::fail(ql_core::log_text(usable.error().message(), usable.error().message().size()));
  std::string base(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // "HTTPS://" is https: every call's URL starts as the transports know it.
  for (auto& c : std::span(base).first(base.find(':')))
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  auto setup = start_tls_setup();
  if (!setup) return std::unexpected(std::move(setup.error()));
  if (files.client_cert) {
    auto cert = read_tls_file(*files.client_cert);
    if (!cert)
      return ql_core::failf("client certificate {}: {}", ql_core::log_path(*files.client_cert), cert.error().message());
    auto key = read_tls_file(*files.client_key);
    if (!key) {
      wipe(*cert);
      return ql_core::failf("client key {}: {}", ql_core::log_path(*files.client_key), key.error().message());
    }
    std::string pem = std::move(*cert);
    pem.push_back('\n');
    pem += *key;
    wipe(*key);
    auto used = use_identity(**setup, pem);
    wipe(pem);
    if (!used) return std::unexpected(std::move(used.error()));
  }
  if (files.ca_cert) {
    auto bundle = read_tls_file(*files.ca_cert);
    if (!bundle)
      return ql_core::failf("CA certificate {}: {}", ql_core::log_path(*files.ca_cert), bundle.error().message());
    if (auto added = add_roots(**setup, *bundle); !added) return std::unexpected(std::move(added.error()));
  }
  auto client = make_http_client(std::move(*setup), timeouts);
  if (!client) return std::unexpected(std::move(client.error()));
  auto url = boost::urls::parse_absolute_uri(base);
  if (url && url->scheme() == "http")
    ql_core::logger(kLogTarget)->warn("the server URL {} is not https: tokens travel unencrypted", base);
  return ApiClient{std::move(base), std::move(*client)};
}

ApiResult<HttpAnswer> judge_answer(HttpAnswer answer) {
  if (answer.status < 200 || answer.status > 299) {
    ApiError e;
    e.kind = ApiError::Kind::Status;
    e.status = answer.status;
    e.retry_after = retry_after_seconds(answer.header("Retry-After"));
    e.body = cut_error_body(answer.body);
    // Redirects are not followed: where one pointed is worth a log line's mention.
    if (e.status >= 300 && e.status <= 399)
      if (auto location = answer.header("Location")) e.location = cut_server_text(*location, ql_core::kLogTextLimit);
    return std::unexpected(std::move(e));
  }
  return answer;
}

asio::awaitable<ApiResult<HttpAnswer>> send(const ApiClient& api, HttpRequest request, ReadBody read) {
  if (!api.client) co_return std::unexpected(ApiError::transport("the server client is not built"));
  // Held by the coroutine frame: the caller's ApiClient may go while the call runs.
  std::shared_ptr<HttpClient> client = api.client;
  const std::string url = api.base_url + request.path;
  auto endpoint = split_url(url);
  if (!endpoint) co_return std::unexpected(ApiError::transport(endpoint.error().message()));
  // A token that would split its header line is never sent.
  if (request.bearer && has_control_character(*request.bearer))
    co_return std::unexpected(ApiError::transport("the token holds control characters and is not sent"));
  auto answer = co_await transport_send(*client, url, *endpoint, request, read);
  if (!answer) co_return answer;
  co_return judge_answer(std::move(*answer));
}

// ---------------------------------------------------------------------------------------------
// Bodies

void set_json_body(HttpRequest& request, const nlohmann::ordered_json& body) {
  request.body = ql_core::json_text(body);
  for (const auto& [k, v] : request.headers)
    if (iequals(k, "Content-Type")) return;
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
  std::uint8_t bytes[16];
  ql_core::random_bytes(bytes);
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

// A decoding error quotes what the reader met, which may be most of the body: only its start
// is kept, so that the whole text fits what a log line shows (ApiError::text), which then cuts
// nothing more and names the reader's length, not its own.
std::string decoding_error(std::string_view reader_error) {
  constexpr std::string_view kLead = "error decoding response body: ";
  constexpr std::size_t room = ql_core::kLogTextLimit - kLead.size();
  if (reader_error.size() <= room) return std::string(kLead) + cut_server_text(reader_error, room);
  const std::string note = fmt::format("... ({} bytes in all)", reader_error.size());
  return std::string(kLead) + cut_server_text(reader_error, room - note.size()) + note;
}

// Sends, judges and decodes the success body with `decode`.
template <typename T, typename Decode>
asio::awaitable<ApiResult<T>> call(const ApiClient& api, HttpRequest request, Decode decode) {
  auto answer = co_await send(api, std::move(request), ReadBody::Yes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = decode(answer->body);
  if (!record) co_return std::unexpected(ApiError::transport(decoding_error(record.error().message())));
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
