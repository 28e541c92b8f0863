#pragma once
// The agent's end of one desktop worker: it owns the worker's three standard streams, numbers
// requests, matches each answer line to its request by id and turns every failure into one
// error type. Any number of tasks may send requests through one client at once.
//
// Three tasks run beside a client: the writer (requests to the worker's input, one whole line
// at a time), the answer reader (the worker's output) and the standard-error reader (its log
// lines, logged under `desktop_worker`). They hold shares of the parts they use, never the
// client, so dropping the last holder of the client ends the worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_core/json_reader.h"
#include "ql_core/process.h"
#include "ql_core/sync.h"
#include "ql_desktop/protocol.h"
#include "ql_desktop/records.h"

namespace ql_desktop {

// What a client operation failed with: the worker's own failure answer, or a transport
// failure (no usable answer could be had).
struct DesktopError {
  std::variant<Failure, std::string> value;

  static DesktopError failed(Failure f) { return {std::move(f)}; }
  static DesktopError worker(std::string text) { return {std::move(text)}; }
  bool is_worker() const { return std::holds_alternative<std::string>(value); }
  // The worker's failure; null for a transport failure.
  const Failure* failure() const { return std::get_if<Failure>(&value); }
  // The transport text ("the worker has stopped"); empty for a worker's failure.
  std::string worker_text() const;
  // The worker's message alone, or "desktop worker: {}" with the transport text.
  std::string display() const;
  bool operator==(const DesktopError&) const = default;
};

template <class T>
using DesktopResult = std::expected<T, DesktopError>;

// The transport texts.
inline constexpr const char* kWorkerStopped = "the worker has stopped";
inline constexpr const char* kWorkerSilent = "the worker did not answer";
// The protocol this agent speaks.
inline constexpr std::uint32_t kProtocol = 1;
// The line a worker writes on standard error when the user stops sharing from its tray.
inline constexpr std::string_view kStopSharingLine = "quenlore-agent: stop sharing this desktop";

// Holds the worker process; its one duty is to end the worker, without waiting, when dropped.
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
};

// A worker that is a child process of the agent: killed (its whole group, so the apps it
// started go with it) when dropped, and reaped off the caller's thread.
std::unique_ptr<WorkerProcess> hold_child(ql_core::ChildProcess child);

struct ClientOptions {
  // How long the worker has to answer hello.
  std::chrono::steady_clock::duration hello_timeout = std::chrono::seconds(20);
};

class DesktopClient {
 public:
  // Starts `program desktop-worker [--paired]` as a child with piped streams and the agent's
  // environment minus its secrets, and greets it. Its standard-error reader watches for the
  // stop-sharing line.
  static boost::asio::awaitable<DesktopResult<std::shared_ptr<DesktopClient>>> start(
      std::filesystem::path program, bool paired, ClientOptions options = {});

  // Builds a client around a worker started elsewhere: its input and output (and its
  // standard error when valid, whose lines are only logged) and the holder of its process.
  // Greets it within the hello limit; a worker that fails the greeting is ended.
  static boost::asio::awaitable<DesktopResult<std::shared_ptr<DesktopClient>>> connect(
      ql_core::UniqueFd input, ql_core::UniqueFd output, ql_core::UniqueFd error,
      std::unique_ptr<WorkerProcess> process, ClientOptions options = {});

  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;
  // Closes the worker's input, then ends the worker.
  ~DesktopClient();

  // One request; the answer's `ok` value (null when it has none). No time limit of its own: a
  // caller that stops waiting leaves its entry until the answer comes or the worker ends.
  boost::asio::awaitable<DesktopResult<nlohmann::json>> request(Op op);

  // One request whose value must read as a record; else "unexpected answer: {}".
  template <class T>
  boost::asio::awaitable<DesktopResult<T>> call(Op op,
                                                std::function<ql_core::Result<T>(ql_core::json_reader::Value)> read) {
    auto value = co_await request(std::move(op));
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto record = read(*value);
    if (!record) co_return std::unexpected(DesktopError::worker("unexpected answer: " + record.error().message()));
    co_return std::move(*record);
  }

  boost::asio::awaitable<DesktopResult<Hello>> hello();
  boost::asio::awaitable<DesktopResult<std::vector<Window>>> windows();

  // The worker's greeting, as it answered while the client was built.
  const Hello& worker_hello() const { return hello_; }
  // False for good once the worker's output or the writer has ended.
  bool is_alive() const { return alive_->load(); }
  // True for good once a worker this client started asked to stop sharing the desktop.
  bool stop_requested() const { return stop_sharing_->load(); }
  // Requests whose answer has not come yet, including those their callers stopped waiting
  // for: a worker that still owes one may act on it later.
  std::size_t unanswered() const;
  // Ends the worker now, without waiting for it, whoever else holds the client: every
  // waiting request then ends with "the worker has stopped", and later ones fail at once.
  void end_worker();

  struct Pending;  // the waiting requests, shared with the answer reader

 private:
  DesktopClient() = default;

  ql_core::AsyncQueue<Request>::Sender requests_;  // the only sending end
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<std::atomic<bool>> stop_sharing_;
  Hello hello_;
  std::mutex process_mutex_;  // end_worker may be called by several holders
  std::unique_ptr<WorkerProcess> process_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The worker of this very program, started as a child in this session (not paired). The
// error's text is the client error's display text.
boost::asio::awaitable<ql_core::Result<std::shared_ptr<DesktopClient>>> start_local_desktop(
    ClientOptions options = {});

// The path of the running program.
ql_core::Result<std::filesystem::path> current_program();

}  // namespace ql_desktop
