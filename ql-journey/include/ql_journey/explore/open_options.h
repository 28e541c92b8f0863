#pragma once
// What an exploration `open` request asks for: a page or a desktop application, and how.
#include <optional>
#include <string>
#include <vector>

#include "ql_core/error.h"
#include "ql_core/json_reader.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

struct OpenOptions {
  std::string start_url;                 // the page a browser session opens
  std::optional<std::string> app;        // set: a desktop session on this application
  std::vector<std::string> allow_hosts;  // further hosts, as given (repeats kept)
  std::optional<Viewport> viewport;      // none: the session's default size
  bool screenshot = false;               // the answer carries a picture of what was opened
  bool operator==(const OpenOptions&) const = default;
};

// The longest start URL (the browser refuses a longer URL itself) and application name; a
// longer one is refused before it is copied, logged or answered back.
inline constexpr std::size_t kMaxStartUrl = 2u * 1024 * 1024;
inline constexpr std::size_t kMaxAppName = 1024;

// Reads the body of an `open` request: an object by key (unknown keys skipped, every key
// optional) or an array by position. Errors name the value found, without a position. An
// `allow_hosts` entry with a port is refused, as the spec check refuses one in a journey; a
// start URL or app past its bound is "invalid length {n}, expected {key} of at most {} bytes".
ql_core::Result<OpenOptions> open_options_from_value(ql_core::json_reader::Value body);

}  // namespace ql_journey
