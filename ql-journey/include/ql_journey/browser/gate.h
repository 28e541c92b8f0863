#pragma once
// The host gate: a loopback SOCKS5 proxy of the agent's own, one per browser context, through
// which the browser must reach every host. It admits only the context's allowed hosts and
// refuses the rest before anything is sent toward them, so what the request interception
// cannot see (WebSocket handshakes, WebRTC over TCP, the browser's own prefetches, requests
// outliving their page) is held all the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "ql_core/error.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

namespace asio = boost::asio;

// The browser's own host mapping ("--host-resolver-rules=MAP *.test 127.0.0.1, EXCLUDE x"):
// behind a proxy the browser no longer resolves names itself, so the gate applies the same
// rules where it connects. A mapping's pattern may name a port ("MAP a.test:8080 b.test") and
// its replacement may set one ("MAP *.test 127.0.0.1:9000").
class HostRules {
 public:
  struct Destination {
    std::string host;  // a name or an address, IPv6 without brackets
    std::uint16_t port = 0;
    bool operator==(const Destination&) const = default;
  };
  // The rules of every "--host-resolver-rules=" among the browser arguments; a rule the
  // browser would not read either (a replacement with a bad port) is left out.
  static HostRules from_arguments(const std::vector<std::string>& args);
  // Where to connect for `host` (IPv6 without brackets) and `port`: mapped, unchanged, or
  // none when mapped to "~NOTFOUND".
  std::optional<Destination> map(std::string_view host, std::uint16_t port) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    bool exclude = false;
    std::string pattern;
    std::string replacement;
    std::optional<std::uint16_t> replacement_port;
  };
  std::vector<Rule> rules_;
};

// Reads one SOCKS5 destination (the request's ATYP, address and port) as a host text: a name
// as sent, IPv4 dotted, IPv6 in brackets. None for a name that is not a plain host name.
std::optional<std::string> socks_host(std::uint8_t atyp, std::string_view address);

// What one gate lets a page hold. The browser opens at most 32 connections through one proxy
// for its pages' requests, and WebSockets and TURN come on top of those; a page that opens
// more than the cap is refused its further connections, so it cannot use up the agent's file
// descriptors (two a tunnel).
struct GateLimits {
  // A connection whose SOCKS request has not arrived whole by then is closed.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  // Connections open at once, handshaking or tunnelling; one more is closed on arrival.
  std::size_t connections = 256;
  // Lookups of names a wildcard admitted that one gate starts while fewer than this many of
  // them have run less than `slow_lookup`. A lookup that has run longer is most likely waiting
  // out the resolver's time-out of a dead name: it keeps its thread but no longer holds back
  // the next name. Names asked for later go first within a wildcard, and the wildcards take
  // turns, so dead names queued earlier hold up no live name for longer than `slow_lookup`
  // (until `lookup_threads` of them run).
  // Connections to a name already being looked up share its lookup. The hosts the allow list
  // names exactly are looked up at once, each on a thread of its own (up to `lookup_threads`
  // of them). A name the hosts file gives, or one found in the last minute, takes no thread.
  std::size_t lookups = 8;
  std::chrono::milliseconds slow_lookup{std::chrono::seconds(1)};
  // Lookups of names a wildcard admitted that run at once, slow ones included, one thread each;
  // and the same again for the hosts the allow list names.
  std::size_t lookup_threads = 64;
  // How long a connection waits for its name before it is answered that the host is
  // unreachable (its lookup goes on, and an answer it finds later is kept). A system resolver
  // gives up on a server that does not answer after about 10 s, so a name that answers at all
  // has mostly done so by then; and the browser, which gives a proxy connection 30 s, gets a
  // clear answer and its connection back well before: dead names fill the browser's
  // connections to the gate for no longer, so they keep the page's own hosts waiting no longer
  // however many they are. A connection whose client hangs up meanwhile is closed at once.
  std::chrono::milliseconds name_wait{std::chrono::seconds(10)};
  // How long the gate tries to connect to a host before it answers that the connection timed
  // out. The browser gives a proxy connection 30 s, its name's wait included, and drops it
  // unanswered after: a connection given up before then is one it can be told of.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // How long a host's reset that came before anything went through its tunnel waits for the
  // browser's first bytes (its request) before it is passed on all the same.
  std::chrono::milliseconds reset_hold{std::chrono::seconds(2)};
  // How long a connection opened ahead of the browser (`HostGate::prepare`) waits for the
  // browser's request before it is closed unused.
  std::chrono::milliseconds ready_life{std::chrono::seconds(5)};
};

// Looks a host name up: its addresses, none when it has none. Runs on a lookup thread of the
// gate and may block as long as it takes. The default asks the system's resolver.
using NameLookup = std::function<std::vector<asio::ip::address>(const std::string& name)>;

// The system's hosts file: /etc/hosts, or the Windows folder's drivers\etc\hosts.
std::filesystem::path system_hosts_file();

// A hosts file's names (lower-cased, without a final dot, as names are looked up) and the
// addresses its lines give each, in file order: "address name alias...", "#" to the end of a
// line a comment; a line whose address does not read is left out.
using HostsFileNames = std::map<std::string, std::vector<asio::ip::address>>;
HostsFileNames read_hosts_file(std::string_view text);

class HostGate {
 public:
  // Listens on 127.0.0.1 (an ephemeral port). Until `admit`, every host is refused. Names the
  // hosts file gives (none with an empty path) are answered from it, the rest by `lookup`.
  static ql_core::Result<std::shared_ptr<HostGate>> start(asio::any_io_executor ex,
                                                          std::shared_ptr<const HostRules> rules,
                                                          GateLimits limits = {},
                                                          NameLookup lookup = {},
                                                          std::filesystem::path hosts_file =
                                                              system_hosts_file());
  ~HostGate();
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  // Gives the gate its allow list and the run on which refused hosts are noted.
  void admit(std::shared_ptr<const std::vector<std::string>> allow_hosts,
             std::shared_ptr<RunControl> run);
  std::uint16_t port() const;
  // "socks5://127.0.0.1:{port}", the context's "proxyServer".
  std::string proxy_server() const;
  // Connections accepted and destinations refused so far; connections open now (a tunnel
  // counts until both its directions have ended).
  std::size_t accepted() const;
  std::size_t refused() const;
  std::size_t open_connections() const;
  // Connections waiting now for their name's addresses.
  std::size_t waiting_for_names() const;

  // Behind a proxy the browser names every connection the proxy could not make
  // "net::ERR_SOCKS_CONNECTION_FAILED". The gate keeps why it failed its latest connections,
  // named as the browser names that failure on a connection of its own
  // ("net::ERR_CONNECTION_REFUSED", "net::ERR_NAME_NOT_RESOLVED",
  // "net::ERR_CONNECTION_TIMED_OUT", ...). This answers why it failed one to `host` (a URL's
  // host) and `port` at or after `since`; when it failed none to them, the one reason it
  // failed every connection since then for (the navigation was sent elsewhere, a redirect);
  // none otherwise. A host refused as not allowed is no failure here: it is noted on the run.
  std::optional<std::string> connection_failure(std::string_view host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point since) const;
  // The same, only by `host` and `port`. A host that reset a connection before it answered
  // anything failed it so ("net::ERR_CONNECTION_RESET").
  std::optional<std::string> connection_failure_at(std::string_view host, std::uint16_t port,
                                                   std::chrono::steady_clock::time_point since) const;

  // Opens the connection the browser is about to ask for, to `host` (a URL's host) and `port`,
  // for a document whose request waits on it: the browser names a connection its proxy could
  // not make only "net::ERR_SOCKS_CONNECTION_FAILED", so it is told the cause before it
  // connects. Answers why the connection failed, as `connection_failure` names it (noted there
  // too); none once the connection waits for the browser's request for that host and port,
  // which takes it instead of connecting again (a connection no request took within
  // `ready_life` is closed). While one is being opened for that host and port, answers what
  // that one met instead of opening another. Opens nothing, and answers none, where the
  // browser's request may go elsewhere: a host not admitted, or one it holds a tunnel to
  // already; nor while 16 are kept or being opened.
  asio::awaitable<std::optional<std::string>> prepare(std::string host, std::uint16_t port);
  // Whether a connection is being opened ahead of a document for `host` (a URL's host) and
  // `port`: the document's request waits for it to connect or to fail (`prepare`).
  bool opening(std::string_view host, std::uint16_t port) const;

  // The gate's reading of `bytes` as a browser's greeting and request, from memory instead of
  // a connection (tests, fuzzing): what it writes back, and where it would then connect (none
  // when it hangs up or refuses). A refused host counts and is noted as on a connection;
  // nothing is looked up nor connected.
  struct Reading {
    std::string written;
    std::optional<HostRules::Destination> destination;
  };
  Reading read_request(std::string_view bytes) const;

  struct State;

 private:
  explicit HostGate(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The browser's "proxyBypassList" for a gated context: nothing bypasses the gate, loopback
// addresses included (the browser would send them around a proxy otherwise).
inline constexpr std::string_view kGateBypassList = "<-loopback>";

}  // namespace ql_journey
