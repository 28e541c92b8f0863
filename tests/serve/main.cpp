// ql-serve PORT FOLDER: the tests' loopback web server as a program, serving a folder's files
// on 127.0.0.1 until it is told to stop (SIGINT or SIGTERM). scripts/run serves the sample
// journey's site with it.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "http_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ql-serve PORT FOLDER\n", stderr);
    return 2;
  }
  const std::string_view port_text = argv[1];
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    std::fprintf(stderr, "error: invalid port %s\n", argv[1]);
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  std::error_code dir_ec;
  if (!std::filesystem::is_directory(folder, dir_ec)) {
    std::fprintf(stderr, "error: %s is not a folder\n", argv[2]);
    return 2;
  }
  // Taken before the server's thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    ql_test::HttpServer server(static_cast<std::uint16_t>(port));
    server.forget_requests();
    server.serve_folder(folder);
    std::printf("serving %s on %s/\n", argv[2], server.origin().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "error: 127.0.0.1:%u: %s\n", port, e.code().message().c_str());
    return 1;
  }
  return 0;
}
