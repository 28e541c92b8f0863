// The desktop worker client: requests out, answers matched by id, the worker's log lines in.
#include "ql_desktop/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_core/pipe_stream.h"
#include "ql_core/utf8.h"
#include "streams.h"

namespace ql_desktop {

namespace asio = boost::asio;
using json = nlohmann::json;
using Reply = std::expected<json, DesktopError>;  // a worker's failure, or an unreadable answer
using Stream = ql_core::PipeStream;

struct DesktopClient::Pending {
  std::mutex mutex;
  bool closed = false;  // the answer reader has ended: no request registers any more
  std::map<std::uint64_t, ql_core::OneShot<Reply>::Setter> slots;
};

std::string DesktopError::worker_text() const {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

std::string DesktopError::display() const {
  if (const auto* f = failure()) return f->message;
  return "desktop worker: " + std::get<std::string>(value);
}

namespace {

// Log lines of the worker may be long, but not without bound.
constexpr std::size_t kMaxLogLine = 1u << 20;

std::unexpected<DesktopError> worker_error(std::string text) {
  return std::unexpected(DesktopError::worker(std::move(text)));
}

// Lines through an 8 KiB buffer: the line end (a line feed, or a carriage return and a line
// feed) removed; a last line without one is a line too. A line over `max` bytes is not kept:
// it comes back marked, holding only its first bytes.
class LineReader {
 public:
  // What is kept of a line over the bound: enough for the start of an answer, its id.
  static constexpr std::size_t kHeadKept = 64;

  struct Line {
    std::string text;
    bool too_long = false;
  };

  LineReader(Stream& stream, std::size_t max) : stream_(stream), max_(max) {}

  // The next line; none at the end of the stream or at a read error.
  asio::awaitable<std::optional<Line>> next() {
    Line line;
    bool any = false;
    for (;;) {
      if (begin_ < end_) {
        const char* start = buffer_.data() + begin_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t n = nl ? static_cast<std::size_t>(nl - start) : end_ - begin_;
        append(line, start, n);
        any = true;
        begin_ += n;
        if (nl) {
          ++begin_;
          if (!line.too_long && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
          co_return line;
        }
      }
      if (ended_) break;
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      if (ec || got == 0) {
        ended_ = true;
        break;
      }
      begin_ = 0;
      end_ = got;
    }
    if (any) co_return line;
    co_return std::nullopt;
  }

 private:
  void append(Line& line, const char* data, std::size_t n) {
    if (line.too_long) return;
    if (line.text.size() + n > max_) {
      line.too_long = true;
      line.text.resize(std::min(line.text.size(), kHeadKept));
      if (line.text.size() < kHeadKept) line.text.append(data, std::min(n, kHeadKept - line.text.size()));
      line.text.shrink_to_fit();
      return;
    }
    line.text.append(data, n);
  }

  Stream& stream_;
  std::size_t max_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
};

asio::awaitable<void> run_writer(Stream input, ql_core::AsyncQueue<Request> queue,
                                 std::shared_ptr<std::atomic<bool>> alive) {
  while (auto request = co_await queue.pop()) {
    std::string line = serialize_request(*request);
    line += '\n';
    auto [ec, n] = co_await asio::async_write(input, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;  // the worker is gone; its output's end releases whoever waits
  }
  alive->store(false);
  queue.close();
  // The worker's input closes with `input`.
}

void warn_unreadable(const std::string& reason) {
  // The line itself is not logged: it may echo what a request carried.
  ql_core::logger("ql_desktop::client")->warn("desktop worker: unreadable answer: {}", reason);
}

// The id an answer line starts with, as the worker writes it ({"id":N,...); none when the
// start reads otherwise.
std::optional<std::uint64_t> leading_id(std::string_view head) {
  auto skip_space = [&] {
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n'))
      head.remove_prefix(1);
  };
  auto take = [&](std::string_view word) {
    skip_space();
    if (!head.starts_with(word)) return false;
    head.remove_prefix(word.size());
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skip_space();
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), id);
  if (ec != std::errc() || end == head.data()) return std::nullopt;
  head.remove_prefix(static_cast<std::size_t>(end - head.data()));
  if (!take(",") && !take("}")) return std::nullopt;
  return id;
}

asio::awaitable<void> read_worker_answers(Stream output, std::shared_ptr<DesktopClient::Pending> pending,
                                          std::shared_ptr<std::atomic<bool>> alive) {
  LineReader reader(output, kMaxAnswerLine);
  while (auto line = co_await reader.next()) {
    std::uint64_t id = 0;
    Reply reply;
    if (line->too_long) {
      warn_unreadable(fmt::format("the line is longer than {} bytes", kMaxAnswerLine));
      // The request it answers would otherwise wait for good.
      const auto answered = leading_id(line->text);
      if (!answered) continue;
      id = *answered;
      reply = std::unexpected(DesktopError::worker(answer_too_long_message()));
    } else {
      if (!ql_core::is_valid_utf8(line->text)) break;
      auto response = deserialize_response(line->text);
      if (!response) {
        warn_unreadable(response.error().message());
        continue;
      }
      id = response->id;
      reply = response->err ? Reply(std::unexpected(DesktopError::failed(std::move(*response->err))))
                            : Reply(response->ok ? std::move(*response->ok) : json(nullptr));
    }
    ql_core::OneShot<Reply>::Setter slot;
    {
      std::lock_guard lock(pending->mutex);
      if (auto it = pending->slots.find(id); it != pending->slots.end()) {
        slot = std::move(it->second);
        pending->slots.erase(it);
      }
    }
    slot.set(std::move(reply));  // nobody waits for id 0 or an unknown id: dropped
  }
  alive->store(false);
  std::map<std::uint64_t, ql_core::OneShot<Reply>::Setter> released;
  {
    std::lock_guard lock(pending->mutex);
    pending->closed = true;
    released.swap(pending->slots);
  }
  // Dropping the slots ends each waiting request with "the worker has stopped".
}

asio::awaitable<void> read_worker_stderr(Stream error, std::shared_ptr<std::atomic<bool>> stop_sharing) {
  auto log = ql_core::logger("desktop_worker");
  LineReader reader(error, kMaxLogLine);
  while (auto line = co_await reader.next()) {
    if (line->too_long) continue;
    if (!ql_core::is_valid_utf8(line->text)) break;
    if (stop_sharing && line->text == kStopSharingLine) stop_sharing->store(true);
    log->info("{}", line->text);
  }
}

class ChildWorker final : public WorkerProcess {
 public:
  explicit ChildWorker(ql_core::ChildProcess child) : child_(std::move(child)) {}
  ~ChildWorker() override {
    child_.kill();
    // Reaping waits for the system; no holder's thread does that.
    try {
      std::thread([child = std::move(child_)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child's own end reaps it here.
    }
  }

 private:
  ql_core::ChildProcess child_;
};

}  // namespace

std::unique_ptr<WorkerProcess> hold_child(ql_core::ChildProcess child) {
  return std::make_unique<ChildWorker>(std::move(child));
}

DesktopClient::~DesktopClient() {
  requests_ = {};    // the writer finds the queue closed and closes the worker's input
  process_.reset();  // then the worker ends
}

asio::awaitable<DesktopResult<std::shared_ptr<DesktopClient>>> DesktopClient::connect(
    ql_core::UniqueFd input, ql_core::UniqueFd output, ql_core::UniqueFd error, std::unique_ptr<WorkerProcess> process,
    ClientOptions options) {
  ignore_broken_pipes();
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<DesktopClient> client(new DesktopClient());
  ql_core::AsyncQueue<Request> queue;
  client->requests_ = queue.sender();
  client->pending_ = std::make_shared<Pending>();
  client->alive_ = std::make_shared<std::atomic<bool>>(true);
  client->stop_sharing_ = std::make_shared<std::atomic<bool>>(false);
  client->process_ = std::move(process);
  asio::co_spawn(ex, run_writer(Stream(ex, input.release()), queue, client->alive_), asio::detached);
  asio::co_spawn(ex, read_worker_answers(Stream(ex, output.release()), client->pending_, client->alive_),
                 asio::detached);
  if (error) asio::co_spawn(ex, read_worker_stderr(Stream(ex, error.release()), nullptr), asio::detached);

  // Any failure drops the client here, which ends the worker.
  auto greeting =
      co_await ql_core::race_deadline(client->hello(), std::chrono::steady_clock::now() + options.hello_timeout);
  if (!greeting) co_return worker_error(kWorkerSilent);
  if (!*greeting) co_return std::unexpected(std::move(greeting->error()));
  if ((*greeting)->protocol != kProtocol)
    co_return worker_error(fmt::format("the worker speaks protocol {}, this binary {}", (*greeting)->protocol, kProtocol));
  client->hello_ = std::move(**greeting);
  co_return client;
}

asio::awaitable<DesktopResult<std::shared_ptr<DesktopClient>>> DesktopClient::start(std::filesystem::path program,
                                                                                     bool paired,
                                                                                     ClientOptions options) {
  ql_core::ProcessSpec spec;
  spec.program = program;
  spec.args = {"desktop-worker"};
  if (paired) spec.args.push_back("--paired");
  // The worker needs none of the agent's secrets; the simulation's root stays.
  spec.env = ql_core::environment_without_secrets();
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
  auto child = ql_core::spawn(spec);
  if (!child) co_return worker_error(fmt::format("starting {}: {}", program.string(), child.error().message()));
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  auto error = child->take_stderr();

  const auto ex = co_await asio::this_coro::executor;
  auto stop_sharing = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, read_worker_stderr(Stream(ex, error.release()), stop_sharing), asio::detached);
  auto client = co_await connect(std::move(input), std::move(output), {}, hold_child(std::move(*child)), options);
  if (!client) co_return std::unexpected(std::move(client.error()));
  (*client)->stop_sharing_ = std::move(stop_sharing);
  co_return std::move(*client);
}

asio::awaitable<DesktopResult<json>> DesktopClient::request(Op op) {
  if (!alive_->load()) co_return worker_error(kWorkerStopped);
  const auto id = next_id_.fetch_add(1);
  ql_core::OneShot<Reply> slot;
  bool registered = false;
  {
    // Registering under the lock the answer reader empties the table with: a request either
    // lands in the table before it is emptied, or sees that the reader has ended.
    std::lock_guard lock(pending_->mutex);
    if (!pending_->closed) {
      pending_->slots.insert_or_assign(id, slot.setter());
      registered = true;
    }
  }
  if (!registered) co_return worker_error(kWorkerStopped);
  if (!requests_.push(Request{id, std::move(op)})) {
    std::lock_guard lock(pending_->mutex);
    pending_->slots.erase(id);
    co_return worker_error(kWorkerStopped);
  }
  auto reply = co_await slot.wait();
  if (!reply) co_return worker_error(kWorkerStopped);
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  co_return std::move(**reply);
}

asio::awaitable<DesktopResult<Hello>> DesktopClient::hello() {
  co_return co_await call<Hello>(Op{Op::Hello{}}, hello_from_value);
}

asio::awaitable<DesktopResult<std::vector<Window>>> DesktopClient::windows() {
  co_return co_await call<std::vector<Window>>(Op{Op::Windows{}}, window_list_from_value);
}

std::size_t DesktopClient::unanswered() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->slots.size();
}

void DesktopClient::end_worker() {
  std::lock_guard lock(process_mutex_);
  process_.reset();  // the worker's output ends, which releases the waiting requests
}

ql_core::Result<std::filesystem::path> current_program() {
  auto path = ql_core::own_program_path();
  if (!path) return ql_core::failf("the path of this program: {}", path.error().message());
  return path;
}

asio::awaitable<ql_core::Result<std::shared_ptr<DesktopClient>>> start_local_desktop(ClientOptions options) {
  auto program = current_program();
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto client = co_await DesktopClient::start(*program, false, options);
  if (!client) co_return ql_core::fail(client.error().display());
  co_return std::move(*client);
}

}  // namespace ql_desktop
