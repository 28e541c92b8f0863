/*
 * Splits dotted key paths into segments, joins segments back into text, and checks that an
 * instance key has a shape its agent kind accepts. split_key_path and key_path_text are a pair:
 * whatever non-empty path the second writes, the first reads back unchanged. check_instance_key
 * stands apart from them, cutting its key at each dot and giving quotes no meaning. The functions
 * share no state, and bad input comes back as an error value.
 */
#include "de_dudu/file.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace de_dudu {
namespace {

// An empty segment is not plain, so key_path_text writes it as a pair of quotes, the one form in
// which split_key_path accepts it.
bool is_plain_segment(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// One or more of a-z, 0-9, "_" and whatever `more` allows.
bool is_part(std::string_view s, std::string_view more = {}) {
  // all_of is true for an empty range, so without the first test a key such as "inputs." would
  // pass with an empty part.
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || more.find(c) != std::string_view::npos;
  });
}

// The spans point at static arrays and so stay valid after the return. An empty span means that no
// instance key is accepted for the kind.
std::span<const std::string_view> sections(ql_core::AgentKind kind) {
  static constexpr std::array<std::string_view, 6> kTelegraf = {"inputs",     "outputs",      "processors",
                                                                "aggregators", "secretstores", "settings"};
  static constexpr std::array<std::string_view, 2> kElastic = {"inputs", "settings"};
  static constexpr std::array<std::string_view, 5> kVector = {"sources", "transforms", "sinks", "enrichment_tables",
                                                              "settings"};
  static constexpr std::array<std::string_view, 3> kLogstash = {"input", "filter", "output"};
  switch (kind) {
    case ql_core::AgentKind::Telegraf: return kTelegraf;
    case ql_core::AgentKind::ElasticAgent: return kElastic;
    case ql_core::AgentKind::QuenloreAgent: return {};
    case ql_core::AgentKind::Vector: return kVector;
    case ql_core::AgentKind::Logstash: return kLogstash;
  }
  return {};
}

}  // namespace

// Each pass of the loop starts at the first character of a segment: a."b.c".d gives a, then b.c,
// then d. A quoted segment may be empty, a bare one may not.
ql_core::Result<KeyPath> split_key_path(std::string_view text) {
  KeyPath out;
  std::size_t pos = 0;
  for (;;) {
    std::string segment;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= text.size()) return ql_core::fail("unterminated quote in " + ql_core::quoted(text));
        const char c = text[pos++];
        if (c == '"') break;
        if (c == '\\') {
          if (pos >= text.size()) return ql_core::fail("dangling escape");
          // The character after a backslash is taken literally, so \n gives the letter n and not a
          // line feed.
          segment += text[pos++];
          continue;
        }
        segment += c;
      }
      if (pos < text.size() && text[pos] != '.') {
        // Moves `end` past the whole character, so that the message does not cut a multi-byte one
        // in half.
        std::size_t end = pos;
        (void)ql_core::decode_utf8(text, end);
        return ql_core::fail(fmt::format("unexpected '{}' after quoted segment in {}", text.substr(pos, end - pos),
                                         ql_core::quoted(text)));
      }
    } else {
      // A quote counts only at the start of a segment; in a"b it is an ordinary character of a
      // bare segment.
      const std::size_t dot = text.find('.', pos);
      segment.assign(text.substr(pos, dot == std::string_view::npos ? text.npos : dot - pos));
      if (segment.empty()) return ql_core::fail("empty segment in " + ql_core::quoted(text));
      pos = dot == std::string_view::npos ? text.size() : dot;
    }
    out.push_back(std::move(segment));
    if (pos >= text.size()) return out;
    ++pos;  // the dot
    if (pos >= text.size()) return ql_core::fail("empty segment in " + ql_core::quoted(text));
  }
}

std::string key_path_text(const KeyPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    if (is_plain_segment(path[i])) {
      out += path[i];
      continue;
    }
    // Only what splitting reads back: a backslash keeps the next character as it is, so the
    // message form's \t or \u{...} would come back as other text.
    out += '"';
    for (char c : path[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

ql_core::Status check_instance_key(ql_core::AgentKind kind, std::string_view key) {
  std::vector<std::string_view> parts;
  // Pushes at least one part, even for an empty key, so parts[0] can be read below.
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const auto allowed = sections(kind);
  const std::string q = ql_core::quoted(key);
  if (std::find(allowed.begin(), allowed.end(), parts[0]) == allowed.end())
    return ql_core::fail(fmt::format("instance key {}: section must be one of {}", q, fmt::join(allowed, ", ")));
  if (parts[0] == "settings") {
    const std::string_view head = kind == ql_core::AgentKind::Vector ? "global" : "agent";
    // The size test comes first because parts[1] and begin() + 2 need two parts. With Vector,
    // settings.global and settings.global.x pass, while settings.agent does not.
    const bool ok = parts.size() >= 2 && parts[1] == head &&
                    std::all_of(parts.begin() + 2, parts.end(), [](std::string_view p) { return is_part(p); });
    if (!ok) return ql_core::fail(fmt::format("instance key {}: settings keys are settings.{}[.<part>]", q, head));
    return {};
  }
  if (kind == ql_core::AgentKind::ElasticAgent) {
    if (parts.size() != 2 || !is_part(parts[1], "-"))
      return ql_core::fail(fmt::format("instance key {}: elastic-agent inputs are inputs.<id>", q));
    return {};
  }
  // A dash is allowed only in the third part: inputs.cpu.my-host passes, inputs.my-cpu does not.
  const bool ok = (parts.size() == 2 || parts.size() == 3) && is_part(parts[1]) && (parts.size() == 2 || is_part(parts[2], "-"));
  if (!ok) return ql_core::fail(fmt::format("instance key {} must be <section>.<plugin>[.<name>]", q));
  return {};
}

}  // namespace de_dudu
