#pragma once
// The host gate: a loopback SOCKS5 proxy of the agent's own, one per browser context, through
// which the browser must reach every host. It admits only the context's allowed hosts and
// refuses the rest before anything is sent toward them, so what the request interception
// cannot see (WebSocket handshakes, WebRTC over TCP, the browser's own prefetches, requests
// outliving their page) is held all the same.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "ql_core/error.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

namespace asio = boost::asio;

// The browser's own host mapping ("--host-resolver-rules=MAP *.test 127.0.0.1, EXCLUDE x"):
// behind a proxy the browser no longer resolves names itself, so the gate applies the same
// rules where it connects.
class HostRules {
 public:
  // The rules of every "--host-resolver-rules=" among the browser arguments.
  static HostRules from_arguments(const std::vector<std::string>& args);
  // The name to resolve for `host`: mapped, unchanged, or none when mapped to "~NOTFOUND".
  std::optional<std::string> map(std::string_view host) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    bool exclude = false;
    std::string pattern;
    std::string replacement;
  };
  std::vector<Rule> rules_;
};

// Reads one SOCKS5 destination (the request's ATYP, address and port) as a host text: a name
// as sent, IPv4 dotted, IPv6 in brackets. None for a name that is not a plain host name.
std::optional<std::string> socks_host(std::uint8_t atyp, std::string_view address);

class HostGate {
 public:
  // Listens on 127.0.0.1 (an ephemeral port). Until `admit`, every host is refused.
  static ql_core::Result<std::shared_ptr<HostGate>> start(asio::any_io_executor ex,
                                                          std::shared_ptr<const HostRules> rules);
  ~HostGate();
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  // Gives the gate its allow list and the run on which refused hosts are noted.
  void admit(std::shared_ptr<const std::vector<std::string>> allow_hosts,
             std::shared_ptr<RunControl> run);
  std::uint16_t port() const;
  // "socks5://127.0.0.1:{port}", the context's "proxyServer".
  std::string proxy_server() const;
  // Connections accepted and destinations refused so far.
  std::size_t accepted() const;
  std::size_t refused() const;

  struct State;

 private:
  explicit HostGate(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The browser's "proxyBypassList" for a gated context: nothing bypasses the gate, loopback
// addresses included (the browser would send them around a proxy otherwise).
inline constexpr std::string_view kGateBypassList = "<-loopback>";

}  // namespace ql_journey
