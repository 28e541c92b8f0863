#pragma once
// The desktop worker's line protocol, both ends: one compact JSON object per line, requests on
// the worker's standard input, answers on its standard output. The agent writes requests and
// reads answers; the worker reads requests and writes answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"
#include "ql_desktop/query.h"

namespace ql_desktop {

// The sixteen operations in their fixed order; the position is the variant index that `op`
// may give instead of the name.
enum class OpKind : std::uint8_t {
  Hello,
  Apps,
  Open,
  Close,
  Find,
  Windows,
  Click,
  ClickAt,
  Drag,
  Fill,
  Clear,
  Press,
  Type,
  Screenshot,
  Snapshot,
  ReadText,
};
inline constexpr std::size_t kOpCount = 16;
// An answer line longer than this is dropped unread by the agent; the worker refuses to make one.
inline constexpr std::size_t kMaxAnswerLine = 64u << 20;
// The error of an answer over that bound, the same at both ends.
std::string answer_too_long_message();

// The operation of a request with its parameters, in their wire field order.
struct Op {
  struct Hello {
    bool operator==(const Hello&) const = default;
  };
  struct Apps {
    bool operator==(const Apps&) const = default;
  };
  struct Open {
    std::string app;
    std::optional<std::string> context;  // on whose behalf, shown in the tray
    bool operator==(const Open&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  struct Find {
    Query query;
    bool operator==(const Find&) const = default;
  };
  struct Windows {
    bool operator==(const Windows&) const = default;
  };
  struct Click {
    std::uint32_t element = 0;
    std::uint32_t count = 0;
    bool operator==(const Click&) const = default;
  };
  // A point relative to the current window of the open application.
  struct ClickAt {
    double x = 0;
    double y = 0;
    std::uint32_t count = 0;
    bool operator==(const ClickAt&) const = default;
  };
  struct Drag {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool operator==(const Drag&) const = default;
  };
  struct Fill {
    std::uint32_t element = 0;
    std::string value;
    bool operator==(const Fill&) const = default;
  };
  struct Clear {
    std::uint32_t element = 0;
    bool operator==(const Clear&) const = default;
  };
  struct Press {
    std::string key;
    bool operator==(const Press&) const = default;
  };
  struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
  };
  // Absent quality: a PNG picture.
  struct Screenshot {
    std::optional<std::uint8_t> jpeg_quality;
    bool operator==(const Screenshot&) const = default;
  };
  struct Snapshot {
    bool operator==(const Snapshot&) const = default;
  };
  // Absent element: the current window.
  struct ReadText {
    std::optional<std::uint32_t> element;
    bool operator==(const ReadText&) const = default;
  };

  // Alternatives in OpKind order.
  std::variant<Hello, Apps, Open, Close, Find, Windows, Click, ClickAt, Drag, Fill, Clear, Press, Type, Screenshot,
               Snapshot, ReadText>
      value;

  OpKind kind() const { return static_cast<OpKind>(value.index()); }
  bool operator==(const Op&) const = default;
};

struct Request {
  std::uint64_t id = 0;
  Op op;
  bool operator==(const Request&) const = default;
};

enum class FailureKind : std::uint8_t {
  Fail,   // "fail": carried out, and a check of the journey did not hold
  Error,  // "error": could not be carried out
};

struct Failure {
  FailureKind kind = FailureKind::Error;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// An answer. The worker sets exactly one of `ok` and `err`; a success without a value of its
// own holds a null `ok`. Read back, a null `ok` is absent.
struct Response {
  std::uint64_t id = 0;  // 0 answers a line that did not read as a request
  std::optional<nlohmann::json> ok;
  std::optional<Failure> err;
  bool operator==(const Response&) const = default;
};

// "hello", "apps", ..., "read_text".
std::string_view op_name(OpKind kind);
// The operation a name gives, exactly and with case; an unknown name is the unknown-variant
// error naming the sixteen known ones.
ql_core::Result<OpKind> op_from_name(std::string_view name);

// "fail" or "error".
std::string_view failure_kind_name(FailureKind kind);

// One request line without its line end: `id`, `op`, then the parameters in field order.
// Cannot fail; a coordinate that is not finite is written null.
std::string serialize_request(const Request& request);
// One answer line without its line end: `id`, `ok` when present, `err` when present.
std::string serialize_response(const Response& response);

// The worker's reader of one request line (without its line end): members in any order,
// unknown ones skipped, every value strictly of its type; `op` a name or a variant index.
// Errors end " at line 1 column {}"; what is wrong with the members as a whole (a missing
// field, the operation, its parameters) is placed at the closing brace.
ql_core::Result<Request> parse_worker_request(std::string_view line);
// The agent's reader of one answer line: the object form only; a null `ok` or `err` is
// absent; a repeated key inside `ok` keeps its last value.
ql_core::Result<Response> deserialize_response(std::string_view line);

}  // namespace ql_desktop
