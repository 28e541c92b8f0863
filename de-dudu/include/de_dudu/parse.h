#pragma once
// A spec file's text to its document value, under fixed size and shape limits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_core/spec_types.h"

namespace de_dudu {

inline constexpr std::size_t kMaxSpecTextBytes = 1048576;
inline constexpr std::size_t kMaxSpecStringBytes = 262144;
inline constexpr std::size_t kMaxSpecTableEntries = 10000;
inline constexpr std::size_t kMaxSpecDepth = 32;

struct ReadError {
  std::string message;
  std::optional<std::uint32_t> line;  // 1-based; TOML syntax errors only
  bool operator==(const ReadError&) const = default;
};

// The root table of the document, or the first fault: too large, not TOML, too deep, too
// many keys, a string too long, nan/inf, or a date-time.
std::expected<ql_core::SpecValue, ReadError> parse_spec_text(std::string_view text);

}  // namespace de_dudu
