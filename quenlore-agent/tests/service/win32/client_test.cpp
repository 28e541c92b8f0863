// The server client on Windows, through WinHTTP, against the tests' HTTPS servers on loopback
// (a Linux program, ql-serve-https, started once for the whole program): each call's request
// as the server saw it, answers read back, error statuses with Retry-After and cut bodies,
// time-outs and broken answers, trust (ca_cert as an extra root, untrusted, wrong name, client
// certificates) and the build errors. Servers are named "localhost": Wine's certificate policy
// does not match an address against subjectAltName.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hex.h"
#include "host_program.h"
#include "ql_core/file.h"
#include "ql_core/json.h"
#include "ql_core/text.h"
#include "quenlore_agent/service/client.h"

#include "under_wine.h"

namespace quenlore_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ql_test::hex;
using ql_test::unhex;

asio::io_context& io() {
  static asio::io_context context;
  return context;
}

template <typename T>
T run(asio::awaitable<T> op) {
  io().restart();
  auto done = asio::co_spawn(io(), std::move(op), asio::use_future);
  io().run();
  return done.get();
}

// The servers of ql-serve-https, started once for the program.
class Servers : public ::testing::Environment {
 public:
  static Servers* get() { return instance_; }

  void SetUp() override {
    instance_ = this;
    auto folder = ql_test::new_host_folder("ql-serve-https");
    folder_ = folder.path;
    ASSERT_TRUE(ql_test::start_host_program(QL_SERVE_HTTPS, {folder.unix_path}))
        << "cannot start " << QL_SERVE_HTTPS << ": " << ::GetLastError();
    // The program says it listens by writing ports.json.
    auto text = ql_test::wait_for_file(folder_ / "ports.json", 60s);
    ASSERT_TRUE(text) << "ql-serve-https did not start";
    ports_ = nlohmann::json::parse(*text);
  }

  void TearDown() override {
    if (!ports_.is_null()) {
      auto api = build_http_client(origin("plain"), TlsFiles{});
      if (api) {
        HttpRequest quit;
        quit.path = "/quit";
        (void)run(send(*api, quit, ReadBody::No));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  int port(const std::string& server) const { return ports_.at(server).get<int>(); }
  std::string origin(const std::string& server) const {
    return std::string(server == "plain" ? "http" : "https") + "://localhost:" + std::to_string(port(server));
  }
  std::string file(const std::string& name) const { return ql_core::path_to_utf8(folder_ / name); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  static inline Servers* instance_ = nullptr;
  std::filesystem::path folder_;
  nlohmann::json ports_;
};

// A URL prefix that makes the server answer as told (see ql-serve-https).
struct Script {
  int status = 200;
  std::string mode = "answer";
  int delay_ms = 0;
  std::optional<std::string> retry_after;
  std::string body;
  std::string prefix() const {
    return "/r/" + std::to_string(status) + "/" + mode + "/" + std::to_string(delay_ms) + "/" +
           (retry_after ? hex(*retry_after) : "-") + "/" + (body.empty() ? "-" : hex(body));
  }
};

struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> client_cert;
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return out;
    };
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
};

TlsFiles trusting(std::string ca) { return TlsFiles{std::nullopt, std::nullopt, std::move(ca)}; }

ApiClient client_for(const std::string& server, const Script& script, TlsFiles files, HttpTimeouts timeouts = {}) {
  auto api = build_http_client(Servers::get()->origin(server) + script.prefix(), files, timeouts);
  EXPECT_TRUE(api) << api.error().message();
  return api ? *api : ApiClient{};
}

// What a server has seen, asked through a client that trusts it.
std::vector<Seen> seen_by(const std::string& server, const std::string& ca_file) {
  auto api = build_http_client(Servers::get()->origin(server), trusting(ca_file));
  EXPECT_TRUE(api);
  HttpRequest request;
  request.path = "/seen";
  auto answer = run(send(*api, request, ReadBody::Yes));
  EXPECT_TRUE(answer) << answer.error().text();
  std::vector<Seen> out;
  if (!answer) return out;
  for (const auto& r : nlohmann::json::parse(answer->body)) {
    Seen s{r.at("method"), r.at("target"), unhex(r.at("body").get<std::string>()), {}, std::nullopt};
    for (const auto& h : r.at("headers")) s.headers.emplace_back(h.at(0), h.at(1));
    if (!r.at("client_cert").is_null()) s.client_cert = r.at("client_cert").get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

std::string ca() { return Servers::get()->file("ca.pem"); }

Seen last_seen(const std::string& server = "trusted") {
  auto all = seen_by(server, server == "other_ca" ? Servers::get()->file("other-ca.pem") : ca());
  EXPECT_FALSE(all.empty());
  return all.empty() ? Seen{} : all.back();
}

const char kEnrolled[] = R"({"instance_id":"i-1","token":"runner-token","pending_approval":true})";

TEST(WinClient, CallsCarryTheirFrameOverTlsWithCaCert) {
  Script script{.body = kEnrolled};
  ApiClient api = client_for("trusted", script, trusting(ca()));
  EnrollRequest request;
  request.hostname = "host-1";
  request.browser.concurrency = 2;
  auto enrolled = run(enroll(api, "enroll-token", request));
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ(enrolled->token, "runner-token");
  EXPECT_TRUE(enrolled->pending_approval);
  auto seen = last_seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, script.prefix() + "/agent/v1/quenlore-agent/enroll");
  EXPECT_EQ(seen.header("Authorization"), "Bearer enroll-token");
  EXPECT_EQ(seen.header("User-Agent"), "quenlore-agent/1.0.0-rc.5");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(Servers::get()->port("trusted")));
  EXPECT_EQ(seen.body, ql_core::json_text(enroll_request_json(request)));

  // Bytes of every value travel unchanged, both ways; a GET carries no body.
  std::string binary("\x89PNG\r\n\x1a\n\0--\xff", 13);
  HttpRequest raw;
  raw.method = "POST";
  raw.path = "/results";
  raw.bearer = "t";
  raw.body = binary;
  raw.headers.emplace_back("Content-Type", "application/octet-stream");
  ApiClient echo = client_for("trusted", Script{.body = binary}, trusting(ca()));
  auto answer = run(send(echo, raw, ReadBody::Yes));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, binary);
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(last_seen().body, binary);
  auto config = run(get_config(client_for("trusted", Script{.body = R"({"abi":1,"revision":2,"journeys":[],"secrets":{}})"},
                                          trusting(ca())),
                               "runner-token"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->revision, 2);
  EXPECT_EQ(last_seen().method, "GET");
  EXPECT_EQ(last_seen().body, "");
  ASSERT_TRUE(run(unpair(client_for("trusted", Script{.status = 204}, trusting(ca())), "runner-token")));
  EXPECT_EQ(last_seen().header("Content-Length"), "0");
}

TEST(WinClient, ErrorStatusesAndTheirBodies) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    std::string body;
    std::optional<std::uint64_t> seconds;
    std::string cut;
  };
  const std::string multibyte = std::string(499, 'a') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {300, std::nullopt, "moved", std::nullopt, "moved"},
      {401, std::nullopt, "", std::nullopt, ""},
      {403, " 7 ", "not yours", 7, "not yours"},
      {413, "+5", std::string(600, 'x'), 5, std::string(500, 'x')},
      {500, "120", multibyte, 120, std::string(499, 'a')},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", "bad \xFF byte", std::nullopt, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto r = run(post_checkin(client_for("trusted", Script{.status = c.status, .retry_after = c.retry_after, .body = c.body},
                                         trusting(ca())),
                              "t", CheckinRequest{}));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Status);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().retry_after, c.seconds) << c.status;
    EXPECT_EQ(r.error().body, c.cut) << c.status;
  }
}

// Interim answers (100 Continue, 103 Early Hints) before the answer are passed over,
// whatever the answer: WinHTTP reads each one (its "intermediate response" notification)
// and answers with the final one. Wine's WinHTTP takes any interim answer, even a 100, for
// an answer that is not HTTP (ERROR_WINHTTP_INVALID_SERVER_RESPONSE): this runs on Windows
// only.
TEST(WinClient, InterimAnswersArePassedOver) {
  if (ql_test::under_wine()) GTEST_SKIP() << "Wine's WinHTTP refuses interim answers";
  for (const std::string mode : {"continue", "hints", "early"}) {
    auto checked = run(post_checkin(
        client_for("trusted", Script{.mode = mode, .body = R"({"next_checkin_s":7})"}, trusting(ca())), "t",
        CheckinRequest{}));
    ASSERT_TRUE(checked) << mode << ": " << checked.error().text();
    EXPECT_EQ(checked->next_checkin_s, 7u);
    auto refused = run(post_checkin(
        client_for("trusted", Script{.status = 503, .mode = mode, .retry_after = "9", .body = "busy"}, trusting(ca())),
        "t", CheckinRequest{}));
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().text(), "HTTP 503: busy") << mode;
    EXPECT_EQ(refused.error().retry_after, 9u) << mode;
  }
}

TEST(WinClient, BrokenAnswersAreTransportErrors) {
  auto call = [](Script script, HttpTimeouts timeouts = {}) {
    return run(post_checkin(client_for("trusted", script, trusting(ca()), timeouts), "t", CheckinRequest{}));
  };
  auto invalid = call(Script{.body = R"({"next_checkin_s":"soon"})"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(),
            "error decoding response body: invalid type: string \"soon\", expected u64 at line 1 column 24");
  for (const auto& mode : {"answer", "hang"}) {
    auto slow = call(Script{.mode = mode, .delay_ms = 3000, .body = "{}"}, HttpTimeouts{15s, 500ms});
    ASSERT_FALSE(slow) << mode;
    EXPECT_EQ(slow.error().kind, ApiError::Kind::Transport);
    EXPECT_NE(slow.error().message.find("operation timed out"), std::string::npos) << slow.error().message;
  }
  // Wine's TLS notices a connection closed without close_notify only at the time-out; either
  // way a cut body is never taken for a whole one.
  const HttpTimeouts short_wait{15s, 3s};
  auto cut = call(Script{.mode = "cut", .body = std::string(1000, ' ') + "{}"}, short_wait);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ApiError::Kind::Transport);
  auto closed = call(Script{.mode = "close"}, short_wait);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ApiError::Kind::Transport);
  auto huge = call(Script{.mode = "big"});
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("larger than 64 MiB"), std::string::npos) << huge.error().message;
}

using ql_test::under_wine;

TEST(WinClient, Trust) {
  auto* servers = Servers::get();
  const Script ok{.body = kEnrolled};
  auto enroll_at = [&](const std::string& server, TlsFiles files) {
    return run(enroll(client_for(server, ok, files), "t", EnrollRequest{}));
  };
  EXPECT_TRUE(enroll_at("trusted", trusting(ca())));
  // Without the test CA, with another CA's certificate, and for another name: refused. (Wine
  // pools connections across sessions: the server without ca_cert is one no trusting client
  // has talked to.)
  auto untrusted = enroll_at("fresh", TlsFiles{});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ApiError::Kind::Transport);
  const auto other_before = seen_by("other_ca", servers->file("other-ca.pem")).size();
  auto other = enroll_at("other_ca", trusting(ca()));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("certificate verify failed"), std::string::npos) << other.error().message;
  // Nothing of the request (the token) reached the server that is not trusted: the check
  // closes the request before it goes out. Wine's WinHTTP sends it all the same, so there the
  // call fails only after the server has read it.
  if (!under_wine()) {
    EXPECT_EQ(seen_by("other_ca", servers->file("other-ca.pem")).size(), other_before);
  }
  auto wrong = enroll_at("wrong_name", trusting(ca()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ApiError::Kind::Transport);
}

TEST(WinClient, ClientCertificates) {
  // Wine's key storage provider imports no private key of this form, so SChannel there has no
  // key to sign with: this runs on Windows only.
  if (under_wine()) GTEST_SKIP() << "Wine's key storage provider imports no PKCS#8 key";
  auto* servers = Servers::get();
  const std::string cert = servers->file("client.pem"), key = servers->file("client.key");
  auto both = servers->folder() / "both.pem";
  ASSERT_TRUE(ql_core::write_file_atomic(both, *ql_core::read_file(cert) + *ql_core::read_file(key)));
  auto empty = servers->folder() / "empty.pem";
  ASSERT_TRUE(ql_core::write_file_atomic(empty, ""));
  const Script ok{.body = kEnrolled};
  for (const auto& files : {TlsFiles{cert, key, ca()},
                            TlsFiles{ql_core::path_to_utf8(both), ql_core::path_to_utf8(empty), ca()}}) {
    auto r = run(enroll(client_for("mtls", ok, files), "t", EnrollRequest{}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(last_seen("mtls").client_cert, "/CN=quenlore-test-client");
  }
  auto missing = run(enroll(client_for("mtls", ok, trusting(ca())), "t", EnrollRequest{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApiError::Kind::Transport);
}

TEST(WinClient, BuildErrors) {
  auto* servers = Servers::get();
  const std::string cert = servers->file("client.pem");
  const auto garbage_path = servers->folder() / "garbage.pem";
  ASSERT_TRUE(ql_core::write_file_atomic(garbage_path, "not a certificate"));
  const std::string garbage = ql_core::path_to_utf8(garbage_path);
  const std::string nowhere = ql_core::path_to_utf8(servers->folder() / "nowhere.pem");
  const std::pair<TlsFiles, std::string> cases[] = {
      {{nowhere, std::nullopt, std::nullopt}, "mTLS needs both client_cert and client_key"},
      {{nowhere, cert, std::nullopt}, "client certificate " + nowhere + ": "},
      {{cert, nowhere, std::nullopt}, "client key " + nowhere + ": "},
      {{cert, garbage, std::nullopt}, "client identity: no private key found in the PEM text"},
      {{garbage, garbage, std::nullopt}, "client identity: no certificate found in the PEM text"},
      {{std::nullopt, std::nullopt, nowhere}, "CA certificate " + nowhere + ": "},
      {{std::nullopt, std::nullopt, garbage}, "CA bundle: no certificate found in the PEM text"},
  };
  // A file that cannot be read: the system's words and code after the path.
  for (const auto& [files, error] : cases) {
    auto c = build_http_client("https://localhost:1", files);
    ASSERT_FALSE(c) << error;
    if (error.ends_with(": ")) {
      EXPECT_TRUE(c.error().message().starts_with(error) && c.error().message().ends_with(" (os error 2)"))
          << c.error().message();
    } else {
      EXPECT_EQ(c.error().message(), error);
    }
  }
}

TEST(WinClient, UnreachableServersAndOverlappingCalls) {
  const std::string url = "http://localhost:1";
  auto api = build_http_client(url, TlsFiles{});
  ASSERT_TRUE(api);
  auto unreachable = run(post_checkin(*api, "t", CheckinRequest{}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text().rfind("error sending request for url (" + url + "/agent/v1/quenlore-agent/checkin): ", 0), 0u)
      << unreachable.error().text();

  // Three calls at once over plain HTTP, each answered after 200 ms.
  ApiClient plain = client_for("plain", Script{.delay_ms = 200, .body = R"({"next_checkin_s":7})"}, TlsFiles{});
  io().restart();
  std::vector<std::future<ApiResult<CheckinResponse>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(asio::co_spawn(io(), post_checkin(plain, "t", CheckinRequest{}), asio::use_future));
  io().run();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->next_checkin_s, 7u);
  }
}

}  // namespace
}  // namespace quenlore_agent

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quenlore_agent::Servers);
  return RUN_ALL_TESTS();
}
