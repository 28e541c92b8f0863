// The uploader against a scripted results endpoint, on a clock driven by hand: what each
// answer does to the queue, the batch limit and the back-off.
#include "quenlore_agent/service/uploader.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <gtest/gtest.h>

#include "ql_core/runtime.h"
#include "service_fakes.h"

namespace {

using namespace quenlore_agent;
using namespace quenlore_agent::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using Answer = std::expected<std::vector<PostedItem>, PostFailure>;

// The endpoint: answers from a script (then accepts everything), records every batch.
struct Endpoint {
  std::mutex mu;
  std::vector<std::vector<ql_core::RunRecord>> batches;
  std::deque<std::function<Answer(const std::vector<ql_core::RunRecord>&)>> script;

  static Answer accept_all(const std::vector<ql_core::RunRecord>& batch) {
    std::vector<PostedItem> items;
    for (const auto& r : batch) items.push_back({r.run_id, "accepted", std::nullopt});
    return items;
  }
  ResultPoster poster() {
    return [this](std::vector<ql_core::RunRecord> batch) -> asio::awaitable<Answer> {
      std::function<Answer(const std::vector<ql_core::RunRecord>&)> next = &accept_all;
      {
        std::lock_guard lock(mu);
        batches.push_back(batch);
        if (!script.empty()) {
          next = std::move(script.front());
          script.pop_front();
        }
      }
      co_return next(batch);
    };
  }
  // Scripts the next answer; safe while the uploader runs.
  void then(std::function<Answer(const std::vector<ql_core::RunRecord>&)> answer) {
    std::lock_guard lock(mu);
    script.push_back(std::move(answer));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  std::vector<ql_core::RunRecord> batch(std::size_t i) {
    std::lock_guard lock(mu);
    return batches.at(i);
  }
};

Answer http(std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return std::unexpected(PostFailure{status, retry_after, fmt::format("HTTP {}: no", status)});
}

class UploaderTest : public UploaderFixture {
 protected:
  void start() { tasks_.spawn(runtime_->executor(), upload_result(endpoint_.poster(), shared_)); }

  Endpoint endpoint_;
  ql_core::TaskSet tasks_;
};

TEST_F(UploaderTest, TooLargeForOneAndForFive) {
  LogCapture logs;
  const auto big = queue(record(100));
  endpoint_.then([](auto&) { return http(413); });
  start();
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  ASSERT_EQ(endpoint_.count(), 2u);
  EXPECT_EQ(endpoint_.batch(0)[0].evidence.size(), 1u);
  EXPECT_EQ(endpoint_.batch(1)[0].run_id, big);
  EXPECT_TRUE(endpoint_.batch(1)[0].evidence.empty());
  EXPECT_TRUE(endpoint_.batch(1)[0].steps[0].evidence.empty());
  EXPECT_TRUE(clock_->sleeps().empty());

  // Five at once: one per request until a 2xx, then the other four together.
  endpoint_.then([](auto&) { return http(413); });
  std::vector<std::string> ids;
  {
    std::lock_guard lock(shared_->result_queue.mutex);
    for (int i = 0; i < 5; ++i) {
      auto r = record(10);
      ids.push_back(r.run_id);
      shared_->result_queue.contents.push_bounded(clock_->utc_now(), std::move(r));
    }
  }
  shared_->result_queue.wake_up.notify();
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  ASSERT_EQ(endpoint_.count(), 5u);
  EXPECT_EQ(endpoint_.batch(2).size(), 5u);
  ASSERT_EQ(endpoint_.batch(3).size(), 1u);
  EXPECT_EQ(endpoint_.batch(3)[0].run_id, ids[0]);
  EXPECT_EQ(endpoint_.batch(3)[0].evidence.size(), 1u);
  EXPECT_EQ(endpoint_.batch(4).size(), 4u);

  // A lone record without evidence that is still too large is dropped and counted.
  endpoint_.then([](auto&) { return http(413); });
  const auto plain = queue(record());
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  EXPECT_EQ(endpoint_.count(), 6u);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_NE(logs.text().find("result rejected run_id=" + plain + " reason=\"HTTP 413\""),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(logs.text().find("posting results"), std::string::npos);
}

TEST_F(UploaderTest, RejectionsAndAnswersNamingNothing) {
  LogCapture logs;
  const auto a = queue(record(50));
  const auto b = queue(record());
  endpoint_.then([&](auto&) {
    return Answer(std::vector<PostedItem>{{a, "rejected", "evidence_too_large"},
                                          {b, "rejected", std::nullopt}});
  });
  endpoint_.then([&](auto&) {
    return Answer(std::vector<PostedItem>{{a, "rejected", "evidence_too_large"}});
  });
  start();
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  ASSERT_EQ(endpoint_.count(), 2u);
  EXPECT_EQ(endpoint_.batch(1).size(), 1u);
  EXPECT_TRUE(endpoint_.batch(1)[0].evidence.empty());
  const auto text = logs.text();
  EXPECT_NE(text.find("evidence rejected as too large; resending the result without it run_id=" + a),
            std::string::npos);
  EXPECT_NE(text.find("result rejected run_id=" + b + " reason=\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("result rejected run_id=" + a + " reason=\"evidence_too_large\""),
            std::string::npos);
  EXPECT_EQ(dropped(), 0u);

  // An answer that names none of the records is a failed request: back-off, then again.
  // Scripted before the record is queued: the running uploader posts it at once.
  endpoint_.then([](auto&) { return Answer(std::vector<PostedItem>{{"other", "accepted", {}}}); });
  endpoint_.then([](auto&) { return Answer(std::vector<PostedItem>{}); });
  const auto c = queue(record());
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  EXPECT_EQ(endpoint_.count(), 5u);
  auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], 2s);
  EXPECT_LT(sleeps[0], 3s);
  EXPECT_GE(sleeps[1], 4s);  // the failures add up
  EXPECT_LT(sleeps[1], 5s);
  EXPECT_NE(logs.text().find("posting results: the answer named none of the posted results queued=1"),
            std::string::npos);
}

TEST_F(UploaderTest, RetryAfterAndOutages) {
  LogCapture logs;
  queue(record());
  endpoint_.then([](auto&) { return http(503, 7); });
  endpoint_.then([](auto&) { return http(429, UINT64_MAX); });
  endpoint_.then([](auto&) { return http(500); });
  for (int i = 0; i < 3; ++i)
    endpoint_.then([](auto&) {
      return Answer(std::unexpected(PostFailure{0, std::nullopt, "connection refused"}));
    });
  endpoint_.then([](auto&) {
    return Answer(std::unexpected(PostFailure{0, std::nullopt, "unreadable answer"}));
  });
  start();
  // Records queued during the outage are all delivered once the server is back.
  for (int i = 0; i < 4; ++i) queue(record());
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 7u);
  EXPECT_EQ(sleeps[0], 7s);
  EXPECT_EQ(sleeps[1], kRetryAfterCap);  // a Retry-After beyond an hour waits an hour
  const std::chrono::seconds backoff[] = {8s, 16s, 32s, 60s, 60s};  // failures 3 to 7
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(sleeps[2 + i], backoff[i]) << i;
    EXPECT_LT(sleeps[2 + i], backoff[i] + 1s) << i;
  }
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < endpoint_.count(); ++i) delivered += endpoint_.batch(i).size();
  EXPECT_GE(delivered, 5u);
  EXPECT_EQ(dropped(), 0u);
  EXPECT_NE(logs.text().find("posting results: HTTP 503: no queued="), std::string::npos);
  EXPECT_NE(logs.text().find("posting results: connection refused queued=5"), std::string::npos);
  EXPECT_NE(logs.text().find("posting results: HTTP 429: no (Retry-After 18446744073709551615 s capped at 3600 s) "
                             "queued="),
            std::string::npos);
}

}  // namespace
