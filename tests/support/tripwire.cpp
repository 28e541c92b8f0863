/*
 * Holds one port number for TCP and UDP on three loopback addresses and counts what arrives there.
 * The constructor binds the whole set or throws, then starts a thread that polls the sockets until
 * a byte in the stop pipe ends it. The socket lists are filled before the thread starts and closed
 * after it is joined, so just the counters are shared while it runs, and they are atomic.
 */
#include "tripwire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ql_test {

namespace {

// Gives a non-blocking socket, already listening if it is TCP, or -1 with nothing left open. Port
// 0 lets the system choose.
int bind_socket(const char* address, std::uint16_t port, int type) {
  bool v6 = std::string(address).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int r = -1;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r == 0 && type == SOCK_STREAM) r = ::listen(fd, 64);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  // The port lies at the same place in the IPv4 and IPv6 address structures, so this reading
  // serves both.
  return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

}  // namespace

Tripwire::Tripwire() {
  const char* addresses[] = {"127.0.0.2", "127.0.0.1", "::1"};
  // The system picks a port for the first address and the other sockets must get the same one. If
  // it gives 40000 and UDP 40000 is taken on ::1, the whole set is closed and another port is
  // tried, up to 50 times.
  for (int attempt = 0; attempt < 50 && tcp_.empty(); ++attempt) {
    int first = bind_socket(addresses[0], 0, SOCK_STREAM);
    if (first < 0) continue;
    std::uint16_t port = port_of(first);
    std::vector<int> tcp{first}, udp;
    bool ok = true;
    for (const char* a : addresses) {
      if (a != addresses[0]) {
        int t = bind_socket(a, port, SOCK_STREAM);
        ok = ok && t >= 0;
        if (t >= 0) tcp.push_back(t);
      }
      int u = bind_socket(a, port, SOCK_DGRAM);
      ok = ok && u >= 0;
      if (u >= 0) udp.push_back(u);
    }
    if (!ok) {
      for (int fd : tcp) ::close(fd);
      for (int fd : udp) ::close(fd);
      continue;
    }
    port_ = port;
    tcp_ = std::move(tcp);
    udp_ = std::move(udp);
  }
  if (tcp_.empty()) throw std::runtime_error("tripwire: no port free on every address");
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("tripwire: pipe");
  // Started last, since the loop needs the sockets and the pipe, and a throw above must not meet a
  // running thread.
  thread_ = std::thread([this] { loop(); });
}

Tripwire::~Tripwire() {
  ::write(stop_[1], "x", 1);
  // The byte wakes a poll that has no time-out. Closing the sockets before the join could leave
  // the thread using descriptors that are closed or already reused.
  thread_.join();
  for (int fd : tcp_) ::close(fd);
  for (int fd : udp_) ::close(fd);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string Tripwire::summary() const {
  return "connections=" + std::to_string(connections()) + " bytes=" + std::to_string(bytes()) +
         " datagrams=" + std::to_string(datagrams());
}

void Tripwire::loop() {
  std::vector<int> accepted;
  char buffer[65536];
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stop_[0], POLLIN, 0});
    for (int fd : tcp_) fds.push_back({fd, POLLIN, 0});
    for (int fd : udp_) fds.push_back({fd, POLLIN, 0});
    for (int fd : accepted) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // Walks the entries in the order they were added: the stop pipe is 0, TCP 1 to 3, UDP 4 to 6,
    // accepted connections from 7.
    std::size_t i = 1;
    // New connections have no entry in this round's poll list, so they wait here; added to
    // `accepted` now, they would send the index past its end.
    std::vector<int> fresh;
    for (int fd : tcp_) {
      if (fds[i++].revents & POLLIN) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          connections_.fetch_add(1);
          fresh.push_back(c);
        }
      }
    }
    for (int fd : udp_) {
      // Reads until the queue is empty, when the non-blocking call returns -1. An empty datagram
      // returns 0 and still counts.
      if (fds[i++].revents & POLLIN) {
        while (::recv(fd, buffer, sizeof buffer, 0) >= 0) datagrams_.fetch_add(1);
      }
    }
    std::vector<int> open;
    for (int fd : accepted) {
      auto revents = fds[i++].revents;
      if (!revents) {
        open.push_back(fd);
        continue;
      }
      // One read a round is enough: bytes left over make the next poll return at once.
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        bytes_.fetch_add(static_cast<std::size_t>(n));
        open.push_back(fd);
      } else if (n < 0 && errno == EAGAIN) {
        open.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    open.insert(open.end(), fresh.begin(), fresh.end());
    accepted = std::move(open);
  }
  for (int fd : accepted) ::close(fd);
}

}  // namespace ql_test
