#pragma once
// The program's error value: a message and the chain of causes beneath it.
// Nothing is thrown across module boundaries; fallible functions return Result<T>.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ql_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The error's own message (the short form).
  const std::string& message() const { return message_; }
  // Underlying causes, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Puts a layer in front: `message` becomes the error's own message and the old
  // message becomes its first cause.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // "message: cause: cause ..." (the chained form).
  std::string chained() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Adds a context layer to the error of a failed result; passes a success through.
template <typename T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace ql_core
