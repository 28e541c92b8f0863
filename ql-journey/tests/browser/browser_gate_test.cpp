// The host gate below the page: its SOCKS5 side on its own, then every way a hostile page on
// the real browser tries to reach a host outside its allow list, against listeners on
// 127.0.0.2, [::1] and localhost that must see nothing at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http_server.h"
#include "real_browser.h"
#include "tripwire.h"
#include "ql_core/sync.h"
#include "ql_journey/browser/gate.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_script.h"

namespace {

using namespace ql_journey;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(GateRulesTest, SocksHostsAndHostRules) {
  EXPECT_EQ(socks_host(1, std::string("\x7f\x00\x00\x02", 4)), "127.0.0.2");
  std::string v6(16, '\0');
  v6[15] = 1;
  EXPECT_EQ(socks_host(4, v6), "[::1]");
  EXPECT_EQ(socks_host(3, "Shop.Example.com"), "Shop.Example.com");
  EXPECT_EQ(socks_host(3, "0:0::1"), "[::1]");
  EXPECT_EQ(socks_host(3, "[::1]"), "[::1]");
  // Names that would read as another host inside a URL are no names.
  for (std::string bad : {"allowed.test@evil.test", "evil.test/allowed.test", "a b", "", ":::x"})
    EXPECT_EQ(socks_host(3, bad), std::nullopt) << bad;
  EXPECT_EQ(socks_host(1, "abc"), std::nullopt);
  EXPECT_EQ(socks_host(9, "abcd"), std::nullopt);

  auto rules = HostRules::from_arguments(
      {"--x", "--host-resolver-rules=MAP *.test 127.0.0.1, EXCLUDE keep.other,MAP *.other "
              "10.0.0.9 , MAP gone.example ~NOTFOUND"});
  using D = HostRules::Destination;
  EXPECT_EQ(rules.map("a.test", 80), (D{"127.0.0.1", 80}));
  EXPECT_EQ(rules.map("A.B.TEST", 443), (D{"127.0.0.1", 443}));
  EXPECT_EQ(rules.map("keep.other", 80), (D{"keep.other", 80}));
  EXPECT_EQ(rules.map("x.other", 80), (D{"10.0.0.9", 80}));
  EXPECT_EQ(rules.map("gone.example", 80), std::nullopt);
  EXPECT_EQ(rules.map("test", 80), (D{"test", 80}));
  EXPECT_TRUE(HostRules::from_arguments({"--headless"}).empty());
  // As the browser reads them: an exclusion holds wherever it stands in the list, and the
  // first mapping that matches is the one used.
  auto later = HostRules::from_arguments(
      {"--host-resolver-rules=MAP * ~NOTFOUND, MAP *.test 10.0.0.9, EXCLUDE localhost"});
  EXPECT_EQ(later.map("localhost", 80), (HostRules::Destination{"localhost", 80}));
  EXPECT_EQ(later.map("a.test", 80), std::nullopt);
}

// The gate's reading of a greeting and a request, fed from memory: what it writes back at each
// step, and where it would connect.
TEST(GateRulesTest, RequestsReadFromMemory) {
  boost::asio::io_context io;  // never run: nothing is accepted
  auto rules = std::make_shared<const HostRules>(
      HostRules::from_arguments({"--host-resolver-rules=MAP gone.test ~NOTFOUND, MAP *.test 127.0.0.1:9000"}));
  auto gate = HostGate::start(io.get_executor(), rules);
  ASSERT_TRUE(gate) << gate.error().message();
  auto run = RunControl::create(ql_core::Duration{60, 0});
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"*.test", "127.0.0.1"}),
                 run);
  using Destination = HostRules::Destination;
  const std::string greeting("\x05\x01\x00", 3), chosen("\x05\x00", 2);
  auto reply = [](char code) { return std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8); };
  auto request = [&](char command, std::string address) {
    return greeting + std::string("\x05", 1) + command + std::string("\x00", 1) + address + std::string("\x01\xbb", 2);
  };
  const std::string shop = std::string("\x03\x09", 2) + "shop.test";
  struct Case {
    std::string label;
    std::string bytes;
    std::string written;
    std::optional<Destination> destination;
  };
  const Case cases[] = {
      {"mapped name", request(1, shop), chosen, Destination{"127.0.0.1", 9000}},
      {"address", request(1, std::string("\x01\x7f\x00\x00\x01", 5)), chosen, Destination{"127.0.0.1", 443}},
      {"refused", request(1, std::string("\x03\x0b", 2) + "evil.domain"), chosen + reply(2), std::nullopt},
      {"mapped to none", request(1, std::string("\x03\x09", 2) + "gone.test"), chosen + reply(4), std::nullopt},
      {"not CONNECT", request(2, shop), chosen + reply(7), std::nullopt},
      {"unknown address type", request(1, std::string("\x07", 1) + "abcd"), chosen + reply(8), std::nullopt},
      {"cut short", request(1, shop).substr(0, 10), chosen, std::nullopt},
      {"no method the gate takes", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2), std::nullopt},
      {"another version", std::string("\x04\x01\x00", 3), "", std::nullopt},
      {"nothing", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reading = (*gate)->read_request(c.bytes);
    EXPECT_EQ(reading.written, c.written) << c.label;
    EXPECT_EQ(reading.destination, c.destination) << c.label;
  }
  EXPECT_EQ(run->blocked_hosts(), std::vector<std::string>{"evil.domain"});
}

// Port-qualified rules, read as the browser reads them: a pattern may name the port it maps
// ("host:port", "[v6]:port"), a replacement may set the port, a bad replacement drops its rule.
TEST(GateRulesTest, PortQualifiedHostRules) {
  using D = HostRules::Destination;
  auto rules = HostRules::from_arguments(
      {"--host-resolver-rules=MAP a.test:8080 127.0.0.2, MAP b.test 127.0.0.3:9000, MAP "
       "*:7000 [::1]:7001, MAP [::1]:81 127.0.0.4, MAP bad.test 127.0.0.5:99999, MAP "
       "worse.test 127.0.0.5:x, MAP c.test [::2], EXCLUDE keep.test"});
  struct Case {
    const char* host;
    std::uint16_t port;
    D to;
  } cases[] = {
      {"a.test", 8080, {"127.0.0.2", 8080}},
      {"A.TEST", 8080, {"127.0.0.2", 8080}},
      {"a.test", 8081, {"a.test", 8081}},  // another port: not this rule
      {"b.test", 80, {"127.0.0.3", 9000}},
      {"x.other", 7000, {"::1", 7001}},
      {"keep.test", 7000, {"keep.test", 7000}},
      {"::1", 81, {"127.0.0.4", 81}},
      {"::1", 82, {"::1", 82}},
      {"bad.test", 80, {"bad.test", 80}},
      {"worse.test", 80, {"worse.test", 80}},
      {"c.test", 443, {"::2", 443}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules.map(c.host, c.port), c.to) << c.host << ":" << c.port;
}

// The hosts file as the system reads it: the gate answers its names without a lookup.
TEST(GateRulesTest, HostsFileLines) {
  auto names = read_hosts_file(
      "# comment line\n"
      "127.0.0.1\tlocalhost Site.Test  # the page's own\r\n"
      "  ::1 localhost ip6-localhost\n"
      "10.0.0.7 site.test\n"
      "10.0.0.7 site.test\n"
      "not-an-address lost.test\n"
      "10.0.0.8\n"
      "#10.0.0.9 commented.test\n"
      "10.0.0.10 last.test\n"
      "10.0.0.11 Dotted.Test.\n");
  auto a = [](const char* text) { return boost::asio::ip::make_address(text); };
  using A = std::vector<boost::asio::ip::address>;
  EXPECT_EQ(names["localhost"], (A{a("127.0.0.1"), a("::1")}));
  EXPECT_EQ(names["site.test"], (A{a("127.0.0.1"), a("10.0.0.7")}));
  EXPECT_EQ(names["last.test"], A{a("10.0.0.10")});
  EXPECT_EQ(names["dotted.test"], A{a("10.0.0.11")});  // as names are looked up
  EXPECT_EQ(names.size(), 5u);  // localhost, site.test, ip6-localhost, last.test, dotted.test
}

// A connection to a loopback port, or -1; reads give up after 20 s so a fault cannot hang.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end has closed the connection (and not merely kept silent).
bool hung_up(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A SOCKS5 CONNECT by hand on `fd`, sent without waiting for its answer: false when the gate
// turned the greeting down or hung up.
bool send_socks_request(int fd, const std::string& host, std::uint16_t port) {
  std::string req = std::string("\x05\x01\x00", 3);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[2];
  if (::recv(fd, buf, 2, MSG_WAITALL) != 2 || buf[1] != 0) return false;
  req = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
        static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
  return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// The gate's answer to a request: its reply code, or -1 when it hung up first.
int socks_reply(int fd) {
  char buf[10];
  if (::recv(fd, buf, 10, MSG_WAITALL) != 10) return -1;
  return static_cast<unsigned char>(buf[1]);
}

// Both: the reply code, or -1 when the gate hung up first.
int socks_request(int fd, const std::string& host, std::uint16_t port) {
  return send_socks_request(fd, host, port) ? socks_reply(fd) : -1;
}

// Sends GET /gated on `fd` (whether or not its tunnel is set up yet).
void send_get(int fd) {
  std::string get = "GET /gated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
}

// What arrives on `fd` until the other end closes it.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  return got;
}

// The same on a connection of its own; on success it can GET /gated through the tunnel.
int socks_connect(std::uint16_t gate_port, const std::string& host, std::uint16_t port,
                  std::string* answer_to_get = nullptr) {
  int fd = connect_loopback(gate_port);
  if (fd < 0) return -1;
  int code = socks_request(fd, host, port);
  if (code == 0 && answer_to_get) {
    send_get(fd);
    *answer_to_get = read_to_end(fd);
  }
  ::close(fd);
  return code;
}

// A loopback listener the test accepts on by hand: the far end of the gate's tunnels.
struct Upstream {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Upstream() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("upstream listener");
    port = ntohs(a.sin_port);
  }
  ~Upstream() { ::close(fd); }
  int accept_one() const { return ::accept(fd, nullptr, nullptr); }
};

class GateTest : public ql_test::RealBrowserSuite {};

TEST_F(GateTest, AdmitsAllowedHostsAndRefusesTheRestWithoutConnecting) {
  ql_test::Tripwire trap;
  server_->route("/gated", "<p>through the gate</p>");
  auto rules = std::make_shared<const HostRules>(
      HostRules::from_arguments({"--host-resolver-rules=MAP *.test 127.0.0.1"}));
  auto gate = HostGate::start(runtime_->io().get_executor(), rules);
  ASSERT_TRUE(gate) << gate.error().message();
  auto run = RunControl::create(ql_core::Duration{60, 0});
  // Before it is admitted, nothing passes and nothing is noted.
  EXPECT_EQ(socks_connect((*gate)->port(), "a.test", server_->port()), 2);
  EXPECT_EQ((*gate)->proxy_server(), "socks5://127.0.0.1:" + std::to_string((*gate)->port()));

  (*gate)->admit(std::make_shared<const std::vector<std::string>>(
                     std::vector<std::string>{"*.test", "localhost"}),
                 run);
  std::string answer;
  EXPECT_EQ(socks_connect((*gate)->port(), "shop.test", server_->port(), &answer), 0);
  EXPECT_NE(answer.find("through the gate"), std::string::npos) << answer;
  for (std::string refused : {"127.0.0.2", "::1", "evil.example", "a.test.evil"})
    EXPECT_EQ(socks_connect((*gate)->port(), refused, trap.port()), 2) << refused;
  // An allowed name that does not answer is refused as unreachable, not let through elsewhere.
  EXPECT_EQ(socks_connect((*gate)->port(), "localhost", trap.port() == 1 ? 2 : 1), 5);
  EXPECT_EQ(run->blocked_hosts(),
            (std::vector<std::string>{"127.0.0.2", "[::1]", "evil.example", "a.test.evil"}));
  EXPECT_EQ((*gate)->refused(), 5u);
  EXPECT_EQ(trap.connections(), 0u) << trap.summary();
}

// Why the gate could not connect is kept for the navigation that the browser then fails with
// its one SOCKS error, named as the browser names it without a proxy: by host and port, or by
// the one cause of every failure since (a redirect elsewhere). A host refused as not allowed
// is noted on the run as before, and is no failure here.
TEST_F(GateTest, FailedConnectionsAreNamedAsTheBrowserNamesThem) {
  ql_test::DroppingPort dropping;
  const std::uint16_t full_port = dropping.port();

  auto rules = std::make_shared<const HostRules>(
      HostRules::from_arguments({"--host-resolver-rules=MAP nowhere.test ~NOTFOUND, MAP *.test 127.0.0.1"}));
  // No name outside the rules has an address.
  auto gate = HostGate::start(runtime_->io().get_executor(), rules, GateLimits{.connect = 1s},
                              [](const std::string&) { return std::vector<asio::ip::address>{}; }, {});
  ASSERT_TRUE(gate) << gate.error().message();
  auto run = RunControl::create(ql_core::Duration{60, 0});
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"*.test", "void.example"}),
                 run);
  const auto start = Clock::now();
  Instant before;
  const struct {
    std::string host;
    std::uint16_t port;
    int reply;
    std::optional<std::string> cause;
  } cases[] = {
      {"a.test", 1, 5, "net::ERR_CONNECTION_REFUSED"},
      {"nowhere.test", 80, 4, "net::ERR_NAME_NOT_RESOLVED"},
      {"Void.Example.", 443, 4, "net::ERR_NAME_NOT_RESOLVED"},
      {"full.test", full_port, 4, "net::ERR_CONNECTION_TIMED_OUT"},
      {"evil.example", 80, 2, std::nullopt},
  };
  Instant before_timeout;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    before = Clock::now();
    if (c.host == "full.test") before_timeout = before;
    EXPECT_EQ(socks_connect((*gate)->port(), c.host, c.port), c.reply);
    // Asked for as a URL's host reads.
    const std::string url_host = c.host == "Void.Example." ? "void.example" : c.host;
    EXPECT_EQ((*gate)->connection_failure(url_host, c.port, before), c.cause);
    // The same, found before the browser connects, for a document it is about to ask for; and
    // for a second document to the site while the first one's connection is being opened.
    auto first = asio::co_spawn(runtime_->io(), (*gate)->prepare(url_host, c.port), asio::use_future);
    EXPECT_EQ(block((*gate)->prepare(url_host, c.port)), c.cause);
    EXPECT_EQ(first.get(), c.cause);
  }
  EXPECT_EQ(run->blocked_hosts(), std::vector<std::string>{"evil.example"});
  EXPECT_EQ((*gate)->connection_failure("a.test", 1, start), "net::ERR_CONNECTION_REFUSED");
  // Failed for one cause since: what a navigation sent on elsewhere met. For several: unknown.
  EXPECT_EQ((*gate)->connection_failure("sent-on.test", 80, before_timeout), "net::ERR_CONNECTION_TIMED_OUT");
  EXPECT_EQ((*gate)->connection_failure("sent-on.test", 80, start), std::nullopt);
}

// A host that resets a connection before anything has gone through it is reset toward the
// client once the client has sent its request, so that the client meets the reset reading its
// answer, as it would on a connection of its own; the reset counts among the gate's failed
// connections. A client that sends nothing is reset all the same once the hold is over.
TEST_F(GateTest, AnEarlyResetWaitsForTheClientsRequest) {
  Upstream upstream;
  auto gate = HostGate::start(runtime_->io().get_executor(), nullptr, GateLimits{.reset_hold = 1s});
  ASSERT_TRUE(gate) << gate.error().message();
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"}),
                 RunControl::create(ql_core::Duration{60, 0}));
  for (bool speaks : {true, false}) {
    SCOPED_TRACE(speaks ? "the client speaks" : "the client keeps silent");
    const auto before = Clock::now();
    int fd = connect_loopback((*gate)->port());
    ASSERT_EQ(socks_request(fd, "127.0.0.1", upstream.port), 0);
    int far = upstream.accept_one();
    ASSERT_GE(far, 0);
    linger abort{1, 0};
    ::setsockopt(far, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(far);
    // Noted as the gate meets the reset.
    auto cause = [&] { return (*gate)->connection_failure_at("127.0.0.1", upstream.port, before); };
    for (const auto until = before + 20s; !cause() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(cause(), "net::ERR_CONNECTION_RESET");
    if (speaks) {
      const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      EXPECT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()))
          << std::strerror(errno);
    }
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    ::close(fd);
  }
}

// A connection opened ahead of the browser is the one its request for that host and port gets:
// the host sees one connection, not two. One no request takes is closed once its time is up;
// none is opened where the browser holds a tunnel to the host already, nor for a host the
// gate does not admit.
TEST_F(GateTest, APreparedConnectionIsTheOneTheBrowserGets) {
  Upstream upstream;
  auto gate = HostGate::start(runtime_->io().get_executor(), nullptr, GateLimits{.ready_life = 1s});
  ASSERT_TRUE(gate) << gate.error().message();
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"}),
                 RunControl::create(ql_core::Duration{60, 0}));
  ASSERT_EQ(block((*gate)->prepare("127.0.0.1", upstream.port)), std::nullopt);
  int far = upstream.accept_one();
  ASSERT_GE(far, 0);
  int fd = connect_loopback((*gate)->port());
  ASSERT_EQ(socks_request(fd, "127.0.0.1", upstream.port), 0);
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char buf[4];
  ASSERT_EQ(::recv(far, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The tunnel is there: nothing more is opened.
  EXPECT_EQ(block((*gate)->prepare("127.0.0.1", upstream.port)), std::nullopt);
  // Nor for a host outside the list.
  EXPECT_EQ(block((*gate)->prepare("localhost", upstream.port)), std::nullopt);
  ::close(fd);
  ::close(far);
  timeval limit{0, 300'000};
  ::setsockopt(upstream.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_LT(upstream.accept_one(), 0) << "a connection was opened that nothing asked for";

  // Once the tunnel has ended, one opened for the next document and left unused goes.
  ASSERT_TRUE(eventually([&] {
    if (block((*gate)->prepare("127.0.0.1", upstream.port))) return false;
    far = upstream.accept_one();
    return far >= 0;
  }));
  timeval wait{20, 0};
  ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c;
  EXPECT_EQ(::recv(far, &c, 1, 0), 0);  // closed by the gate
  ::close(far);

  // A page that asks for many documents at once (a flood of frames) has no more connections
  // opened ahead of the browser than are kept, however many sites it names, and one at a time
  // for one site: the rest go as the browser sends them, within the gate's own cap.
  auto flooded = HostGate::start(runtime_->io().get_executor(),
                                 std::make_shared<const HostRules>(
                                     HostRules::from_arguments({"--host-resolver-rules=MAP *.test 127.0.0.1"})),
                                 GateLimits{.ready_life = 1s});
  ASSERT_TRUE(flooded) << flooded.error().message();
  (*flooded)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"*.test"}),
                    RunControl::create(ql_core::Duration{60, 0}));
  std::atomic<int> answered = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string host = i < 40 ? "f" + std::to_string(i) + ".test" : "same.test";
    asio::co_spawn(runtime_->io().get_executor(), (*flooded)->prepare(host, upstream.port),
                   [&answered](std::exception_ptr, std::optional<std::string>) { ++answered; });
  }
  ASSERT_TRUE(eventually([&] { return answered == 60; }));
  std::vector<int> opened;
  for (int one; (one = upstream.accept_one()) >= 0;) opened.push_back(one);
  EXPECT_LE(opened.size(), 16u) << "connections opened ahead of the browser past the cap";
  for (int one : opened) ::close(one);
}

// A client that never finishes its SOCKS handshake is hung up on once the bound passes,
// wherever it stalls; a tunnel set up in time lives on past the bound.
TEST_F(GateTest, StalledHandshakesAreClosed) {
  Upstream upstream;
  auto gate = HostGate::start(runtime_->io().get_executor(), nullptr,
                              GateLimits{.handshake = 1s, .connections = 16});
  ASSERT_TRUE(gate) << gate.error().message();
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(
                     std::vector<std::string>{"127.0.0.1"}),
                 RunControl::create(ql_core::Duration{60, 0}));
  int tunnel = connect_loopback((*gate)->port());
  ASSERT_EQ(socks_request(tunnel, "127.0.0.1", upstream.port), 0);
  int far = upstream.accept_one();
  ASSERT_GE(far, 0);

  const std::string stalls[] = {"", std::string("\x05", 1), std::string("\x05\x01", 2),
                                std::string("\x05\x01\x00\x05\x01\x00\x03\x09" "127.0", 13)};
  for (const auto& sent : stalls) {
    SCOPED_TRACE(::testing::PrintToString(sent));
    int fd = connect_loopback((*gate)->port());
    ASSERT_GE(fd, 0);
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::string got;
    char c;
    ssize_t n;
    while ((n = ::recv(fd, &c, 1, 0)) > 0) got += c;  // the method choice, if it came that far
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the gate kept a stalled handshake open";
    ::close(fd);
  }
  // Well past the bound now, the tunnel still carries bytes both ways.
  ASSERT_EQ(::send(tunnel, "ping", 4, MSG_NOSIGNAL), 4);
  char buf[4];
  ASSERT_EQ(::recv(far, buf, 4, MSG_WAITALL), 4);
  ASSERT_EQ(::send(far, "pong", 4, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::recv(tunnel, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  ::close(tunnel);
  ::close(far);
}

// A page cannot hold more connections than the cap: one more is closed on arrival, and a
// place comes back once a tunnel has ended both ways.
TEST_F(GateTest, ConnectionsPastTheCapAreRefused) {
  Upstream upstream;
  auto gate = HostGate::start(runtime_->io().get_executor(), nullptr,
                              GateLimits{.handshake = 10s, .connections = 3});
  ASSERT_TRUE(gate) << gate.error().message();
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(
                     std::vector<std::string>{"127.0.0.1"}),
                 RunControl::create(ql_core::Duration{60, 0}));
  std::vector<int> tunnels, fars;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(connect_loopback((*gate)->port()));
    ASSERT_EQ(socks_request(tunnels.back(), "127.0.0.1", upstream.port), 0);
    fars.push_back(upstream.accept_one());
  }
  EXPECT_EQ((*gate)->open_connections(), 3u);
  int over = connect_loopback((*gate)->port());
  ASSERT_GE(over, 0);
  EXPECT_TRUE(hung_up(over));
  ::close(over);
  EXPECT_EQ((*gate)->open_connections(), 3u);

  // One tunnel ends from both sides: its place is free again.
  ::close(tunnels[0]);
  ::close(fars[0]);
  EXPECT_TRUE(eventually([&] { return (*gate)->open_connections() == 2; }));
  int again = connect_loopback((*gate)->port());
  EXPECT_EQ(socks_request(again, "127.0.0.1", upstream.port), 0);
  ::close(again);
  for (std::size_t i = 1; i < tunnels.size(); ++i) {
    ::close(tunnels[i]);
    ::close(fars[i]);
  }
}

// A resolver that never answers the names beginning with "dead" until released, and answers
// any other name with loopback: it counts the lookups it is asked for per gate.
struct StalledResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, int> asked;  // by gate ("a.", "b.") and name
  std::map<std::string, int> now, most;  // lookups under way per gate, and their highest count

  NameLookup for_gate(std::string gate) {
    return [this, gate](const std::string& name) -> std::vector<boost::asio::ip::address> {
      std::unique_lock lock(mu);
      ++asked[gate + name];
      most[gate] = std::max(most[gate], ++now[gate]);
      cv.notify_all();
      const bool dead = name.starts_with("dead");
      if (dead) cv.wait(lock, [&] { return released; });
      --now[gate];
      if (dead) return {};
      return {boost::asio::ip::address_v4::loopback()};
    };
  }
  int lookups(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [name, count] : asked) n += name.starts_with(prefix) ? count : 0;
    return n;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Names that never answer hold up neither the rest of their own gate's connections nor any
// other gate's: connections to one name share its lookup, a gate has no more of its wildcards'
// names looked up at once than its bound while those lookups are young, and the hosts the
// allow list names are looked up at once beside them.
TEST_F(GateTest, ASlowNameHoldsUpNoOtherConnection) {
  server_->route("/gated", "<p>through the gate</p>");
  StalledResolver dns;
  auto start = [&](std::string name, GateLimits limits, std::vector<std::string> allow) {
    auto gate =
        HostGate::start(runtime_->io().get_executor(), nullptr, limits, dns.for_gate(name), {});
    if (!gate) throw std::runtime_error(gate.error().message());
    (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::move(allow)),
                   RunControl::create(ql_core::Duration{60, 0}));
    return *gate;
  };
  auto a = start("a.", {}, {"*.test"}), b = start("b.", {}, {"*.test"}),
       bounded = start("c.", GateLimits{.lookups = 1, .slow_lookup = 60s}, {"*.test", "site.test"});
  // Six dead names, each asked for twice, on the first gate; three on the last.
  std::vector<std::thread> stalled;
  std::vector<int> codes(15, -1);
  for (int i = 0; i < 12; ++i)
    stalled.emplace_back([&, i] {
      codes[i] = socks_connect(a->port(), "dead" + std::to_string(i % 6) + ".slow.test", 80);
    });
  for (int i = 12; i < 15; ++i)
    stalled.emplace_back([&, i] {
      codes[i] = socks_connect(bounded->port(), "dead" + std::to_string(i) + ".slow.test", 80);
    });
  EXPECT_TRUE(eventually([&] {
    return a->waiting_for_names() == 12 && bounded->waiting_for_names() == 3 &&
           dns.lookups("a.") == 6 && dns.lookups("c.") == 1;
  }));

  const std::vector<std::pair<std::shared_ptr<HostGate>, std::string>> others = {
      {a, "shop.test"}, {b, "shop.test"}, {bounded, "site.test"}};
  for (const auto& [gate, host] : others) {
    std::string answer;
    EXPECT_EQ(socks_connect(gate->port(), host, server_->port(), &answer), 0) << host;
    EXPECT_NE(answer.find("through the gate"), std::string::npos) << answer;
  }
  EXPECT_EQ(dns.lookups("c."), 2);  // still one dead name, beside site.test
  dns.release();
  for (auto& t : stalled) t.join();
  EXPECT_EQ(codes, std::vector<int>(15, 4));  // host unreachable
  EXPECT_EQ(dns.lookups("a."), 7);            // one a name, however many connections ask
  EXPECT_EQ(dns.lookups("c."), 4);
  EXPECT_EQ(dns.most["c."], 2);
}

// A page that asks for forty dead names under one wildcard still reaches its own hosts at once:
// a name in the hosts file (with a final dot too) or found a moment ago takes no lookup, and one
// the allow list names is looked up at once, though another such name is dead. Its live names
// under any wildcard, the dead names' own too, go ahead of the dead names still waiting for a
// lookup, and the dead names' connections are answered once their wait runs out.
TEST_F(GateTest, DeadNamesUnderAWildcardHoldUpNoLiveName) {
  server_->route("/gated", "<p>through the gate</p>");
  ql_test::TempDir dir;
  StalledResolver dns;
  auto gate = HostGate::start(runtime_->io().get_executor(), nullptr,
                              GateLimits{.name_wait = 8s}, dns.for_gate("f."),
                              dir.write("hosts", "127.0.0.1 site.test\n"));
  ASSERT_TRUE(gate) << gate.error().message();
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
                     "*.cdn.test", "*.live.test", "*.slow.test", "dead.test", "later.test",
                     "own.test", "site.test"}),
                 RunControl::create(ql_core::Duration{60, 0}));
  auto through = [&](const std::string& host) {
    std::string answer;
    return socks_connect((*gate)->port(), host, server_->port(), &answer) == 0 &&
           answer.find("through the gate") != std::string::npos;
  };
  EXPECT_TRUE(through("warm.cdn.test"));

  std::vector<std::thread> stalled;
  std::vector<int> codes(41, -1);
  for (int i = 0; i < 40; ++i)
    stalled.emplace_back([&, i] {
      codes[i] = socks_connect((*gate)->port(), "dead" + std::to_string(i) + ".slow.test", 80);
    });
  stalled.emplace_back([&] { codes[40] = socks_connect((*gate)->port(), "dead.test", 80); });
  EXPECT_TRUE(eventually([&] {
    return (*gate)->waiting_for_names() == 41 && dns.lookups("f.dead.test") == 1;
  }));
  for (const auto* host : {"site.test", "site.test.", "own.test", "own.test.", "warm.cdn.test"})
    EXPECT_TRUE(through(host)) << host;
  EXPECT_EQ(dns.lookups("f.site.test"), 0);
  EXPECT_EQ(dns.lookups("f.own.test"), 1);
  EXPECT_EQ(dns.lookups("f.warm.cdn.test"), 1);

  // Live names under another wildcard and under the dead names' own, while most of those still
  // wait: each gets through, well before the dead names' wait runs out.
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::thread> live;
  std::vector<char> passed(12, 0);
  for (int i = 0; i < 12; ++i)
    live.emplace_back([&, i] {
      passed[i] = through("live" + std::to_string(i / 2) + (i % 2 ? ".live.test" : ".slow.test"));
    });
  for (auto& t : live) t.join();
  EXPECT_EQ(passed, std::vector<char>(12, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);

  // The dead names' connections are answered that their host is unreachable.
  for (auto& t : stalled) t.join();
  EXPECT_EQ(codes, std::vector<int>(41, 4));
  dns.release();
  EXPECT_LE(dns.most["f."], 64 + 2);  // the wildcards' threads, dead.test and own.test

  // A changed hosts file is read again.
  dir.write("hosts", "127.0.0.1 site.test later.test\n");
  EXPECT_TRUE(through("later.test"));
  EXPECT_EQ(dns.lookups("f.later.test"), 0);
}

// A connection parked for its name ends as soon as its client hangs up, and a name no one
// waits for any more is not looked up; a client that keeps waiting, or speaks before its
// answer, is answered once its name is.
TEST_F(GateTest, AParkedConnectionEndsWithItsClient) {
  server_->route("/gated", "<p>through the gate</p>");
  StalledResolver dns;
  auto gate = HostGate::start(runtime_->io().get_executor(), nullptr,
                              GateLimits{.lookups = 1, .slow_lookup = 60s}, dns.for_gate("h."), {});
  ASSERT_TRUE(gate) << gate.error().message();
  (*gate)->admit(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"*.test"}),
                 RunControl::create(ql_core::Duration{60, 0}));
  auto park = [&](const std::string& host, std::uint16_t port) {
    int fd = connect_loopback((*gate)->port());
    EXPECT_TRUE(fd >= 0 && send_socks_request(fd, host, port)) << host;
    return fd;
  };
  int looked_up = park("dead0.slow.test", 80);
  EXPECT_TRUE(eventually([&] { return dns.lookups("h.dead0") == 1; }));
  // The rest wait for that lookup's thread.
  int queued = park("dead1.slow.test", 80);
  int silent = park("dead2.slow.test", 80);
  int speaking = park("live.slow.test", server_->port());
  send_get(speaking);
  EXPECT_TRUE(eventually([&] { return (*gate)->waiting_for_names() == 4; }));

  ::close(queued);
  ::close(looked_up);
  EXPECT_TRUE(eventually(
      [&] { return (*gate)->waiting_for_names() == 2 && (*gate)->open_connections() == 2; }));
  dns.release();
  EXPECT_EQ(socks_reply(speaking), 0);
  EXPECT_NE(read_to_end(speaking).find("through the gate"), std::string::npos);
  EXPECT_EQ(socks_reply(silent), 4);
  EXPECT_EQ(dns.lookups("h.dead1"), 0);
  ::close(speaking);
  ::close(silent);
}

// The vectors: each a function of "host:port" that starts one way out and answers a promise
// once the page has seen the attempt end (or at once, when nothing in the page tells).
struct Vector {
  const char* name;
  const char* script;
  bool reported = true;  // the refused host is noted (false: the browser does not even try)
  bool navigates = false;  // refused as the page's own navigation: the run ends instead
};

const Vector kVectors[] = {
    {"fetch", "u => fetch('http://' + u + '/f').then(() => 1, () => 0)"},
    {"xhr", "u => new Promise(r => { const x = new XMLHttpRequest(); x.open('GET', 'http://' + u "
            "+ '/x'); x.onloadend = r; x.send(); })"},
    {"beacon", "u => navigator.sendBeacon('http://' + u + '/b', 'x')"},
    {"image", "u => new Promise(r => { const i = new Image(); i.onload = i.onerror = r; i.src = "
              "'http://' + u + '/i.png'; })"},
    {"iframe", "u => { const f = document.createElement('iframe'); f.src = 'http://' + u + "
               "'/frame'; document.body.append(f); }"},
    {"websocket", "u => new Promise(r => { const s = new WebSocket('ws://' + u + '/ws'); "
                  "s.onerror = s.onopen = r; })"},
    {"websocket from a worker",
     "u => new Promise(r => { const w = new Worker(URL.createObjectURL(new Blob([\"const s = new "
     "WebSocket('ws://\" + u + \"/ws'); s.onerror = s.onopen = () => postMessage(1);\"]))); "
     "w.onmessage = r; })"},
    {"webrtc stun over udp",
     "u => { const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:' + u}]}); "
     "pc.createDataChannel('x'); return pc.createOffer().then(o => pc.setLocalDescription(o)); }",
     false},
    {"webrtc turn over tcp",
     "u => new Promise(r => { const pc = new RTCPeerConnection({iceServers: [{urls: 'turn:' + u "
     "+ '?transport=tcp', username: 'u', credential: 'p'}]}); pc.createDataChannel('x'); "
     "pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); }; "
     "pc.createOffer().then(o => pc.setLocalDescription(o)); })"},
    {"speculation rules prefetch",
     "u => { const s = document.createElement('script'); s.type = 'speculationrules'; "
     "s.textContent = JSON.stringify({prefetch: [{source: 'list', urls: ['http://' + u + "
     "'/pf']}]}); document.head.append(s); }",
     false},
    {"speculation rules prerender",
     "u => { const s = document.createElement('script'); s.type = 'speculationrules'; "
     "s.textContent = JSON.stringify({prerender: [{source: 'list', urls: ['http://' + u + "
     "'/pr']}]}); document.head.append(s); }",
     false},
    {"link preconnect and prefetch",
     "u => { for (const rel of ['preconnect', 'dns-prefetch', 'prefetch']) { const l = "
     "document.createElement('link'); l.rel = rel; l.href = 'http://' + u + '/l'; "
     "document.head.append(l); } }",
     false},
    {"window.open", "u => { window.open('http://' + u + '/w'); }"},
    {"_blank link", "u => { const a = document.createElement('a'); a.href = 'http://' + u + "
                    "'/blank'; a.target = '_blank'; document.body.append(a); a.click(); }"},
    {"object", "u => { const o = document.createElement('object'); o.data = 'http://' + u + "
               "'/o'; document.body.append(o); }"},
    {"download", "u => { const a = document.createElement('a'); a.href = 'http://' + u + '/d'; "
                 "a.download = 'x'; document.body.append(a); a.click(); }",
     true, true},
    {"form post", "u => { const f = document.createElement('form'); f.method = 'post'; f.action "
                  "= 'http://' + u + '/form'; document.body.append(f); f.submit(); }",
     true, true},
    {"meta refresh", "u => { const m = document.createElement('meta'); m.httpEquiv = 'refresh'; "
                     "m.content = '0; url=http://' + u + '/meta'; document.head.append(m); }",
     true, true},
};

class GateVectorTest : public ql_test::RealBrowserSuite {
 public:
  struct Opened {
    Page page;
    std::shared_ptr<RunControl> run;
  };
  Opened open_on(const std::string& path, std::vector<std::string> allow = {}) {
    auto run = RunControl::create(ql_core::Duration{120, 0});
    auto p = block(open_page(*browser_, Viewport{800, 600},
                             effective_allow_hosts(url("a.test", path), allow), run));
    if (!p) throw std::runtime_error(p.error().message);
    auto seen = p->state->loads.value();
    block(page_command(*p, "Page.navigate", json{{"url", url("a.test", path)}}));
    // A loaded machine can take long to load it; a vector run in a document the navigation
    // then replaces would fail for the wrong reason.
    if (!block(ql_core::with_timeout(p->state->loads.changed(seen), 60s)))
      throw std::runtime_error("the page " + path + " did not load within 60s");
    return {*p, run};
  }
  void close(const Page& p) {
    block(discard_page(p.connection, p.session_id, p.target_id, p.browser_context_id, p.events));
  }
  static bool noted(const RunControl& run, const std::string& host) {
    auto hosts = run.blocked_hosts();
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return true;
    auto end = run.end_reason();
    return end && end->message.find("navigation to " + host + " ") != std::string::npos;
  }
};

// One refused host a test: the three run side by side.
class GateVectorHostTest : public GateVectorTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(GateVectorHostTest, NoWayOutReachesARefusedHost) {
  ql_test::Tripwire trap;
  server_->route("/hostile", "<title>hostile</title><p>hostile</p>");
  const std::string port = std::to_string(trap.port());
  const std::string host = GetParam();
  for (const auto& v : kVectors) {
    {
      SCOPED_TRACE(std::string(v.name) + " to " + host);
      auto before = trap.summary();
      auto [page, run] = open_on("/hostile");
      auto r = block(ql_core::with_timeout(
          evaluate(page, std::string("Promise.resolve((") + v.script + ")('" + host + ":" + port +
                             "')).then(() => 1)"),
          20s));
      if (!v.navigates) {
        EXPECT_TRUE(r && *r) << (r ? r->error().message : "the page did not answer");
      }
      if (v.reported) {
        EXPECT_TRUE(eventually([&] { return noted(*run, host); }))
            << ::testing::PrintToString(run->blocked_hosts());
      }
      if (!v.navigates) {
        EXPECT_FALSE(run->end_reason()) << run->end_reason()->message;
      }
      close(page);
      EXPECT_EQ(trap.summary(), before);
    }
  }
  EXPECT_EQ(trap.connections() + trap.datagrams(), 0u) << trap.summary();
}

INSTANTIATE_TEST_SUITE_P(Hosts, GateVectorHostTest,
                         ::testing::Values("127.0.0.2", "[::1]", "localhost"),
                         [](const auto& param) {
                           return std::string(param.index == 0   ? "Ipv4"
                                              : param.index == 1 ? "Ipv6"
                                                                : "Localhost");
                         });

// Requests that race the page's own set-up or its closing: each tried 20 times.
TEST_F(GateVectorTest, KeepaliveRequestsOfAClosingPageEscapeNothing) {
  ql_test::Tripwire trap;
  const std::string out = "http://127.0.0.2:" + std::to_string(trap.port());
  server_->route("/closing",
                 "<p>closing</p><script>addEventListener('pagehide', () => { for (let i = 0; i < "
                 "20; i++) fetch('" + out + "/k' + i, {keepalive: true, method: 'POST', body: "
                 "'x'}); });</script>");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto [page, run] = open_on("/closing");
    // Keepalive requests in a tight loop while the page closes, then the pagehide ones.
    block(ql_core::with_timeout(
        evaluate(page, "for (let i = 0; i < 50; i++) fetch('" + out +
                           "/loop' + i, {keepalive: true}).catch(() => {}); 1"),
        10s));
    close(page);
  }
  EXPECT_EQ(trap.connections() + trap.datagrams(), 0u) << trap.summary();
}

TEST_F(GateVectorTest, ABlobSharedWorkerFetchingAtOnceEscapesNothing) {
  ql_test::Tripwire trap;
  const std::string out = "http://127.0.0.2:" + std::to_string(trap.port());
  server_->route("/shared", "<p>shared</p>");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    {
      auto [page, run] = open_on("/shared");
      block(ql_core::with_timeout(
          evaluate(page, "new SharedWorker(URL.createObjectURL(new Blob([\"fetch('" + out +
                             "/sw').catch(() => {});\"]))), 1"),
          10s));
      EXPECT_TRUE(eventually([&] { return noted(*run, "127.0.0.2"); }));
      close(page);
    }
  }
  EXPECT_EQ(trap.connections() + trap.datagrams(), 0u) << trap.summary();
}

// Two contexts of one browser with different allow lists: what one admits, the other refuses.
TEST_F(GateVectorTest, ContextsKeepTheirOwnAllowLists) {
  server_->route("/ctx", "<p>ctx</p>");
  server_->route("/other-data", "<p>data</p>");
  server_->websocket_echo("/ctx-ws");
  auto a = open_on("/ctx", {"b.test"});
  auto b = open_on("/ctx");
  auto probe = [&](const Page& p) {
    return block(evaluate(p, "new Promise(r => { const s = new WebSocket('" +
                                 std::string("ws://b.test:") + std::to_string(server_->port()) +
                                 "/ctx-ws'); s.onopen = () => s.send('hi'); s.onmessage = () => "
                                 "r('open'); s.onerror = () => r('error'); })"));
  };
  EXPECT_EQ(probe(a.page), json("open"));
  EXPECT_EQ(probe(b.page), json("error"));
  EXPECT_TRUE(a.run->blocked_hosts().empty());
  EXPECT_EQ(b.run->blocked_hosts(), std::vector<std::string>{"b.test"});
  EXPECT_NE(a.page.gate->port(), b.page.gate->port());
  close(a.page);
  close(b.page);
}

}  // namespace
