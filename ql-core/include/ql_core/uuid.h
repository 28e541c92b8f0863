#pragma once
// Random (version 4) identifiers.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "ql_core/error.h"

namespace ql_core {

// A fresh random identifier, hyphenated lower case ("3f2b...-....-4...-[89ab]...-...").
std::string new_uuid_v4();

// True for the hyphenated 8-4-4-4-12 hex form (either case, any version).
bool is_uuid(std::string_view text);

// A UUID as its 16 bytes.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // The hyphenated lower-case form (36 characters).
  std::string text() const;
  auto operator<=>(const Uuid&) const = default;
};

// Reads a UUID written in one of four forms, hex digits in either case: 32 digits; the
// hyphenated 8-4-4-4-12 form; that form between braces; or that form after "urn:uuid:" (the
// prefix in any case). Anything else fails with "UUID parsing failed: {reason}".
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace ql_core
