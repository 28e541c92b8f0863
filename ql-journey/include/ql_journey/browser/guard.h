#pragma once
// The host guard: keeps a page's network traffic to the hosts its journey allows.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ql_journey/browser/cdp.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

// The scheme and host of an absolute URL, as a WHATWG URL parser gives them: the scheme in
// lower case; for http(s), ws(s) and ftp the host in its serialised form (lower-case ASCII,
// international names as punycode, IPv4 in dotted decimal, IPv6 compressed in brackets).
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;  // absent when the URL has no (or an empty) host
};

// None when the text is not an absolute URL.
std::optional<UrlParts> parse_url_parts(std::string_view url);

// A URL as the URL standard's parser leaves it: the host serialised (absent for a URL
// without one, empty for "file:///"), the default port dropped, the path split into
// segments with "." and ".." resolved, and each part percent-encoded as the standard says.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  bool opaque_path = false;  // "mailto:x", "about:blank": the path is `opaque`
  std::string opaque;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses `input`, relative to `base` when given. The error is the parser's description:
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base" or "URLs more than 4 GB are not supported".
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);
std::string serialize_url(const Url& url);

// `input` against `base` (parsed alone when the base is no absolute URL or the relative
// parse fails), serialised; the error is the last parse's description.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view input);

// Whether the code point is white space in Unicode's sense.
bool is_unicode_white_space(std::uint32_t cp);

// Trims, drops trailing dots, lower-cases ASCII, and drops a port or IPv6 brackets.
std::string normalize_host(std::string_view text);

// The page's allow list: the entries plus the start URL's host, sorted, unique. An entry is
// normalised and then read as a URL's host is (IDNA to ASCII, IPv4 and IPv6 in canonical
// form), so "bücher.test" and "0:0:0:0:0:0:0:1" match the hosts they name; one that is no
// host (a full URL) is kept and matches nothing.
std::vector<std::string> effective_allow_hosts(std::string_view start_url,
                                               const std::vector<std::string>& allow_hosts);

// Whether the page may load the URL.
bool host_allowed(const std::vector<std::string>& allow_list, std::string_view url);

// The entry that admits a web URL's host: the host's own entry when the list names it,
// else the first wildcard over it; none when no entry does (or the URL is no web URL).
std::optional<std::string> admitting_entry(const std::vector<std::string>& allow_list,
                                           std::string_view url);

// The text under which a refused URL is reported: its host, else the URL itself.
std::string host_or_text(std::string_view url);

// "host guard: navigation to {} is outside allowHosts ({})"
std::string navigation_refused_message(std::string_view url);

// The host and port a web URL's connections go to, the scheme's default port where it names
// none; none for a URL that is not http(s) or ws(s), or has no host.
std::optional<std::pair<std::string, std::uint16_t>> url_host_port(std::string_view url);

// Whether the browser keeps every page from `port` (a mail server's, ...), failing such a
// request itself (net::ERR_UNSAFE_PORT) without connecting.
bool browser_refuses_port(std::uint16_t port);

class HostGate;

// Decides one "Fetch.requestPaused" event of a page (whose main frame is `target_id`):
// records refused hosts on the run, ends the run for a refused top-level navigation, and
// starts the detached answer. Answers whether the request was allowed. An allowed document
// (of any frame) behind the context's `gate` waits for the gate to connect its site
// (`HostGate::prepare`): one it could not is failed with the reason the browser gives that
// failure, so that its error page, and the navigation's own error, name the cause as a
// browser without a proxy would (a connection that timed out reads net::ERR_TIMED_OUT). One
// to a port the browser refuses goes on at once, unconnected.
bool guard_paused_request(const CdpEvent& event, const std::string& target_id,
                          const std::vector<std::string>& allow_list, RunControl& run,
                          const CdpConnection& connection, std::shared_ptr<HostGate> gate = nullptr);

// The "Fetch.failRequest" reason for a connection that failed so (as the gate names it):
// "ConnectionRefused" for net::ERR_CONNECTION_REFUSED, "NameNotResolved", "TimedOut", ...;
// "Failed" for a cause it has no reason of its own for.
std::string_view fetch_error_reason(std::string_view cause);

// "Fetch.continueRequest" or "Fetch.failRequest" ("BlockedByClient") on the event's
// session; runs detached, its outcome ignored.
void answer_paused_request(std::optional<std::string> session_id, nlohmann::json request_id,
                           bool allowed, const CdpConnection& connection);

}  // namespace ql_journey
