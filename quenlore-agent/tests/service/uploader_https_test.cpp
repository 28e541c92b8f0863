// The uploader through the real client: multipart posts over HTTPS (test CA) to a scripted
// results endpoint on loopback, on a clock driven by hand.
#include <deque>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "http_server.h"
#include "ql_core/runtime.h"
#include "quenlore_agent/service/uploader.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using ql_test::Reply;

// The records of a post: the "results" part's array, and the names of the other parts.
struct Post {
  nlohmann::json records;
  std::vector<std::string> parts;
  std::vector<std::string> contents;
};

class UploaderHttpsTest : public UploaderFixture {
 protected:
  void SetUp() override {
    UploaderFixture::SetUp();
    server_.handle("/agent/v1/quenlore-agent/results", [this](const ql_test::HttpRequestSeen& seen) {
      Post post;
      auto parts = ql_test::read_multipart(seen.header("Content-Type").value_or(""), seen.body);
      if (!parts || parts->empty() || (*parts)[0].name != "results") return Reply::json(400, "{}");
      post.records = nlohmann::json::parse((*parts)[0].content);
      for (std::size_t i = 1; i < parts->size(); ++i) {
        post.parts.push_back((*parts)[i].name);
        post.contents.push_back((*parts)[i].content);
      }
      std::function<Reply(const Post&)> next = accept_all;
      std::lock_guard lock(mu_);
      if (seen.header("Authorization") != "Bearer runner-token") next = [](auto&) { return Reply::json(401, "{}"); };
      posts_.push_back(post);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
      return next(post);
    });
  }
  static Reply answer(const Post& post, const std::string& status, std::optional<std::string> reason = {}) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& r : post.records) {
      nlohmann::json item{{"run_id", r["run_id"]}, {"status", status}};
      if (reason) item["reason"] = *reason;
      items.push_back(item);
    }
    return Reply::json(200, nlohmann::json{{"items", items}}.dump());
  }
  static Reply accept_all(const Post& post) { return answer(post, "accepted"); }
  void script(std::function<Reply(const Post&)> step) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(step));
  }
  std::vector<Post> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  void start() {
    auto api = build_http_client(server_.origin(), TlsFiles{std::nullopt, std::nullopt, ca_});
    ASSERT_TRUE(api) << api.error().message();
    tasks_.spawn(runtime_->executor(), upload_result(results_poster(*api, "runner-token"), shared_));
  }
  ql_test::TempDir dir_;
  ql_test::HttpServer server_{ql_test::TlsSettings{ql_test::TestPki::shared().server,
                                                   ql_test::TestPki::shared().ca.cert,
                                                   ql_test::ClientCert::Optional}};
  std::string ca_ = dir_.write("ca.pem", ql_test::TestPki::shared().ca.cert);
  std::mutex mu_;
  std::deque<std::function<Reply(const Post&)>> script_;
  std::vector<Post> posts_;
};

TEST_F(UploaderHttpsTest, PostsFormsAndActsOnEachAnswer) {
  LogCapture logs;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(queue(record(i == 0 ? 3 : 0)));
  script([](auto&) { return Reply::json(413, "too large"); });              // five at once
  script([](const Post& p) { return answer(p, "rejected", "evidence_too_large"); });  // the first alone
  script([](auto&) { return Reply::json(200, "not json"); });               // the first, stripped
  script([](auto&) { return Reply{503, {{"Retry-After", "7"}}, "busy"}; });
  script([](const Post& p) { return answer(p, "rejected"); });             // no reason
  start();
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  const auto seen = posts();
  ASSERT_EQ(seen.size(), 5u);
  // The form: the records' array, then one part per evidence item named as the record says.
  ASSERT_EQ(seen[0].records.size(), 5u);
  EXPECT_EQ(seen[0].records[0]["run_id"], ids[0]);
  ASSERT_EQ(seen[0].parts, std::vector<std::string>{ids[0] + "-1"});
  EXPECT_EQ(seen[0].contents[0], "ppp");
  EXPECT_EQ(seen[0].records[0]["evidence"][0]["part"], ids[0] + "-1");
  // After the 413, one record alone until a 2xx; its evidence refused, all five go again,
  // the first one bare.
  ASSERT_EQ(seen[1].records.size(), 1u);
  EXPECT_EQ(seen[1].parts.size(), 1u);
  ASSERT_EQ(seen[2].records.size(), 5u);
  EXPECT_TRUE(seen[2].parts.empty());
  EXPECT_TRUE(seen[2].records[0]["evidence"].empty());
  // The unreadable answer and the 503 left them queued: sent again whole.
  EXPECT_EQ(seen[3].records.size(), 5u);
  EXPECT_EQ(seen[4].records.size(), 5u);
  const auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], 2s);  // the unreadable 2xx: back-off
  EXPECT_LT(sleeps[0], 3s);
  EXPECT_EQ(sleeps[1], 7s);  // Retry-After
  const auto text = logs.text();
  EXPECT_NE(text.find("evidence rejected as too large; resending the result without it run_id=" + ids[0]),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("posting results: HTTP 503: busy queued="), std::string::npos) << text;
  EXPECT_NE(text.find("result rejected run_id=" + ids[0] + " reason=\"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("runner-token"), std::string::npos);
}

}  // namespace
