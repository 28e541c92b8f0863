#pragma once
// Listeners where nothing should ever arrive: TCP and UDP on one port of 127.0.0.2, 127.0.0.1
// and [::1] (so "localhost" lands there too). Counts what reaches them.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ql_test {

class Tripwire {
 public:
  Tripwire();  // binds at once; throws std::runtime_error when no common port is free
  ~Tripwire();
  Tripwire(const Tripwire&) = delete;
  Tripwire& operator=(const Tripwire&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }
  std::size_t bytes() const { return bytes_.load(); }
  std::size_t datagrams() const { return datagrams_.load(); }
  // "connections=N bytes=N datagrams=N", for failure messages.
  std::string summary() const;

 private:
  void loop();
  std::uint16_t port_ = 0;
  std::vector<int> tcp_, udp_;
  int stop_[2] = {-1, -1};
  std::atomic<std::size_t> connections_{0}, bytes_{0}, datagrams_{0};
  std::thread thread_;
};

}  // namespace ql_test
