/*
 * Turns the path and text of one spec file into either a checked object with its canonical text or
 * a list of diagnostics. check_spec_file works in stages, path, syntax, schema and then rules;
 * each of the first three stops with a single diagnostic, while the rule stage gathers what it
 * finds. validate_object applies the rules shared by all kinds, then dispatches on the spec
 * variant to the rules of that kind, which append to the same list. The name, slug and label
 * predicates here also serve the rule functions of the other kinds.
 */
#include "de_dudu/check.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "de_dudu/canonical.h"
#include "de_dudu/parse.h"
#include "de_dudu/template.h"
#include "check_internal.h"
#include "objects_internal.h"
#include "record.h"
#include "ql_core/duration.h"
#include "ql_core/text.h"
#include "text_util.h"

namespace de_dudu {

Diagnostic new_diagnostic(std::string code, std::string message) {
  return Diagnostic{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

Diagnostic file_diagnostic(std::string code, std::string message, std::string file) {
  return Diagnostic{std::move(code), std::move(message), std::move(file), std::nullopt, std::nullopt};
}

Diagnostic with_file(Diagnostic d, std::string file) {
  d.file = std::move(file);
  return d;
}

Diagnostic with_key_path(Diagnostic d, std::string key_path) {
  d.key_path = std::move(key_path);
  return d;
}

// Leaves out the code and the file, so a caller that wants them has to print them itself. Message
// and key path may quote text from the spec, hence the escaping of both.
std::string render_diagnostic_line(const Diagnostic& d) {
  std::string out;
  if (d.line) out += fmt::format("line {}: ", *d.line);
  out += detail::escape_controls(d.message);
  if (d.key_path) {
    out += " (";
    out += detail::escape_controls(*d.key_path);
    out += ')';
  }
  return out;
}

namespace {

// Whether an allow-list entry carries a port ("a.test:8080", "[::1]:80", "a.test:").
bool names_a_port(std::string_view entry) {
  // Trailing dots go first, so "a.test:8080." is still recognised as carrying a port.
  std::string_view s = ql_core::trim_white_space(entry);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // Inside brackets colons belong to the address, so only one directly after "]" counts:
  // "[::1]:80" has a port, "[::1]" ends at the bracket and has none.
  if (s.starts_with('[')) {
    auto close = s.find(']');
    return close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':';
  }
  // Two or more colons without brackets read as a bare IPv6 address such as "::1", not as a host
  // and port. With exactly one colon the rest must be digits; all_of holds on an empty range,
  // which is why "a.test:" counts and "a.test:http" does not.
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(colon) + 1, s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> allow_host_entry_problem(std::string_view key, std::string_view entry) {
  if (!names_a_port(entry)) return std::nullopt;
  return std::string(key) + " entry " + ql_core::quoted(entry) +
         " has a port: an entry is a host or \"*.\" and a domain, and allows every port";
}

// Stops at the first bad entry; journey_rules calls the single-entry function instead, to report
// each of them.
std::optional<std::string> allow_hosts_problem(std::string_view key, const std::vector<std::string>& entries) {
  for (const auto& entry : entries)
    if (auto problem = allow_host_entry_problem(key, entry)) return problem;
  return std::nullopt;
}

namespace {

// Indexed by the numeric value of SpecKind, so the order must follow the enum. A kind left without
// an entry would get an empty prefix, and since every path starts with that, its directory check
// would pass unnoticed.
constexpr std::array<std::string_view, ql_core::spec_kind_count> kDirectories = {
    "layers/",           "routes/",   "secrets/",    "journeys/",  "policies/rollout/",
    "policies/approval/", "settings/", "placements/", "templates/", "targets/",
};

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_secret_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The checks are independent and add to one list, so a journey with a bad interval and a bad URL
// gets both findings. Within one duration the branches exclude each other, giving at most one
// finding for it.
void journey_rules(detail::Findings& f, const Journey& j) {
  // A zero interval or time-out reads as a duration, but a run could never finish in it.
  const auto is_zero = [](const ql_core::Duration& d) { return d.secs == 0 && d.nanos == 0; };
  auto interval = ql_core::parse_duration(j.interval);
  if (!interval)
    f.add("spec.invalid_duration", "invalid duration " + ql_core::quoted(j.interval), "spec.interval");
  else if (is_zero(*interval))
    f.add("journey.interval", "interval must be greater than 0", "spec.interval");
  auto timeout = ql_core::parse_duration(j.timeout);
  if (!timeout)
    f.add("spec.invalid_duration", "invalid duration " + ql_core::quoted(j.timeout), "spec.timeout");
  else if (timeout->secs > 60)
    f.add("journey.timeout", "timeout is at most 60s", "spec.timeout");
  else if (is_zero(*timeout))
    f.add("journey.timeout", "timeout must be greater than 0", "spec.timeout");
  // The size is in bytes: 262144 is 256 * 1024, and a script of exactly that size passes.
  if (j.script.size() > 262144) f.add("journey.script_size", "script is larger than 256 KiB", "spec.script");

  // Equal flags mean both are set or neither is. Past this test exactly one is set, which the last
  // branch relies on when it dereferences browser without asking.
  if (j.browser.has_value() == j.desktop.has_value()) {
    f.add("journey.target", "a journey has either browser or desktop", "spec");
  } else if (j.desktop) {
    if (ql_core::trim_white_space(j.desktop->app).empty())
      f.add("journey.app", "desktop.app names the app to start", "spec.desktop.app");
  } else {
    const std::string& url = j.browser->start_url;
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      f.add("journey.start_url", "startUrl must be an http(s) URL", "spec.browser.startUrl");
    for (const auto& entry : j.browser->allow_hosts)
      if (auto problem = allow_host_entry_problem("allowHosts", entry))
        f.add("journey.allow_hosts", std::move(*problem), "spec.browser.allowHosts");
  }

  // The key and the Secret it refers to are judged separately, so one entry can yield two findings
  // under the same key path.
  for (const auto& [name, ref] : j.secrets) {
    if (!is_secret_name(name))
      f.add("journey.secret_name", "secret name " + ql_core::quoted(name) + " must match [A-Za-z0-9_]+",
          "spec.secrets." + name);
    if (!is_secret_name(ref.secret_ref))
      f.add("journey.secret_name", "secretRef " + ql_core::quoted(ref.secret_ref) + " is not a Secret name",
          "spec.secrets." + name);
  }
}

}  // namespace

// at() throws on a value outside the table instead of reading past it.
std::string_view kind_directory(SpecKind kind) { return kDirectories.at(static_cast<std::size_t>(kind)); }

// Secrets have their own alphabet, with upper case and underscores but no dots or dashes. For the
// other kinds "web-1.prod" passes, while "-web" and "Web" fail.
bool check_name(SpecKind kind, std::string_view name) {
  if (kind == SpecKind::Secret) return is_secret_name(name);
  if (name.empty() || name.size() > 253) return false;
  if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_alnum(c) || c == '-' || c == '.'; });
}

bool is_team_slug(std::string_view text) {
  if (text.empty() || text.size() > 63 || !is_lower_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// The limit counts decoded characters, not bytes, so 256 two-byte letters (512 bytes) still pass.
// An empty value is valid.
bool check_label_value(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = detail::decode_utf8(text, pos);
    if (c == detail::kInvalid || detail::is_control(c)) return false;
    if (++count > 256) return false;
  }
  return true;
}

// Five bytes is the length of ".toml" itself; that bare name passes the length and suffix tests
// and is refused by the leading-dot rule below.
bool is_valid_spec_path(std::string_view path) {
  if (path.size() < 5 || path.size() > 1024) return false;
  if (!path.ends_with(".toml")) return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty segment comes from "a//b" or a trailing slash. The leading-dot rule excludes hidden
    // names and also "." and "..", so a path cannot climb out of its directory.
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t c = detail::decode_utf8(path, pos);
    // A path that is not UTF-8 cannot name a file of a spec repository.
    if (c == detail::kInvalid || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\\') return false;
  }
  return true;
}

// An empty result means the object passed. Findings come back in the order of the checks;
// check_spec_file does the sorting.
std::vector<Diagnostic> validate_object(std::string_view path, const SpecObject& object) {
  std::vector<Diagnostic> out;
  const std::string file(path);
  const Metadata& m = object.metadata;
  const std::string_view kind_text = ql_core::spec_kind_text(object.kind);

  if (!check_name(object.kind, m.name))
    out.push_back(with_key_path(
        file_diagnostic("spec.invalid_name", fmt::format("invalid {} name {}", kind_text, ql_core::quoted(m.name)), file),
        "metadata.name"));
  if (!is_team_slug(m.owner))
    out.push_back(with_key_path(
        file_diagnostic("spec.invalid_owner", "owner " + ql_core::quoted(m.owner) + " is not a team slug", file),
        "metadata.owner"));
  const std::string_view dir = kind_directory(object.kind);
  if (!path.starts_with(dir))
    out.push_back(file_diagnostic("spec.wrong_directory", fmt::format("a {} must live under {}", kind_text, dir), file));
  // A label whose key and value are both bad gets one finding, which names the key.
  for (const auto& [key, value] : m.labels) {
    if (!ql_core::check_label_key(key) || !check_label_value(value))
      out.push_back(with_key_path(file_diagnostic("spec.invalid_label", "invalid label " + ql_core::quoted(key), file),
                                  "metadata.labels"));
  }

  // Holds a reference to out, so rules that add through findings and those that take out directly
  // fill the same list.
  detail::Findings findings{path, out};
  // The generic lambda accepts whatever the others do not, so a new spec type without a lambda of
  // its own compiles and goes unchecked.
  std::visit(detail::Overloaded{
                 [&](const LayerSpec& l) { detail::layer_rules(findings, l); },
                 [&](const RouteSpec& r) { detail::route_rules(findings, r); },
                 [&](const TemplateSpec& t) { check_template(path, t, out); },
                 [&](const Journey& j) { journey_rules(findings, j); },
                 [&](const RolloutPolicy& r) { detail::rollout_rules(findings, r); },
                 [&](const SettingsSpec& s) { detail::settings_rules(findings, s); },
                 [&](const Placement& p) { detail::placement_rules(findings, p); },
                 [&](const Targets& t) { check_targets_source(path, t, out); },
                 [](const auto&) {},  // Secret and ApprovalPolicy have no rules of their own
             },
             object.spec);
  return out;
}

CheckResult check_spec_file(std::string_view path, std::string_view text) {
  const std::string file(path);
  auto one = [&](Diagnostic d) { return CheckResult(std::vector<Diagnostic>{std::move(d)}); };

  if (!is_valid_spec_path(path))
    return one(file_diagnostic("spec.invalid_path", "invalid spec path " + ql_core::quoted(path), file));

  auto value = parse_spec_text(text);
  if (!value) {
    // Only the message is moved out of the error, so its line can still be read on the next
    // statement.
    Diagnostic d = file_diagnostic("spec.syntax", std::move(value.error().message), file);
    d.line = value.error().line;
    return one(std::move(d));
  }

  auto object = detail::read_object(*value);
  if (!object) return one(file_diagnostic("spec.schema", std::move(object.error().message), file));

  std::vector<Diagnostic> found = validate_object(path, *object);
  // Sorted by message, not by check order; the stable sort keeps findings with equal messages in
  // the order they were found.
  if (!found.empty()) {
    std::stable_sort(found.begin(), found.end(),
                     [](const Diagnostic& a, const Diagnostic& b) { return a.message < b.message; });
    return found;
  }

  // The canonical text is written from the object, not copied from the input, so the comments have
  // to be collected from the text in a second pass.
  SpecValue as_value = object_to_value(*object);
  DocumentComments comments = parse_toml_document(text);
  std::string canonical = write_canonical(as_value, object->kind, comments);
  // The object is moved last because the writer above still needs its kind.
  return CheckedSpec{file, std::move(*object), std::move(canonical)};
}

}  // namespace de_dudu
