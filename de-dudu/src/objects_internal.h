#pragma once
#include <expected>
#include <string>

#include "de_dudu/objects.h"

namespace de_dudu::detail {

// A document that could not be read into an object: the "spec.schema" message.
struct BodyError {
  std::string message;
};

std::expected<SpecBody, BodyError> read_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec);
std::expected<SpecObject, BodyError> read_object(const SpecValue& root);

}  // namespace de_dudu::detail
