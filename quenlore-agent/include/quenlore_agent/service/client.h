#pragma once
// The server client: the HTTPS client of the agent API with its fixed settings, the call
// frame shared by every endpoint (URL, Bearer token, JSON or multipart body, how answers are
// judged), and every record the agent sends or reads with its writer or reader.
//
// Errors of calls are `ApiError`s (transport, or an HTTP status with Retry-After and the
// answer text cut to 500 bytes); readers and builders give `ql_core::Error` texts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_core/duration.h"
#include "ql_core/error.h"
#include "ql_core/json_reader.h"
#include "ql_core/types.h"
#include "ql_core/uuid.h"
#include "ql_journey/run/control.h"

namespace quenlore_agent {

inline constexpr std::string_view kAgentVersion = "1.0.0-rc.5";
inline constexpr std::string_view kUserAgent = "quenlore-agent/1.0.0-rc.5";

// ---------------------------------------------------------------------------------------------
// Records sent at enrollment and check-in

struct BrowserStatus {
  bool available = false;
  std::optional<std::string> version;  // key left out when absent
  std::uint32_t concurrency = 0;
  std::optional<std::string> message;  // null when absent
  bool operator==(const BrowserStatus&) const = default;
};

struct DesktopStatus {
  bool enabled = false;
  bool available = false;
  std::optional<std::string> user;        // left out when absent
  std::optional<std::uint32_t> session;   // left out when absent
  std::optional<std::string> state;       // "active", "locked", "disconnected", "other", "logged-off"
  std::vector<std::string> apps;
  std::optional<std::string> message;     // null when absent
  bool operator==(const DesktopStatus&) const = default;
};

struct ExploreStatus {
  std::uint32_t sessions = 0;
  bool operator==(const ExploreStatus&) const = default;
};

struct EnrollRequest {
  std::string hostname;
  std::string os = "windows";
  std::string arch = "x86_64";
  std::string version = std::string(kAgentVersion);
  BrowserStatus browser;
  std::optional<DesktopStatus> desktop;  // left out when absent
};

struct CheckinRequest {
  std::string version = std::string(kAgentVersion);
  std::optional<std::string> applied_artifact;  // null when absent
  std::string health = "healthy";
  std::optional<std::string> message;  // null when absent
  BrowserStatus browser;
  std::optional<DesktopStatus> desktop;  // left out when absent
  std::uint64_t results_dropped = 0;
  std::optional<ExploreStatus> explore;  // left out when absent
};

// Value trees with keys in the records' order, and their compact texts.
nlohmann::ordered_json browser_status_json(const BrowserStatus& s);
nlohmann::ordered_json desktop_status_json(const DesktopStatus& s);
nlohmann::ordered_json enroll_request_json(const EnrollRequest& r);
nlohmann::ordered_json checkin_request_json(const CheckinRequest& r);

// ---------------------------------------------------------------------------------------------
// Answers

// The longest identifier a server may give (instance id, runner token, artifact id): a longer
// one is refused as the answer is read, before it is kept, logged, stored or sent back.
inline constexpr std::size_t kMaxIdentifier = 1024;
// The most of a server's free text (a result item's status and reason) that is kept.
inline constexpr std::size_t kMaxServerText = 1024;

struct EnrollResponse {
  std::string instance_id;
  std::string token;
  bool pending_approval = false;
};

struct CheckinResponse {
  std::optional<std::string> desired_artifact;
  std::uint64_t next_checkin_s = 60;
};

struct ResultItem {
  ql_core::Uuid run_id;
  std::string status;
  std::optional<std::string> reason;
};

struct ResultsResponse {
  std::vector<ResultItem> items;
};

// The longest text an exploration request may hold (an op, a start URL, a script): a longer
// one is not copied out of the poll's answer (only its start is kept to name it).
inline constexpr std::size_t kMaxExploreText = 2u * 1024 * 1024;

struct ExploreRequest {
  ql_core::Uuid id;
  ql_core::Uuid session;
  std::string op;  // past kMaxServerText bytes: its start and "... ({n} bytes in all)"
  nlohmann::json body;  // null when absent
  // Why the body was not kept (it holds a text past kMaxExploreText): the request is refused.
  std::optional<std::string> body_error;
};

struct ExplorePoll {
  std::vector<ExploreRequest> requests;
};

// Readers of answer bodies; errors end with the text position. An identifier past
// kMaxIdentifier bytes is an invalid-length error naming its key; a status or reason is cut
// to kMaxServerText bytes. An exploration request whose op or body holds a text past
// kMaxExploreText stays in the poll, with its op cut or its body_error set.
ql_core::Result<EnrollResponse> read_enroll_response(std::string_view body);
ql_core::Result<CheckinResponse> read_checkin_response(std::string_view body);
ql_core::Result<ResultsResponse> read_results_response(std::string_view body);
ql_core::Result<ExplorePoll> read_explore_poll(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The served configuration

struct QuenloreAgentJourney {
  std::string name;
  std::string interval;  // duration texts, parsed when the journey is made runnable
  std::string timeout;
  std::optional<nlohmann::json> browser;  // raw target values; null counts as absent
  std::optional<nlohmann::json> desktop;
  std::map<std::string, std::string> secrets;  // name the script uses -> secret reference
  bool evidence = true;
  std::string script;
  std::string script_hash;
  bool operator==(const QuenloreAgentJourney&) const = default;
};

struct QuenloreAgentConfig {
  std::uint32_t abi = 0;
  std::int64_t revision = 0;
  std::vector<QuenloreAgentJourney> journeys;
  std::map<std::string, std::string> secrets;  // secret name -> value; never written to disk
};

// The `config` answer (and config.json's `config` member) from text.
ql_core::Result<QuenloreAgentConfig> parse_agent_config(std::string_view text);
// The configuration from a value (or a text node) by the same rules.
ql_core::Result<QuenloreAgentConfig> agent_config_from_value(ql_core::json_reader::Value value);
// One journey (an exploration trial run's) from a value.
ql_core::Result<QuenloreAgentJourney> journey_from_value(ql_core::json_reader::Value value);

// The configuration without its secret values, members in their written order.
nlohmann::ordered_json agent_config_json(const QuenloreAgentConfig& config);
// Adds the configuration as member `key` of the object being written (config.json's Applied).
void serialize_agent_config(nlohmann::ordered_json& object, std::string_view key, const QuenloreAgentConfig& config);

// The secret name a reference designates: the text before its last "@v", or all of it.
std::string secret_ref_name(std::string_view reference);

// A runnable journey and how often it runs (kept out of the entry itself).
struct ConfiguredJourney {
  ql_journey::JourneyEntry entry;
  ql_core::Duration interval;
};

// Makes a served journey runnable. With the configuration's secret values every reference
// must resolve; without them (a trial run) the declared names are withheld.
ql_core::Result<ConfiguredJourney> journey_from_config(const QuenloreAgentJourney& journey, std::int64_t revision,
                                                       const std::map<std::string, std::string>* secret_values);

// ---------------------------------------------------------------------------------------------
// The HTTP client

struct ApiError {
  enum class Kind { Transport, Status };
  Kind kind = Kind::Transport;
  std::string message;                     // Transport
  std::uint16_t status = 0;                // Status
  std::optional<std::uint64_t> retry_after;  // Status: seconds
  std::string body;                        // Status: at most 500 bytes of the answer
  std::optional<std::string> location;     // Status 3xx: where the answer pointed (not followed)

  static ApiError transport(std::string message);
  // "HTTP {status}: {body}", with a 3xx's "(redirect to {location} not followed)", or the
  // transport message; the server's words as log lines show them (ql_core::log_text).
  std::string text() const;
  bool is_status(std::uint16_t code) const { return kind == Kind::Status && status == code; }
  // The Retry-After seconds of a Status error, if any.
  std::optional<std::uint64_t> status_retry_after() const {
    return kind == Kind::Status ? retry_after : std::nullopt;
  }
};

// The longest wait a server's Retry-After is honoured for: a larger one would silence the
// runner for good.
inline constexpr std::chrono::seconds kRetryAfterCap{3600};
// The wait a Retry-After asks for, at most kRetryAfterCap.
std::chrono::seconds retry_after_wait(std::uint64_t seconds);
// What a log line adds when a Retry-After was capped: " (Retry-After {} s capped at 3600 s)",
// else nothing.
std::string retry_after_note(std::optional<std::uint64_t> seconds);

template <typename T>
using ApiResult = std::expected<T, ApiError>;

struct TlsFiles {
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::optional<std::string> ca_cert;
};

struct HttpTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  std::chrono::steady_clock::duration request = std::chrono::seconds(120);
};

// A request as the client sends it.
struct HttpRequest {
  std::string method = "GET";
  std::string path;  // appended to the base URL
  std::optional<std::string> bearer;  // never logged
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An answer: its status, headers and, when read, its body.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as read, valid while `body_storage` lives (copies of the answer share it). A
  // success body has memory of its own that goes back to the system with the last copy.
  std::string_view body;
  std::shared_ptr<const void> body_storage;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// How much of a success body a call reads.
enum class ReadBody { No, Yes };

class HttpClient;

// The server client: the base URL and the shared HTTP client with its connection pool.
// Copies share the pool; calls may run at once from any number of coroutines.
struct ApiClient {
  std::string base_url;
  std::shared_ptr<HttpClient> client;
};

// A URL as messages and log lines show it: everything between the scheme's "//" and the last "@"
// (a user name and password, which may be a secret) becomes "***", whether or not the rest can
// be read.
std::string shown_url(std::string_view url);

// An argument that a message quotes, which may be a server URL with its password given where
// another value belongs (as a path, say): covered as shown_url covers one when it has a scheme
// before an "@", else as it stands, so that a folder with an "@" in its name still shows.
std::string shown_argument(std::string_view text);
// Whether the text begins with "https://" or "http://", the scheme in any case, as the URL
// standard reads it; nothing after it is looked at.
bool is_http_url(std::string_view url);

// Whether two server URLs name the same server: compared as the URL standard serialises them
// (scheme and host in lower case, a default port left out), the path's empty segments dropped as
// the client drops the slashes at the end of its base. Texts that are no URL compare as written.
bool same_server_url(std::string_view a, std::string_view b);

// Builds the client (see the steps in client.cpp). `timeouts` is for tests.
ql_core::Result<ApiClient> build_http_client(std::string_view server_url, const TlsFiles& tls,
                                             HttpTimeouts timeouts = {});

// Largest success body read (a larger one is a transport error), and the cut of error bodies.
inline constexpr std::size_t kMaxBody = 64u * 1024 * 1024;
inline constexpr std::size_t kErrorBodyCut = 500;

// Sends one request and judges the answer: a status outside 200..299 is a Status error with
// Retry-After and the cut body; a success body is read (up to kMaxBody) when asked for.
boost::asio::awaitable<ApiResult<HttpAnswer>> send(const ApiClient& api, HttpRequest request, ReadBody read);

// Retry-After's value in seconds: digits with one optional leading "+", white space around.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);
// A server's text: invalid UTF-8 replaced, cut to at most `limit` bytes at a character boundary.
std::string cut_server_text(std::string_view text, std::size_t limit);
// The error body's text: cut_server_text to 500 bytes.
std::string cut_error_body(std::string_view body);

// JSON bodies: compact text and "application/json" unless a content type is set.
void set_json_body(HttpRequest& request, const nlohmann::ordered_json& body);
void set_enroll_body(HttpRequest& request, const EnrollRequest& body);
void set_checkin_body(HttpRequest& request, const CheckinRequest& body);

// One part of a multipart form.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string_view content;
};
// The form body with a random boundary found nowhere in the parts, and its content type.
std::pair<std::string, std::string> multipart_body(std::span<const FormPart> parts);
// The results form: "results" (the records' compact JSON array), then each evidence item.
std::pair<std::string, std::string> results_form(std::span<const ql_core::RunRecord> records);

// The calls of the agent API.
boost::asio::awaitable<ApiResult<EnrollResponse>> enroll(const ApiClient& api, std::string token, EnrollRequest body);
boost::asio::awaitable<ApiResult<CheckinResponse>> post_checkin(const ApiClient& api, std::string token,
                                                                CheckinRequest body);
// The caller judges a 403 itself: it comes back as a Status error.
boost::asio::awaitable<ApiResult<QuenloreAgentConfig>> get_config(const ApiClient& api, std::string token);
boost::asio::awaitable<ApiResult<ResultsResponse>> post_results(const ApiClient& api, std::string token,
                                                                std::span<const ql_core::RunRecord> records);
boost::asio::awaitable<ApiResult<ExplorePoll>> explore_poll(const ApiClient& api, std::string token,
                                                            std::uint32_t capacity, std::vector<std::string> sessions);
boost::asio::awaitable<ApiResult<void>> explore_answer(const ApiClient& api, std::string token, std::string id,
                                                       nlohmann::json answer);
boost::asio::awaitable<ApiResult<void>> unpair(const ApiClient& api, std::string token);

}  // namespace quenlore_agent
