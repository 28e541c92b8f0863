/*
 * Adapts a shared desktop client to the DesktopOps interface. A request is assembled as a protocol
 * line, parsed with the protocol's own reader, and only the parsed operation goes to the client.
 * Errors from either step come back as an OpError.
 */
#include "ql_journey/desktop/worker.h"

#include "ql_desktop/protocol.h"

namespace ql_journey {

using nlohmann::json;

// A structured failure keeps its message as it is and its kind: Fail stays a fail, any other kind
// becomes an error. Without one, the worker's text is reported as an error behind "desktop: ".
OpError with_desktop_context(const ql_desktop::DesktopError& error) {
  if (const auto* failure = error.failure())
    return failure->kind == ql_desktop::FailureKind::Fail ? OpError::fail(failure->message)
                                                          : OpError::error(failure->message);
  return OpError::error("desktop: " + error.worker_text());
}

namespace {

class WorkerDesktop final : public DesktopOps {
 public:
  explicit WorkerDesktop(std::shared_ptr<ql_desktop::DesktopClient> client) : client_(std::move(client)) {}

  asio::awaitable<OpResult<json>> request(std::string op, json fields) override {
    // The fields are checked as the worker would read them, so a malformed request fails
    // here and never reaches the worker.
    json line = json::object();
    // A placeholder: only the parsed operation is passed on, not this id.
    line["id"] = 0;
    line["op"] = std::move(op);
    // Anything but an object, such as null, adds no fields.
    if (fields.is_object())
      for (auto& [key, value] : fields.items()) line[key] = std::move(value);
    auto request = ql_desktop::parse_worker_request(line.dump());
    if (!request) co_return op_error("desktop: " + request.error().message());
    auto answer = co_await client_->request(std::move(request->op));
    if (!answer) co_return std::unexpected(with_desktop_context(answer.error()));
    co_return std::move(*answer);
  }

  bool is_alive() const override { return client_->is_alive(); }

 private:
  std::shared_ptr<ql_desktop::DesktopClient> client_;
};

}  // namespace

std::shared_ptr<DesktopOps> worker_desktop(std::shared_ptr<ql_desktop::DesktopClient> client) {
  return std::make_shared<WorkerDesktop>(std::move(client));
}

}  // namespace ql_journey
