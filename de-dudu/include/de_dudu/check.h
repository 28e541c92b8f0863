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

// "layers/", "journeys/", "policies/rollout/", ...
std::string_view kind_directory(SpecKind kind);

}  // namespace de_dudu
