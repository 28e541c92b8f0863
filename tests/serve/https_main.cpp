// ql-serve-https FOLDER: the tests' HTTPS servers as a Linux program, for the Windows test
// programs under Wine (which have no OpenSSL of their own to serve with). It writes the test
// CA's files into FOLDER (ca.pem, other-ca.pem, client.pem, client.key), starts one server of
// each kind on 127.0.0.1, then writes ports.json ({"trusted", "fresh", "mtls", "other_ca",
// "wrong_name", "plain"}) to say it is ready. Every server answers as the request's path says:
//   /r/{status}/{mode}/{delay ms}/{Retry-After in hex or -}/{body in hex or -}/...
//     mode: answer, cut (half the body, then the connection closes), close (no answer),
//     hang, big (a declared length past 64 MiB), continue, hints, early (a 100, a 103, or
//     both before the answer)
//   /seen  the requests this server saw before, as JSON (bodies in hex)
//   /quit  ends the program
// It ends by itself after ten minutes, so that a test that died leaves nothing running long.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "http_server.h"

namespace {

using ql_test::HttpServer;
using ql_test::Reply;
using ql_test::hex;
using ql_test::unhex;

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::mutex quit_mu;
std::condition_variable quit_cv;
bool quit = false;

Reply answer(HttpServer& server, const ql_test::HttpRequestSeen& seen) {
  const std::string path = seen.path();
  if (path == "/quit") {
    std::lock_guard lock(quit_mu);
    quit = true;
    quit_cv.notify_all();
    return Reply{204};
  }
  if (path == "/seen") {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& r : server.requests()) {
      if (r.path() == "/seen") continue;
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      all.push_back({{"method", r.method},
                     {"target", r.target},
                     {"headers", headers},
                     {"body", hex(r.body)},
                     {"client_cert", r.client_cert ? nlohmann::json(*r.client_cert) : nlohmann::json()}});
    }
    return Reply::json(200, all.dump());
  }
  const auto parts = segments(path);
  if (parts.size() < 6 || parts[0] != "r") return Reply{404, {}, "no such script"};
  Reply reply;
  reply.status = std::stoi(parts[1]);
  reply.delay = std::chrono::milliseconds(std::stoi(parts[3]));
  if (parts[4] != "-") reply.headers.emplace_back("Retry-After", unhex(parts[4]));
  if (parts[5] != "-") reply.body = unhex(parts[5]);
  reply.headers.emplace_back("Content-Type", "application/json");
  const std::string& mode = parts[2];
  if (mode == "cut") reply.mode = Reply::Mode::CutBody;
  if (mode == "close") reply.mode = Reply::Mode::Close;
  if (mode == "hang") reply.mode = Reply::Mode::Hang;
  if (mode == "big") reply.body = std::string(64u * 1024 * 1024 + 1, ' ');
  if (mode == "continue") reply.interim = {100};
  if (mode == "hints") reply.interim = {103};
  if (mode == "early") reply.interim = {100, 103};
  return reply;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  const auto tmp = path.string() + ".tmp";
  std::ofstream out(tmp, std::ios::binary);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + tmp);
  std::filesystem::rename(tmp, path);
}

int serve(const std::filesystem::path& folder) {
  const auto& pki = ql_test::TestPki::shared();
  write_file(folder / "ca.pem", pki.ca.cert);
  write_file(folder / "other-ca.pem", pki.other_ca.cert);
  write_file(folder / "client.pem", pki.client.cert);
  write_file(folder / "client.key", pki.client.key);
  using ql_test::ClientCert;
  using ql_test::TlsSettings;
  std::map<std::string, std::unique_ptr<HttpServer>> servers;
  servers["trusted"] = std::make_unique<HttpServer>(TlsSettings{pki.server, pki.ca.cert, ClientCert::Optional});
  // The same, for a client that must find no connection a trusting client left open.
  servers["fresh"] = std::make_unique<HttpServer>(TlsSettings{pki.server, "", ClientCert::None});
  servers["mtls"] = std::make_unique<HttpServer>(TlsSettings{pki.server, pki.ca.cert, ClientCert::Required});
  servers["other_ca"] = std::make_unique<HttpServer>(TlsSettings{pki.other_server, "", ClientCert::None});
  servers["wrong_name"] = std::make_unique<HttpServer>(TlsSettings{pki.wrong_name, "", ClientCert::None});
  servers["plain"] = std::make_unique<HttpServer>();
  nlohmann::json ports;
  for (auto& [name, server] : servers) {
    HttpServer* s = server.get();
    s->handle("*", [s](const ql_test::HttpRequestSeen& seen) { return answer(*s, seen); });
    ports[name] = s->port();
  }
  write_file(folder / "ports.json", ports.dump());
  std::unique_lock lock(quit_mu);
  quit_cv.wait_for(lock, std::chrono::minutes(10), [] { return quit; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: ql-serve-https FOLDER\n";
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs("The server client's test servers on 127.0.0.1; FOLDER (an existing folder) receives the test CA's\n"
               "files and ports.json.\n",
               stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return serve(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ql-serve-https: %s\n", e.what());
    return 1;
  }
}
