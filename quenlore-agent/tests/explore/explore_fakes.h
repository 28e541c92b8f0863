#pragma once
// Test doubles of exploration: the server's poll and answer endpoints driven by the test, a
// clock whose sleeps are recorded and pass at once, and engines of scripted pages and workers.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "../../../ql-journey/tests/run/fake_surface.h"
#include "../service/service_fakes.h"
#include "ql_core/runtime.h"
#include "quenlore_agent/explore/explorer.h"

namespace quenlore_agent::testing {

// The system's monotonic clock moved on by every sleep, which passes at once: sessions keep
// their instants on the real clock, so both must agree.
class SkipClock final : public ServiceClock {
 public:
  ql_core::UtcTime utc_now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      if (d < std::chrono::hours(24 * 365)) offset_ += d;
    }
    co_await ql_core::sleep_for(std::chrono::milliseconds(1));
  }
  boost::asio::awaitable<bool> wait_signal(ql_core::Notify signal, std::chrono::steady_clock::duration d) override {
    co_return co_await ql_core::with_timeout(signal.wait(), d);
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::duration offset_{};
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

inline ExploreRequest request(std::string op, nlohmann::json body = nullptr,
                       ql_core::Uuid session = *ql_core::parse_uuid(ql_core::new_uuid_v4())) {
  return ExploreRequest{*ql_core::parse_uuid(ql_core::new_uuid_v4()), session, std::move(op), std::move(body)};
}

inline ql_core::Uuid new_id() { return *ql_core::parse_uuid(ql_core::new_uuid_v4()); }

// The server's side of the poll and the answers.
class FakeExploreServer {
 public:
  struct Poll {
    std::uint32_t capacity;
    std::vector<std::string> sessions;
  };

  // What the next poll gets; a poll waits until the test says.
  void reply(ApiResult<ExplorePoll> outcome) { replies_.push(std::move(outcome)); }
  void reply(std::vector<ExploreRequest> requests) { reply(ExplorePoll{std::move(requests)}); }
  // The next answer posts fail so.
  void fail_answers(ApiError error, int times) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) answer_failures_.push_back(error);
  }
  std::vector<Poll> polls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::optional<nlohmann::json> answer(const ql_core::Uuid& request) const {
    std::lock_guard lock(mu_);
    auto it = answers_.find(request.text());
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  // Runs at each answer attempt, before its outcome.
  std::function<void(const std::string& id)> on_answer;

  void install(ExploreSeams& seams) {
    seams.poll = [this](std::uint32_t capacity, std::vector<std::string> sessions)
        -> boost::asio::awaitable<ApiResult<ExplorePoll>> {
      {
        std::lock_guard lock(mu_);
        polls_.push_back(Poll{capacity, std::move(sessions)});
      }
      auto next = co_await replies_.pop();
      if (!next) co_return std::unexpected(ApiError::transport("server gone"));
      co_return std::move(*next);
    };
    seams.post_answer = [this](std::string id, nlohmann::json answer) -> boost::asio::awaitable<ApiResult<void>> {
      if (on_answer) on_answer(id);
      std::lock_guard lock(mu_);
      ++attempts_;
      if (!answer_failures_.empty()) {
        auto e = answer_failures_.front();
        answer_failures_.pop_front();
        co_return std::unexpected(std::move(e));
      }
      answers_[id] = std::move(answer);
      co_return ApiResult<void>{};
    };
  }

 private:
  mutable std::mutex mu_;
  ql_core::AsyncQueue<ApiResult<ExplorePoll>> replies_;
  std::vector<Poll> polls_;
  std::deque<ApiError> answer_failures_;
  std::map<std::string, nlohmann::json> answers_;
  std::size_t attempts_ = 0;
};

inline ApiError http_error(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after = {}) {
  ApiError e;
  e.kind = ApiError::Kind::Status;
  e.status = status;
  e.body = std::move(body);
  e.retry_after = retry_after;
  return e;
}

// Runs a coroutine detached on the runtime until the handle is cancelled or dropped.
class Spawned {
 public:
  Spawned(ql_core::Runtime& runtime, boost::asio::awaitable<void> task) : signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    auto strand = boost::asio::make_strand(runtime.executor());
    strand_ = strand;
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(signal_->slot(), [done = done_](std::exception_ptr) mutable {
                            done.set(true);
                          }));
  }
  ~Spawned() { cancel(); }
  void cancel() {
    if (!strand_) return;
    boost::asio::post(*strand_, [s = signal_] { s->emit(boost::asio::cancellation_type::terminal); });
    done_.wait_blocking_for(std::chrono::seconds(30));
    strand_.reset();
  }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  ql_core::OneShot<bool> done_;
};

}  // namespace quenlore_agent::testing
