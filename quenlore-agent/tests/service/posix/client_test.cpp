// The server client over real HTTPS on loopback: each call's request as the server sees it,
// answers read back, error statuses with Retry-After and cut bodies, time-outs, cut bodies,
// trust (test CA, untrusted, wrong name, client certificates) and the build errors.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fifo.h"
#include "http_server.h"
#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/record_json.h"
#include "quenlore_agent/service/client.h"
#include "scoped_env.h"
#include "service/http_transport.h"

// AddressSanitizer keeps freed memory aside to catch late uses, which would make the resident
// memory the tests read count every byte ever freed; this program's own memory checks need it off.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace quenlore_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ql_test::ClientCert;
using ql_test::HttpServer;
using ql_test::Reply;
using ql_test::TestPki;

// One io_context for the whole test program: pooled connections belong to it, so it must
// outlive every client (as the runtime does in the program).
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

// An HTTPS server with the test CA's certificate, and a client trusting that CA.
struct Fixture {
  ql_test::TempDir dir;
  HttpServer server{ql_test::TlsSettings{TestPki::shared().server, TestPki::shared().ca.cert, ClientCert::Optional}};
  std::string ca = dir.write("ca.pem", TestPki::shared().ca.cert);

  ApiClient client(HttpTimeouts timeouts = {}, std::string suffix = "") {
    auto c = build_http_client(server.origin() + suffix, TlsFiles{std::nullopt, std::nullopt, ca}, timeouts);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  ql_test::HttpRequestSeen last() {
    auto all = server.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ql_test::HttpRequestSeen{} : all.back();
  }
};

const char kEnrolled[] = R"({"instance_id":"i-1","token":"runner-token","pending_approval":true})";

TEST(Client, CallsCarryTheirFrame) {
  Fixture f;
  f.server.handle("/agent/v1/quenlore-agent/enroll", [](const auto&) { return Reply::json(200, kEnrolled); });
  f.server.handle("/agent/v1/quenlore-agent/checkin",
                  [](const auto&) { return Reply::json(200, R"({"desired_artifact":"a-1","next_checkin_s":5})"); });
  f.server.handle("/agent/v1/quenlore-agent/config", [](const auto&) {
    return Reply::json(200, R"({"abi":1,"revision":2,"journeys":[],"secrets":{"s":"v"}})");
  });
  f.server.handle("/agent/v1/quenlore-agent/explore/poll", [](const auto&) { return Reply::json(200, R"({"requests":[]})"); });
  f.server.handle("/agent/v1/quenlore-agent/explore/answers", [](const auto&) { return Reply{204}; });
  f.server.handle("/agent/v1/quenlore-agent/unpair", [](const auto&) { return Reply{299, {}, "ignored"}; });
  ApiClient api = f.client();

  EnrollRequest request;
  request.hostname = "host-1";
  request.browser.concurrency = 2;
  auto enrolled = run(enroll(api, "enroll-token", request));
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ(enrolled->token, "runner-token");
  EXPECT_TRUE(enrolled->pending_approval);
  auto seen = f.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/agent/v1/quenlore-agent/enroll");
  EXPECT_EQ(seen.header("Authorization"), "Bearer enroll-token");
  EXPECT_EQ(seen.header("User-Agent"), "quenlore-agent/1.0.0-rc.5");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"hostname":"host-1","os":"windows","arch":"x86_64","version":"1.0.0-rc.5",)"
                       R"("browser":{"available":false,"concurrency":2,"message":null}})");

  auto checked = run(post_checkin(api, "runner-token", CheckinRequest{}));
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->desired_artifact, "a-1");
  EXPECT_EQ(checked->next_checkin_s, 5u);
  EXPECT_EQ(f.last().body, ql_core::json_text(checkin_request_json(CheckinRequest{})));
  EXPECT_EQ(f.last().header("Authorization"), "Bearer runner-token");

  auto config = run(get_config(api, "runner-token"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->secrets.at("s"), "v");
  EXPECT_EQ(f.last().method, "GET");
  EXPECT_EQ(f.last().body, "");
  EXPECT_FALSE(f.last().header("Content-Type"));

  ASSERT_TRUE(run(explore_poll(api, "runner-token", 2, {"s-1"})));
  EXPECT_EQ(f.last().body, R"({"capacity":2,"sessions":["s-1"]})");
  ASSERT_TRUE(run(explore_answer(api, "runner-token", "r-1", nlohmann::json{{"result", "ok"}, {"a", 1}})));
  EXPECT_EQ(f.last().body, R"({"answer":{"a":1,"result":"ok"},"id":"r-1"})");
  ASSERT_TRUE(run(unpair(api, "runner-token")));
  EXPECT_EQ(f.last().target, "/agent/v1/quenlore-agent/unpair");
  EXPECT_EQ(f.last().header("Content-Length"), "0");
  // Keep-alive: every call went over the one connection.
  EXPECT_EQ(f.server.connections(), 1u);
}

ql_core::RunRecord record(std::string id, std::vector<std::pair<std::string, std::string>> items) {
  ql_core::RunRecord r;
  r.run_id = std::move(id);
  r.journey = "j";
  r.result = ql_core::RunResult::Passed;
  r.steps.push_back(ql_core::StepRecord{"s", 0, 1, ql_core::StepResult::Passed, std::nullopt, std::nullopt, {}});
  for (auto& [part, bytes] : items) {
    r.steps[0].evidence.push_back(r.evidence.size());
    r.evidence.push_back(ql_core::EvidenceRecord{part, 0, ql_core::EvidenceKind::Screenshot, "image/png",
                                                 std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  return r;
}

TEST(Client, ResultsGoAsOneMultipartForm) {
  Fixture f;
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  f.server.handle("/agent/v1/quenlore-agent/results", [&](const auto&) {
    return Reply::json(200, R"({"items":[{"run_id":")" + id + R"(","status":"rejected","reason":"evidence_too_large"}]})");
  });
  const std::string png("\x89PNG\r\n\x1a\n\0binary--", 18);
  std::vector<ql_core::RunRecord> records = {record(id, {{"a\"b.png", png}, {"step-2.png", "two"}}),
                                             record("r2", {}), record("r3", {{"c.png", "three"}})};
  auto answer = run(post_results(f.client(), "runner-token", records));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->items.size(), 1u);
  EXPECT_EQ(answer->items[0].run_id.text(), id);
  EXPECT_EQ(answer->items[0].reason, "evidence_too_large");

  auto seen = f.last();
  auto parts = ql_test::read_multipart(seen.header("Content-Type").value_or(""), seen.body);
  ASSERT_TRUE(parts) << seen.body;
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "results");
  EXPECT_EQ((*parts)[0].file_name, std::nullopt);
  EXPECT_EQ((*parts)[0].content_type, "application/json");
  EXPECT_EQ((*parts)[0].content, ql_core::run_records_compact(records));
  EXPECT_EQ((*parts)[0].content.find("binary"), std::string::npos);
  const std::tuple<const char*, const char*, std::string> expected[] = {
      {"a%22b.png", "a%22b.png", png}, {"step-2.png", "step-2.png", "two"}, {"c.png", "c.png", "three"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, file, bytes] = expected[i];
    EXPECT_EQ((*parts)[i + 1].name, name);
    EXPECT_EQ((*parts)[i + 1].file_name, file);
    EXPECT_EQ((*parts)[i + 1].content_type, "image/png");
    EXPECT_EQ((*parts)[i + 1].content, bytes);
  }
}

TEST(Client, ErrorStatusesAndTheirBodies) {
  Fixture f;
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::uint64_t> retry_after;
    std::string cut;
    std::string text;  // after "HTTP {status}: ", when not the cut body itself
  };
  const std::string multibyte = std::string(499, 'a') + "\xC3\xA9" + "tail";
  const std::vector<Case> cases = {
      // A redirect is not followed; where it pointed is said.
      {300, {{"Location", "/elsewhere"}}, "moved", std::nullopt, "moved", "moved (redirect to /elsewhere not followed)"},
      {307, {{"Location", "https://other.test/x"}}, "", std::nullopt, "", "redirect to https://other.test/x not followed"},
      {401, {}, "", std::nullopt, ""},
      {403, {{"Retry-After", " 7 "}}, "not yours", 7, "not yours"},
      {413, {{"Retry-After", "+5"}}, std::string(600, 'x'), 5, std::string(500, 'x')},
      {500, {{"Retry-After", "120"}, {"Retry-After", "9"}}, multibyte, 120, std::string(499, 'a')},
      {503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "bad \xFF byte", std::nullopt, "bad \xEF\xBF\xBD byte"},
      // The text goes to log lines: the server's control characters are escaped there, in the
      // one form every log line uses.
      {500, {}, "x\n2026-01-01 [error] forged\x1b[2J\t", std::nullopt, "x\n2026-01-01 [error] forged\x1b[2J\t",
       "x\\n2026-01-01 [error] forged\\u{1b}[2J\\t"},
  };
  for (const auto& c : cases) {
    f.server.handle("/agent/v1/quenlore-agent/checkin", [&](const auto&) { return Reply{c.status, c.headers, c.body}; });
    auto r = run(post_checkin(f.client(), "t", CheckinRequest{}));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Status);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().retry_after, c.retry_after) << c.status;
    EXPECT_EQ(r.error().body, c.cut) << c.status;
    EXPECT_EQ(r.error().text(), "HTTP " + std::to_string(c.status) + ": " + (c.text.empty() ? c.cut : c.text));
    EXPECT_EQ(r.error().text().find_first_of("\n\x1b"), std::string::npos);
  }
  // Only the first request reached the redirect's server path: nothing was followed.
  EXPECT_EQ(f.server.count("/elsewhere"), 0u);
}

// Interim answers (100 Continue, 103 Early Hints) before the answer are passed over on every
// call, whatever the answer; the connection then serves the next call.
TEST(Client, InterimAnswersArePassedOver) {
  Fixture f;
  std::vector<int> interim;
  auto answer = [&](Reply reply) {
    reply.interim = interim;
    return reply;
  };
  const std::string base = "/agent/v1/quenlore-agent/";
  f.server.handle(base + "enroll", [&](const auto&) { return answer(Reply::json(200, kEnrolled)); });
  f.server.handle(base + "checkin", [&](const auto&) { return answer(Reply::json(200, R"({"next_checkin_s":5})")); });
  f.server.handle(base + "config",
                  [&](const auto&) { return answer(Reply::json(200, R"({"abi":1,"revision":2,"journeys":[]})")); });
  f.server.handle(base + "results", [&](const auto&) { return answer(Reply::json(200, R"({"items":[]})")); });
  f.server.handle(base + "explore/poll", [&](const auto&) { return answer(Reply::json(200, R"({"requests":[]})")); });
  f.server.handle(base + "explore/answers", [&](const auto&) { return answer(Reply{204}); });
  f.server.handle(base + "unpair", [&](const auto&) { return answer(Reply{503, {{"Retry-After", "9"}}, "busy"}); });
  ApiClient api = f.client();
  const std::vector<ql_core::RunRecord> none;
  for (const auto& heads : {std::vector<int>{100}, std::vector<int>{103}, std::vector<int>{100, 103, 103}}) {
    interim = heads;
    const std::string label = "interim " + std::to_string(heads.size());
    auto enrolled = run(enroll(api, "t", EnrollRequest{}));
    ASSERT_TRUE(enrolled) << label << ": " << enrolled.error().text();
    EXPECT_EQ(enrolled->instance_id, "i-1");
    auto checked = run(post_checkin(api, "t", CheckinRequest{}));
    ASSERT_TRUE(checked) << label << ": " << checked.error().text();
    EXPECT_EQ(checked->next_checkin_s, 5u);
    auto config = run(get_config(api, "t"));
    ASSERT_TRUE(config) << label << ": " << config.error().text();
    EXPECT_EQ(config->revision, 2);
    auto results = run(post_results(api, "t", none));
    EXPECT_TRUE(results) << label << ": " << results.error().text();
    auto polled = run(explore_poll(api, "t", 1, {}));
    EXPECT_TRUE(polled) << label << ": " << polled.error().text();
    auto answered = run(explore_answer(api, "t", "r-1", nlohmann::json::object()));
    EXPECT_TRUE(answered) << label << ": " << answered.error().text();
    auto refused = run(unpair(api, "t"));
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error().text(), "HTTP 503: busy") << label;
    EXPECT_EQ(refused.error().retry_after, 9u) << label;
  }
}

TEST(Client, RetryAfterForms) {
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {" \t7 ", 7},
      {"+5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"++5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, seconds] : cases) EXPECT_EQ(retry_after_seconds(header), seconds) << header.value_or("-");
}

TEST(Client, BrokenAnswersAreTransportErrors) {
  Fixture f;
  const std::string path = "/agent/v1/quenlore-agent/checkin";
  auto call = [&](Reply reply, HttpTimeouts timeouts = {}) {
    f.server.handle(path, [reply](const auto&) { return reply; });
    return run(post_checkin(f.client(timeouts), "t", CheckinRequest{}));
  };
  auto invalid = call(Reply::json(200, R"({"next_checkin_s":"soon"})"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ApiError::Kind::Transport);
  EXPECT_EQ(invalid.error().text(),
            "error decoding response body: invalid type: string \"soon\", expected u64 at line 1 column 24");

  auto slow = call(Reply{200, {}, "{}", 2s}, HttpTimeouts{15s, 300ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ApiError::Kind::Transport);
  EXPECT_NE(slow.error().message.find("operation timed out"), std::string::npos) << slow.error().message;

  auto hang = call(Reply{200, {}, "", 0ms, Reply::Mode::Hang}, HttpTimeouts{15s, 300ms});
  ASSERT_FALSE(hang);
  EXPECT_NE(hang.error().message.find("operation timed out"), std::string::npos) << hang.error().message;

  auto cut = call(Reply{200, {}, std::string(1000, ' ') + "{}", 0ms, Reply::Mode::CutBody});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ApiError::Kind::Transport);
  EXPECT_NE(cut.error().message.find("error reading response body"), std::string::npos) << cut.error().message;

  auto closed = call(Reply{200, {}, "", 0ms, Reply::Mode::Close});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ApiError::Kind::Transport);

  // A reader's error quotes what it met, which may be most of the body: only its start is kept.
  auto quoting = call(Reply::json(200, R"({"next_checkin_s":")" + std::string(1 << 20, 'x') + R"("})"));
  ASSERT_FALSE(quoting);
  EXPECT_TRUE(quoting.error().message.starts_with(R"(error decoding response body: invalid type: string "xxx)"));
  EXPECT_TRUE(quoting.error().message.ends_with(" bytes in all)")) << quoting.error().message.substr(0, 2000);
  EXPECT_LE(quoting.error().message.size(), ql_core::kLogTextLimit);
  // The log line shows it as it is, with the reader's length.
  EXPECT_EQ(quoting.error().text(), quoting.error().message);

  auto huge = call(Reply::json(200, std::string(kMaxBody + 1, ' ')));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("larger than 64 MiB"), std::string::npos) << huge.error().message;
}

// The transport's reader fed from memory (what the fuzz target drives) reads as from a
// connection: bodies plain and chunked, interim answers passed over, error statuses judged,
// broken answers as transport errors, and whether the connection would serve again.
TEST(Client, AnswersReadFromMemory) {
  struct Case {
    std::string bytes;
    ReadBody read;
    std::optional<std::string> body;  // none: an error
    int status = 200;
    bool keep = false;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {ok + "Content-Length: 2\r\n\r\n{}", ReadBody::Yes, "{}", 200, true},
      {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1\r\n \r\n0\r\n\r\n", ReadBody::Yes, "{} ", 200, true},
      {ok + "Connection: close\r\n\r\nall until the end", ReadBody::Yes, "all until the end", 200, false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", ReadBody::Yes, "", 204, true},
      {ok + "Content-Length: 2\r\n\r\n{}", ReadBody::No, "", 200, true},
      {ok + "\r\n", ReadBody::No, "", 200, false},
      {"HTTP/1.1 503 Busy\r\nRetry-After: 9\r\nContent-Length: 4\r\n\r\nbusy", ReadBody::Yes, std::nullopt, 503},
      {ok + "Content-Length: 10\r\n\r\nabc", ReadBody::Yes, std::nullopt, 0},
      {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", ReadBody::Yes, std::nullopt, 0},
      {"not HTTP at all\r\n\r\n", ReadBody::Yes, std::nullopt, 0},
      {"", ReadBody::Yes, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    bool keep = !c.keep;
    auto answer = read_answer_in_memory(c.bytes, c.read, keep);
    EXPECT_EQ(keep, c.keep) << c.bytes;
    if (c.body) {
      ASSERT_TRUE(answer) << c.bytes << ": " << answer.error().text();
      EXPECT_EQ(answer->status, c.status) << c.bytes;
      EXPECT_EQ(answer->body, *c.body) << c.bytes;
    } else if (c.status != 0) {
      ASSERT_FALSE(answer) << c.bytes;
      EXPECT_EQ(answer.error().kind, ApiError::Kind::Status) << c.bytes;
      EXPECT_EQ(answer.error().text(), "HTTP 503: busy");
      EXPECT_EQ(answer.error().retry_after, 9u);
    } else {
      ASSERT_FALSE(answer) << c.bytes;
      EXPECT_EQ(answer.error().kind, ApiError::Kind::Transport) << c.bytes;
      EXPECT_TRUE(answer.error().message.starts_with("error sending request for url (")) << answer.error().message;
    }
  }
}

// The process's resident memory ("VmRSS") or its peak since the last reset ("VmHWM"), in bytes.
std::size_t resident(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// An endless chunked success body: reading stops at the bound, nothing near twice the bound is
// ever held, and the memory goes back to the system when the call ends.
TEST(Client, AnEndlessBodyStopsAtTheBoundAndItsMemoryGoesBack) {
  Fixture f;
  f.server.handle("/agent/v1/quenlore-agent/checkin", [](const auto&) {
    Reply endless = Reply::json(200, "");
    endless.mode = Reply::Mode::Endless;
    return endless;
  });
  f.server.handle("/agent/v1/quenlore-agent/enroll", [](const auto&) { return Reply::json(200, kEnrolled); });
  ApiClient api = f.client();
  ASSERT_TRUE(run(enroll(api, "t", EnrollRequest{})));  // the connection and TLS set up beforehand
  std::ofstream("/proc/self/clear_refs") << "5";         // the peak starts again from here
  const std::size_t before = resident("VmRSS");
  auto endless = run(post_checkin(api, "t", CheckinRequest{}));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, ApiError::Kind::Transport);
  EXPECT_NE(endless.error().message.find("larger than 64 MiB"), std::string::npos) << endless.error().message;
  constexpr std::size_t kMiB = 1024 * 1024;
  EXPECT_LT(resident("VmHWM") - before, kMaxBody + 16 * kMiB);
  EXPECT_LT(resident("VmRSS") - std::min(before, resident("VmRSS")), 16 * kMiB);

  // A chunk-size line, or a trailer, that never ends is no body at all: the read fails long
  // before anything near the bound is held.
  for (const auto& [path, status] : {std::pair{"/agent/v1/quenlore-agent/checkin", 200},
                                      std::pair{"/agent/v1/quenlore-agent/enroll", 503}}) {
    f.server.handle(path, [status](const auto&) {
      Reply reply = Reply::json(status, "");
      reply.mode = Reply::Mode::EndlessChunkLine;
      return reply;
    });
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t start = resident("VmRSS");
  EXPECT_FALSE(run(post_checkin(api, "t", CheckinRequest{})));
  auto refused = run(enroll(api, "t", EnrollRequest{}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_status(503));
  EXPECT_LT(resident("VmHWM") - start, 16 * kMiB);
}

// An exploration poll whose request holds a 60 MiB op or start URL is read without a copy of
// that text: a few MiB beyond the answer's own text, the poll's other requests read as sent.
TEST(Client, AnOutsizedExplorationTextIsNotCopied) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string id = "123e4567-e89b-12d3-a456-426614174000";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(60 * kMiB, 'o'), "null"},
      {"open", R"({"start_url":")" + std::string(60 * kMiB, 'u') + R"("})"},
  };
  for (const auto& [op, body] : cases) {
    const std::string text = R"({"requests":[{"id":")" + id + R"(","session":")" + id + R"(","op":")" + op +
                             R"(","body":)" + body + R"(},{"id":")" + id + R"(","session":")" + id +
                             R"(","op":"observe"}]})";
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = resident("VmRSS");
    auto polled = read_explore_poll(text);
    const std::size_t peak = resident("VmHWM") - before;
    ASSERT_TRUE(polled) << polled.error().message();
    ASSERT_EQ(polled->requests.size(), 2u);
    EXPECT_LT(polled->requests[0].op.size(), 2 * kMaxServerText);
    EXPECT_EQ(polled->requests[1].op, "observe");
    EXPECT_LT(peak, 8 * kMiB) << op.substr(0, 10);
  }
}

// A request the server may have read is never sent again: a reused connection closed after the
// request went out fails the call; a fresh one serves the next.
TEST(Client, ARequestIsSentAgainOnlyWhenNoByteOfItWentOut) {
  Fixture f;
  const std::string path = "/agent/v1/quenlore-agent/results";
  std::atomic<int> n{0};
  f.server.handle(path, [&](const auto&) {
    Reply reply = Reply::json(200, R"({"items":[]})");
    if (++n == 2) reply.mode = Reply::Mode::Close;  // read whole, then the connection closes
    return reply;
  });
  ApiClient api = f.client();
  const std::vector<ql_core::RunRecord> none;
  ASSERT_TRUE(run(post_results(api, "t", none)));
  auto lost = run(post_results(api, "t", none));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ApiError::Kind::Transport);
  EXPECT_EQ(f.server.count(path), 2u);
  EXPECT_EQ(f.server.connections(), 1u);
  ASSERT_TRUE(run(post_results(api, "t", none)));
  EXPECT_EQ(f.server.count(path), 3u);
  EXPECT_EQ(f.server.connections(), 2u);
}

// What never goes out: a token that would split its header line. And what a failure to connect
// reads as: the system's text and code, no source location.
TEST(Client, TokensThatWouldSplitTheirHeaderAndUnreachableServers) {
  Fixture f;
  f.server.handle("/agent/v1/quenlore-agent/checkin", [](const auto&) { return Reply::json(200, "{}"); });
  for (const std::string& token :
       {std::string("qlr_a\r\nX-Injected: yes"), std::string("qlr_a\nb"), std::string("qlr_\0x", 6)}) {
    auto refused = run(post_checkin(f.client(), token, CheckinRequest{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the token holds control characters and is not sent");
  }
  EXPECT_EQ(f.server.count("/agent/v1/quenlore-agent/checkin"), 0u);

  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(io(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port);
  auto api = build_http_client(url, TlsFiles{});
  ASSERT_TRUE(api);
  auto unreachable = run(post_checkin(*api, "t", CheckinRequest{}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "error sending request for url (" + url +
                                            "/agent/v1/quenlore-agent/checkin): connecting: Connection refused (os error 111)");
}

TEST(Client, ServerUrlWithPathAndSlashes) {
  Fixture f;
  f.server.handle("/base/agent/v1/quenlore-agent/enroll", [](const auto&) { return Reply::json(200, kEnrolled); });
  for (const char* suffix : {"/base", "/base/", "/base///"}) {
    ApiClient api = f.client({}, suffix);
    EXPECT_EQ(api.base_url, f.server.origin() + "/base");
    ASSERT_TRUE(run(enroll(api, "t", EnrollRequest{})));
    EXPECT_EQ(f.last().target, "/base/agent/v1/quenlore-agent/enroll");
  }
}

TEST(Client, Trust) {
  const auto& pki = TestPki::shared();
  ql_test::TempDir dir;
  const std::string ca = dir.write("ca.pem", pki.ca.cert);
  const std::string both = dir.write("both.pem", pki.client.cert + pki.client.key);
  const std::string empty = dir.write("empty.pem", "");
  const std::string cert = dir.write("client.pem", pki.client.cert);
  const std::string key = dir.write("client.key", pki.client.key);
  auto enroll_at = [&](const ql_test::TlsSettings& server_tls, TlsFiles files) -> ApiResult<EnrollResponse> {
    HttpServer server(server_tls);
    server.handle("/agent/v1/quenlore-agent/enroll", [](const auto&) { return Reply::json(200, kEnrolled); });
    auto api = build_http_client(server.origin(), files);
    EXPECT_TRUE(api) << api.error().message();
    auto r = run(enroll(*api, "t", EnrollRequest{}));
    if (r) {
      auto seen = server.requests();
      EXPECT_EQ(seen.size(), 1u);
    }
    return r;
  };
  const ql_test::TlsSettings plain{pki.server, "", ClientCert::None};
  EXPECT_TRUE(enroll_at(plain, TlsFiles{std::nullopt, std::nullopt, ca}));

  // A root of the system's certificate directory (here one named by SSL_CERT_DIR, under its
  // subject hash) is trusted without ca_cert.
  {
    ql_test::TempDir roots;
    BIO* bio = BIO_new_mem_buf(pki.ca.cert.data(), static_cast<int>(pki.ca.cert.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(root), nullptr, nullptr, nullptr));
    X509_free(root);
    BIO_free(bio);
    roots.write(hashed, pki.ca.cert);
    ql_test::ScopedEnv cert_dir("SSL_CERT_DIR", roots.path().string());
    auto system_root = enroll_at(plain, TlsFiles{});
    EXPECT_TRUE(system_root) << system_root.error().message;
  }

  // Without the test CA, with a certificate of another CA, and for another name: refused.
  auto untrusted = enroll_at(plain, TlsFiles{});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos) << untrusted.error().message;
  auto other = enroll_at({pki.other_server, "", ClientCert::None}, TlsFiles{std::nullopt, std::nullopt, ca});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("certificate verify failed"), std::string::npos) << other.error().message;
  auto wrong = enroll_at({pki.wrong_name, "", ClientCert::None}, TlsFiles{std::nullopt, std::nullopt, ca});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("mismatch"), std::string::npos) << wrong.error().message;

  // Client certificates: required and given (in two files, or both in one), required and missing.
  const ql_test::TlsSettings mtls{pki.server, pki.ca.cert, ClientCert::Required};
  EXPECT_TRUE(enroll_at(mtls, TlsFiles{cert, key, ca}));
  EXPECT_TRUE(enroll_at(mtls, TlsFiles{both, empty, ca}));
  auto missing = enroll_at(mtls, TlsFiles{std::nullopt, std::nullopt, ca});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApiError::Kind::Transport);
  {
    HttpServer server(mtls);
    server.handle("/agent/v1/quenlore-agent/enroll", [](const auto&) { return Reply::json(200, kEnrolled); });
    auto api = build_http_client(server.origin(), TlsFiles{cert, key, ca});
    ASSERT_TRUE(run(enroll(*api, "t", EnrollRequest{})));
    EXPECT_EQ(server.requests().at(0).client_cert, "/CN=quenlore-test-client");
  }
}

// A server that refuses the client certificate says so in a TLS alert, which under TLS 1.3
// comes after the handshake, while the request is on its way: the error names it, small
// request or large, and not the reset that follows it (which meets a large one's write). An
// alert OpenSSL has no words for (116, a certificate required and none sent) is named too.
TEST(Client, ARefusedClientCertificateIsNamed) {
  const auto& pki = TestPki::shared();
  ql_test::TempDir dir;
  const std::string ca = dir.write("ca.pem", pki.ca.cert);
  const std::string cert = dir.write("expired.pem", pki.expired_client.cert);
  const std::string key = dir.write("expired.key", pki.expired_client.key);
  HttpServer server(ql_test::TlsSettings{pki.server, pki.ca.cert, ClientCert::Required});
  const std::vector<ql_core::RunRecord> large = {record("r1", {{"big.png", std::string(16 * 1024 * 1024, 'x')}})};
  const std::pair<TlsFiles, std::string> cases[] = {
      {{cert, key, ca}, "the server refused the client certificate: certificate expired (TLS alert 45)"},
      {{std::nullopt, std::nullopt, ca}, "the server refused the client certificate: certificate required (TLS alert 116)"},
  };
  for (const auto& [files, expected] : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto api = build_http_client(server.origin(), files);
      ASSERT_TRUE(api) << api.error().message();
      auto small = run(enroll(*api, "t", EnrollRequest{}));
      auto big = run(post_results(*api, "t", large));
      ASSERT_FALSE(small);
      ASSERT_FALSE(big);
      for (const auto& refused : {small.error(), big.error()}) {
        EXPECT_EQ(refused.kind, ApiError::Kind::Transport);
        EXPECT_NE(refused.message.find(expected), std::string::npos) << "attempt " << attempt << ": " << refused.message;
      }
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, BuildErrors) {
  ql_test::TempDir dir;
  const std::string cert = dir.write("client.pem", TestPki::shared().client.cert);
  const std::string garbage = dir.write("garbage.pem", "not a certificate");
  const std::string nowhere = (dir.path() / "nowhere.pem").string();
  const ql_test::LonelyFifo fifo(dir.path() / "fifo.pem");
  const std::pair<TlsFiles, std::string> cases[] = {
      {{nowhere, std::nullopt, std::nullopt}, "mTLS needs both client_cert and client_key"},
      {{std::nullopt, nowhere, std::nullopt}, "mTLS needs both client_cert and client_key"},
      {{nowhere, cert, std::nullopt}, "client certificate " + nowhere + ": No such file or directory (os error 2)"},
      {{cert, nowhere, std::nullopt}, "client key " + nowhere + ": No such file or directory (os error 2)"},
      {{cert, garbage, std::nullopt}, "client identity: no private key found in the PEM text"},
      {{garbage, garbage, std::nullopt}, "client identity: no certificate found in the PEM text"},
      {{std::nullopt, std::nullopt, nowhere}, "CA certificate " + nowhere + ": No such file or directory (os error 2)"},
      {{std::nullopt, std::nullopt, garbage}, "CA bundle: no certificate found in the PEM text"},
      // Neither a device nor a FIFO is read: one would never end, the other wait for a writer.
      {{cert, "/dev/zero", std::nullopt}, "client key /dev/zero: not a regular file"},
      {{fifo.string(), cert, std::nullopt}, "client certificate " + fifo.string() + ": not a regular file"},
      {{std::nullopt, std::nullopt, fifo.string()}, "CA certificate " + fifo.string() + ": not a regular file"},
  };
  for (const auto& [files, error] : cases) {
    auto c = build_http_client("https://127.0.0.1:1", files);
    ASSERT_FALSE(c) << error;
    EXPECT_EQ(c.error().message(), error);
  }
  // A server URL that could never be reached is refused here, not at every call.
  const std::string port = "the port must be a number from 1 to 65535";
  const std::pair<std::string, std::string> urls[] = {
      {"https://exa mple.test", "not a valid URL (leftover)"},
      {"https://", "no host"},
      {"https:", "no host"},
      {"///", "not a valid URL (mismatch)"},
      {"https://[::1", "not a valid URL (need more)"},
      {"https://127.0.0.1:99999", port},
      {"https://127.0.0.1:0", port},
      {"https://127.0.0.1:", port},
      {"https://127.0.0.1:44a3/base", port},
  };
  for (const auto& [url, reason] : urls) {
    auto c = build_http_client(url, TlsFiles{});
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().message(), "invalid server URL " + url + ": " + reason);
  }
  // A password in it never reaches the message, even when the rest cannot be read.
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://ada:s3cret@ex ample.test/x", "https://***@ex ample.test/x: not a valid URL (leftover)"},
           {"https://ada:s3cret@[::1", "https://***@[::1: not a valid URL (need more)"},
           {"https://a@b:s3cret@host.test/", "https://***@host.test/: user names and passwords do not belong in it"},
           {"https://ada:s3cret@host.test/", "https://***@host.test/: user names and passwords do not belong in it"},
           // A password with a "/", "?" or "#" nobody encoded: all up to the last "@" is covered,
           // whether the reader failed or took the part before the "/" for the host.
           {"https://ada:pa/ss@host.test/x", "https://***@host.test/x: user names and passwords do not belong in it"},
           {"https://ada:1234/ss@host.test/x", "https://***@host.test/x: user names and passwords do not belong in it"},
           {"https://ada:p?ss@host.test/", "https://***@host.test/: user names and passwords do not belong in it"},
           {"https://ada:p#s/s@host.test/", "https://***@host.test/: not a valid URL (leftover)"},
           {"https://ada:p@ss/w@rd@host test/", "https://***@host test/: not a valid URL (leftover)"},
       })
    EXPECT_EQ(build_http_client(url, TlsFiles{}).error().message(), "invalid server URL " + shown) << url;
  // What the URL holds reaches the message escaped.
  EXPECT_EQ(build_http_client("https://h\x1b[2J/", TlsFiles{}).error().message(),
            "invalid server URL https://h\\u{1b}[2J/: not a valid URL (leftover)");
  for (const char* usable : {"https://127.0.0.1:443", "http://[::1]:8080/base/", "https://h.test:00443", "https://h.test:000443"})
    EXPECT_TRUE(build_http_client(usable, TlsFiles{})) << usable;
  const std::string other_key = dir.write("other.key", TestPki::shared().server.key);
  auto mismatch = build_http_client("https://127.0.0.1:1", TlsFiles{cert, other_key, std::nullopt});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message().substr(0, 17), "client identity: ");
}

TEST(Client, PlainHttpStaysAcceptedAndCallsMayOverlap) {
  HttpServer server;
  std::atomic<int> n{0};
  server.handle("/agent/v1/quenlore-agent/checkin", [&](const auto&) {
    return Reply{200, {{"Content-Type", "application/json"}}, "{\"next_checkin_s\":" + std::to_string(++n) + "}", 50ms};
  });
  auto api = build_http_client(server.origin() + "/", TlsFiles{});
  ASSERT_TRUE(api);
  io().restart();
  std::vector<std::future<ApiResult<CheckinResponse>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(asio::co_spawn(io(), post_checkin(*api, "t", CheckinRequest{}), asio::use_future));
  std::thread helper([] { io().run(); });
  io().run();
  helper.join();
  std::set<std::uint64_t> answers;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().text();
    answers.insert(r->next_checkin_s);
  }
  EXPECT_EQ(answers, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(server.count("/agent/v1/quenlore-agent/checkin"), 3u);
}

}  // namespace
}  // namespace quenlore_agent
