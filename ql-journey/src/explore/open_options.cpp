/*
 * Reads a request body into OpenOptions through a table of optional fields, whose callbacks write
 * straight into the result. Unknown keys are skipped. The host list is checked last, once the
 * whole record has been read, and an error at any step is returned in place of partly filled
 * options.
 */
#include "ql_journey/explore/open_options.h"

#include <fmt/format.h>

#include "de_dudu/check.h"
#include "de_dudu/objects.h"

namespace ql_journey {

namespace jr = ql_core::json_reader;
using jr::Value;

namespace {

// A text of at most `longest` bytes; `key` names it in the refusal of a longer one.
ql_core::Result<std::string> read_bounded(Value v, std::string_view key, std::size_t longest) {
  // Checked before the text is copied out. The limit counts bytes, so "é" in UTF-8 takes two. A
  // value that is not a string is left to read_string.
  if (v.is_string() && v.string_size() > longest)
    return std::unexpected(
        v.error(jr::invalid_length(v.string_size(), fmt::format("{} of at most {} bytes", key, longest))));
  return jr::read_string(v);
}

}  // namespace

ql_core::Result<OpenOptions> open_options_from_value(Value body) {
  OpenOptions out;
  // Moves a good result into its field or passes the error on, leaving the field at its default.
  auto store = [](auto& field, auto result) -> ql_core::Status {
    if (!result) return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
  };
  const jr::Field fields[] = {
      {"start_url", false, [&](Value v) { return store(out.start_url, read_bounded(v, "start_url", kMaxStartUrl)); }},
      {"app", false,
       [&](Value v) -> ql_core::Status {
         // An explicit null means the same as a missing key: the app stays unset.
         if (v.is_null()) return {};
         return store(out.app, read_bounded(v, "app", kMaxAppName));
       }},
      {"allow_hosts", false, [&](Value v) { return store(out.allow_hosts, jr::read_string_list(v)); }},
      {"viewport", false,
       [&](Value v) -> ql_core::Status {
         if (v.is_null()) return {};
         auto size = de_dudu::read_served_viewport(v);
         if (!size) return std::unexpected(std::move(size.error()));
         out.viewport = Viewport{size->width, size->height};
         return {};
       }},
      {"screenshot", false, [&](Value v) { return store(out.screenshot, jr::read_bool(v)); }},
  };
  if (auto ok = jr::read_record(body, "OpenOptions", fields, jr::UnknownKeys::Skip); !ok)
    return std::unexpected(std::move(ok.error()));
  // The guard would drop the port and allow the host on every port.
  if (auto problem = de_dudu::allow_hosts_problem("allow_hosts", out.allow_hosts)) return ql_core::fail(*problem);
  return out;
}

}  // namespace ql_journey
