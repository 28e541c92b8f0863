#pragma once
// The spec file check: one spec path and its text in, the checked object with its canonical
// text out, or every finding as keyed diagnostics.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "de_dudu/objects.h"
#include "ql_core/duration.h"

namespace de_dudu {

struct Diagnostic {
  std::string code;     // "spec.invalid_name", "journey.timeout", ...
  std::string message;  // exact text; may hold text taken from the document (quoted)
  std::optional<std::string> file;
  std::optional<std::string> key_path;  // "metadata.name", "spec.secrets.api", ...
  std::optional<std::uint32_t> line;    // "spec.syntax" only
  bool operator==(const Diagnostic&) const = default;
};

Diagnostic new_diagnostic(std::string code, std::string message);
Diagnostic file_diagnostic(std::string code, std::string message, std::string file);
Diagnostic with_file(Diagnostic d, std::string file);
Diagnostic with_key_path(Diagnostic d, std::string key_path);

// One line for a console: "line {}: " when the diagnostic has a line, the message, then " (key
// path)" when it has one; the code is not shown. Control
// characters that document texts may carry are escaped so they never reach a terminal raw.
std::string render_diagnostic_line(const Diagnostic& d);

struct CheckedSpec {
  std::string path;
  SpecObject object;
  std::string canonical;
};

// Either the checked object, or a non-empty list of diagnostics sorted by message.
using CheckResult = std::variant<CheckedSpec, std::vector<Diagnostic>>;

CheckResult check_spec_file(std::string_view path, std::string_view text);

bool is_valid_spec_path(std::string_view path);

// Every rule for a read object; the findings are unsorted.
std::vector<Diagnostic> validate_object(std::string_view path, const SpecObject& object);

bool check_name(SpecKind kind, std::string_view name);
bool is_team_slug(std::string_view text);
bool check_label_value(std::string_view text);

// The tag name rule, which also names alert labels: an ASCII letter or "_" first, then ASCII
// letters, digits and "_", and not beginning with "__" (a lone "_" is a name).
bool is_label_name(std::string_view text);
// 1 to 128 bytes, no control character, none of "=", "~", "," and "&".
bool is_extattr_name(std::string_view text);
// Whole seconds from 15s to 5m; a text that did not parse is not valid.
bool is_valid_telemetry_interval(const ql_core::Result<ql_core::Duration>& interval);

// The rules of a Targets document: the shape of its source, its query, connection name,
// bounds and attributes. Appends one diagnostic per finding.
void check_targets_source(std::string_view path, const Targets& targets, std::vector<Diagnostic>& out);

// The host syntax of an allow-list entry: a host, or "*." and a domain. The host guard allows a
// host on every port, so an entry with a port ("a.test:8080", "[::1]:80", "a.test:") would allow
// more than it says: it is refused, with a message that names the entry under `key` (the list's
// name where it was written: "allowHosts" in a journey, "allow_hosts" in an exploration request).
// Nothing for an entry that passes.
std::optional<std::string> allow_host_entry_problem(std::string_view key, std::string_view entry);
// The refusal of the first such entry of a list, or nothing.
std::optional<std::string> allow_hosts_problem(std::string_view key, const std::vector<std::string>& entries);

// "layers/", "journeys/", "policies/rollout/", ...
std::string_view kind_directory(SpecKind kind);

}  // namespace de_dudu
