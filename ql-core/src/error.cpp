/*
 * Builds an error's chain of messages, outermost first: context() makes the new message the head
 * and shifts the old one to the front of the causes, which chained() joins.
 */
#include "ql_core/error.h"

namespace ql_core {

Error Error::context(std::string message) const& {
  // Works on a copy because the rvalue overload moves the messages out of its source.
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  Error out(std::move(message));
  out.causes_.reserve(causes_.size() + 1);
  out.causes_.push_back(std::move(message_));
  for (auto& c : causes_) out.causes_.push_back(std::move(c));
  return out;
}

std::string Error::chained() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace ql_core
