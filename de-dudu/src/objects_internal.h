#pragma once
#include <expected>
#include <string>

#include "de_dudu/objects.h"

namespace de_dudu::detail {

// A document that could not be read into an object: the "spec.schema" message, or a kind
// whose body this build does not read.
struct BodyError {
  std::string message;
  bool unsupported = false;
};

std::string unsupported_kind_message(SpecKind kind);
std::expected<SpecBody, BodyError> read_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec);
std::expected<SpecObject, BodyError> read_object(const SpecValue& root);

}  // namespace de_dudu::detail
