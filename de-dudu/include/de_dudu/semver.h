#pragma once
// Semantic versions (SemVer 2.0.0) and version requirements.
//
// A requirement is one or more comparators separated by ",", each an optional operator
// ("=", ">", ">=", "<", "<=", "~", "^"; none means "^") and a version that may be partial
// ("1", "1.2", "1.2.3", with a pre-release only when all three numbers are given) or have "*",
// "x" or "X" in place of its trailing numbers ("1.*", "1.2.x", "*"). White space around
// operators and versions is allowed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/error.h"

namespace de_dudu {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  bool operator==(const Version&) const = default;
};

enum class VersionOp : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
  VersionOp op = VersionOp::Caret;
  std::optional<std::uint64_t> major;  // absent: "*"
  std::optional<std::uint64_t> minor;  // absent: "1" or "1.*"
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
  bool operator==(const Comparator&) const = default;
};

struct VersionReq {
  std::vector<Comparator> comparators;
  bool operator==(const VersionReq&) const = default;
};

// A full version "major.minor.patch[-pre][+build]"; the error describes the fault.
ql_core::Result<Version> parse_version(std::string_view text);
ql_core::Result<VersionReq> parse_version_req(std::string_view text);

}  // namespace de_dudu
