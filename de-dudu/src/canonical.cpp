/*
 * Writes a spec object as TOML text in one fixed layout and carries the comments of an existing
 * text over into it. parse_toml_document scans that text without building values and files each
 * comment under the path of the key or table it belongs to, with an index after the name of each
 * array of tables. write_canonical then walks the object through Writer, which builds the same
 * kind of path for each line and header and looks the comments up. The two sides meet only in
 * these paths, so a change in how one builds them loses comments unless the other follows. Key
 * lists and size limits decide the order of keys and whether a table becomes a line or gets a
 * header.
 */
#include "de_dudu/canonical.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "text_util.h"
#include "toml_lex.h"

namespace de_dudu {

using ql_core::SpecKind;
using ql_core::SpecList;
using ql_core::SpecTable;
using ql_core::SpecValue;

// ---------------------------------------------------------------------------------------------
// Comments of the document text.

namespace {

// Reads one key segment (bare, basic or literal) as its text. False when none starts here.
bool read_key_segment(detail::Lexer& lx, std::string& out) {
  // On success the lexer stands just past the segment. On failure it may have moved and the text
  // may be half filled, which is fine as the whole scan is then given up.
  out.clear();
  char c = lx.peek();
  if (detail::Lexer::bare_key_char(c)) {
    std::size_t start = lx.pos;
    while (detail::Lexer::bare_key_char(lx.peek())) ++lx.pos;
    out.assign(lx.s.substr(start, lx.pos - start));
    return true;
  }
  if (c == '\'') {
    // Three quotes open a multi-line string, which TOML does not allow as a key. Two quotes alone
    // pass this test and give an empty key.
    if (lx.starts("'''")) return false;
    std::size_t start = ++lx.pos;
    while (!lx.eof() && lx.s[lx.pos] != '\'' && lx.s[lx.pos] != '\n') ++lx.pos;
    // The loop also stops at a line end or the end of the text, so this catches a key that is not
    // closed on its line.
    if (lx.peek() != '\'') return false;
    out.assign(lx.s.substr(start, lx.pos - start));
    ++lx.pos;
    return true;
  }
  if (c == '"') {
    if (lx.starts("\"\"\"")) return false;
    ++lx.pos;
    while (!lx.eof() && lx.s[lx.pos] != '"' && lx.s[lx.pos] != '\n') {
      char ch = lx.s[lx.pos];
      if (ch != '\\') {
        out += ch;
        ++lx.pos;
        continue;
      }
      char e = lx.peek(1);
      lx.pos += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          std::size_t n = e == 'u' ? 4 : 8;
          // Keeps from_chars inside the text when the escape is cut off at its end.
          if (lx.pos + n > lx.s.size()) return false;
          std::uint32_t cp = 0;
          auto r = std::from_chars(lx.s.data() + lx.pos, lx.s.data() + lx.pos + n, cp, 16);
          if (r.ptr != lx.s.data() + lx.pos + n) return false;
          lx.pos += n;
          ql_core::append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    if (lx.peek() != '"') return false;
    ++lx.pos;
    return true;
  }
  return false;
}

// Splits a dotted key into its segments, allowing white space around the dots: a . "b.c" gives a
// and b.c, because a dot inside quotes does not split. The white space after the key is consumed
// as well.
bool read_key(detail::Lexer& lx, std::vector<std::string>& segments) {
  segments.clear();
  std::string seg;
  for (;;) {
    lx.skip_ws();
    if (!read_key_segment(lx, seg)) return false;
    segments.push_back(seg);
    lx.skip_ws();
    if (lx.peek() != '.') return true;
    ++lx.pos;
  }
}

// Skips one value, containers included (without recursion). False at anything unexpected.
bool skip_value(detail::Lexer& lx) {
  char c = lx.peek();
  if (c == '"' || c == '\'') return lx.skip_string();
  if (c == '[' || c == '{') {
    // Square brackets and braces share one counter, as only the end of the outermost container
    // matters here. The lexer starts on an opening one, so the count is at least 1 before anything
    // is taken off: [{a = 1}] runs 1, 2, 1, 0.
    std::size_t depth = 0;
    while (!lx.eof()) {
      char ch = lx.s[lx.pos];
      // Strings are skipped whole, so a bracket or a "#" inside one is not counted or taken for a
      // comment.
      if (ch == '"' || ch == '\'') {
        if (!lx.skip_string()) return false;
        continue;
      }
      // A comment inside a multi-line container is passed over and not collected; a bracket in it
      // must not change the depth.
      if (ch == '#') {
        lx.skip_to_eol();
        continue;
      }
      if (ch == '[' || ch == '{') ++depth;
      if (ch == ']' || ch == '}') {
        --depth;
        if (depth == 0) {
          ++lx.pos;
          return true;
        }
      }
      ++lx.pos;
    }
    // The text ended with a container still open.
    return false;
  }
  return lx.skip_bare_value();
}

// The comment text from the "#" at the lexer's position to the end of its line.
std::string take_comment(detail::Lexer& lx) {
  // The "#" stays part of the text, so the writer can put the comment back without adding
  // anything.
  std::size_t start = lx.pos;
  lx.skip_to_eol();
  return std::string(ql_core::trim_white_space(lx.s.substr(start, lx.pos - start)));
}

// White space, line ends and comment lines, collecting the comments.
void gather(detail::Lexer& lx, std::vector<std::string>& pending) {
  for (;;) {
    lx.skip_ws();
    char c = lx.peek();
    if (c == '#')
      pending.push_back(take_comment(lx));
    else if (c == '\n' || c == '\r')
      ++lx.pos;
    else
      return;
  }
}

// Comment lines gather in pending until the next header or key takes them, so a comment belongs to
// what follows it. False may leave the output half filled; parse_toml_document then throws it
// away.
bool collect_comments(std::string_view text, DocumentComments& out) {
  detail::Lexer lx{text};
  // The mark would otherwise stand where the first key or header is expected and end the scan.
  lx.skip_byte_order_mark();
  std::vector<std::string> pending;
  CommentPath table;  // the current table's comment path
  // Maps the path of an array of tables to the index of its latest element, which is the one later
  // headers below it refer to.
  std::map<CommentPath, std::size_t> array_index;
  std::vector<std::string> key;

  auto append_before = [&](const CommentPath& path) {
    // Leaves before any lookup, so a path without comments gets no empty entry in the map.
    if (pending.empty()) return;
    auto& lines = out.before[path];
    // Added to what is there, since two places in the text can lead to the same path.
    lines.insert(lines.end(), pending.begin(), pending.end());
    pending.clear();
  };

  for (;;) {
    gather(lx, pending);
    if (lx.eof()) break;
    if (lx.peek() == '[') {
      const bool array = lx.peek(1) == '[';
      lx.pos += array ? 2 : 1;
      if (!read_key(lx, key)) return false;
      lx.skip_ws();
      if (lx.peek() != ']' || (array && lx.peek(1) != ']')) return false;
      lx.pos += array ? 2 : 1;
      CommentPath path;
      // Turns header names into a comment path with indexes. The first [[spec.stages]] gives spec,
      // stages, 0 and the second spec, stages, 1; a following [spec.stages.x] finds the array at
      // its second name and becomes spec, stages, 1, x. An array nested in an element starts again
      // at 0, because the index of its parent is part of its path.
      for (std::size_t i = 0; i < key.size(); ++i) {
        path.push_back(key[i]);
        const bool last = i + 1 == key.size();
        if (last && array) {
          auto [it, fresh] = array_index.try_emplace(path, 0);
          if (!fresh) ++it->second;
          path.push_back(std::to_string(it->second));
        } else if (auto it = array_index.find(path); it != array_index.end()) {
          path.push_back(std::to_string(it->second));
        }
      }
      // Must come before the path is moved into table on the next line.
      append_before(path);
      table = std::move(path);
      // A comment after a header on its line is not kept.
      lx.skip_to_eol();
      continue;
    }
    if (!read_key(lx, key)) return false;
    lx.skip_ws();
    if (lx.peek() != '=') return false;
    ++lx.pos;
    lx.skip_ws();
    // Keys count from the current table, and a dotted key adds one segment for each of its names.
    CommentPath path = table;
    path.insert(path.end(), key.begin(), key.end());
    append_before(path);
    if (!skip_value(lx)) return false;
    lx.skip_ws();
    // The value has been skipped by now, so for a multi-line array this is the comment after its
    // closing bracket.
    if (lx.peek() == '#') {
      std::string comment = take_comment(lx);
      out.after[path] = std::move(comment);
    }
    lx.skip_to_eol();
  }
  // Comments after the last key or header have nothing to follow them and are kept for the end of
  // the document.
  out.end = std::move(pending);
  return true;
}

}  // namespace

// All or nothing: text the scanner cannot follow gives an empty set of comments, not those found
// so far, and the caller is not told of the failure.
DocumentComments parse_toml_document(std::string_view text) {
  DocumentComments out;
  if (!collect_comments(text, out)) return {};
  return out;
}

// ---------------------------------------------------------------------------------------------
// Value texts.

std::string format_float(double x) {
  // Handled apart so that a NaN has one spelling whatever its sign.
  if (std::isnan(x)) return "nan";
  return ql_core::float_text(x);
}

std::string quote_basic(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    // Decoding moves pos past the character, so start and pos bound its bytes for the copy at the
    // end of the loop. Each short escape uses continue to go straight to the next character.
    char32_t c = detail::decode_utf8(s, pos);
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c != detail::kInvalid && detail::is_control(c))
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
    else
      out.append(s.substr(start, pos - start));
  }
  out += '"';
  return out;
}

// An empty key has to be quoted, and so has one with a dot: a.b without quotes would read back as
// two segments.
std::string format_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), detail::Lexer::bare_key_char)) return std::string(key);
  return quote_basic(key);
}

namespace {

// Text on one line is quoted with escapes; text with line ends becomes a ''' literal when it can
// stand there unchanged, and falls back to escapes when it cannot.
std::string format_string(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return quote_basic(s);
  // A literal string has no escapes, so three quotes inside would close it early and a quote at
  // the end would run into the closing ones.
  bool plain = s.find("'''") == std::string_view::npos && !s.ends_with('\'');
  for (std::size_t pos = 0; plain && pos < s.size();) {
    char32_t c = detail::decode_utf8(s, pos);
    if (c == detail::kInvalid || (detail::is_control(c) && c != '\t' && c != '\n')) plain = false;
  }
  if (!plain) return quote_basic(s);
  // TOML drops a line end right after the opening quotes, so this one makes the text start on its
  // own line without becoming part of the value.
  std::string out = "'''\n";
  out += s;
  out += "'''";
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence, so a two-byte character such as é counts
// once. The width limits below use this, not the byte length.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

using KeyList = std::span<const std::string_view>;

// These lists set the order in which known keys are written. A key missing from its list is not
// lost: ordered_keys puts it after the listed ones.
constexpr std::array<std::string_view, 4> kMetadataOrder = {"name", "owner", "description", "labels"};
constexpr std::array<std::string_view, 11> kLayerOrder = {
    "precedence", "agentKind", "agentVersions", "routes", "selector", "tags",
    "tagsFromLabels", "upgradeTo", "useDefaults", "uses", "instances"};
constexpr std::array<std::string_view, 3> kRouteOrder = {"agentKind", "usableBy", "output"};
constexpr std::array<std::string_view, 4> kSecretOrder = {"minAssurance", "grant", "constraints", "source"};
constexpr std::array<std::string_view, 8> kJourneyOrder = {"interval", "timeout",  "selector", "browser",
                                                           "desktop",  "evidence", "secrets",  "script"};
constexpr std::array<std::string_view, 3> kRolloutOrder = {"appliesTo", "stages", "guardrails"};
constexpr std::array<std::string_view, 3> kApprovalOrder = {"anyHost", "requireExternalRef", "externalRefPattern"};
constexpr std::array<std::string_view, 23> kSettingsOrder = {
    "renderLevel",        "projectedLabels",   "watchInterval",   "pollTimeout",     "upgradeSourceUri",
    "heartbeat",          "status",            "metricLabels",    "failedRunsKept",  "passedRunsKept",
    "statusEvents",       "agentLogs",         "secretDeliveries", "artifactsUnreferenced", "silentAgents",
    "diagnostics",        "defaultModel",      "promptAddendum",  "labels",          "requiredTags",
    "requiredAnyTags",    "forbiddenTags",     "forbiddenAlertLabels"};
constexpr std::array<std::string_view, 5> kPlacementOrder = {"among", "count", "spread", "label", "grace"};
constexpr std::array<std::string_view, 6> kTemplateOrder = {"agentKind", "usableBy", "useTag",
                                                            "params",    "instances", "alerts"};
constexpr std::array<std::string_view, 6> kTargetsOrder = {"usableBy", "key", "attrs", "max", "limits", "source"};
constexpr std::array<std::string_view, 3> kStageOrder = {"name", "selector", "bakeTime"};
constexpr std::array<std::string_view, 5> kUseOrder = {"template", "with", "tags", "alertLabels", "notes"};
constexpr std::array<std::string_view, 7> kAlertOrder = {"expr", "absent", "window", "for",
                                                         "summary", "description", "labels"};
constexpr std::array<std::string_view, 6> kParamOrder = {"type", "required", "default", "values", "alert", "description"};
constexpr std::array<std::string_view, 3> kEachOrder = {"param", "each", "format"};
constexpr std::array<std::string_view, 3> kTargetsRefOrder = {"targets", "where", "format"};

// Under these keys a table or a list of tables stays on one line whatever its size.
constexpr std::array<std::string_view, 19> kInlineKeys = {
    "grant",    "among",    "label",     "attrs",     "hosts",       "labels",      "limits",
    "anyHost",  "browser",  "forEach",   "selector",  "usableBy",    "viewport",    "appliesTo",
    "heartbeat", "constraints", "matchLabels", "alertLabels", "networkAttrs"};
// Tables at any depth below these keys may be written inline when they are small. The keys
// themselves gain nothing from it, except "with", which is_line treats as small too.
constexpr std::array<std::string_view, 4> kCompactKeys = {"tags", "with", "output", "options"};

KeyList spec_order(SpecKind kind) {
  switch (kind) {
    case SpecKind::Layer: return kLayerOrder;
    case SpecKind::Route: return kRouteOrder;
    case SpecKind::Secret: return kSecretOrder;
    case SpecKind::Journey: return kJourneyOrder;
    case SpecKind::RolloutPolicy: return kRolloutOrder;
    case SpecKind::ApprovalPolicy: return kApprovalOrder;
    case SpecKind::Settings: return kSettingsOrder;
    case SpecKind::Placement: return kPlacementOrder;
    case SpecKind::Template: return kTemplateOrder;
    case SpecKind::Targets: return kTargetsOrder;
  }
  // Reached by a kind without a case above; the empty list leaves its keys in table order.
  return {};
}

bool contains(KeyList list, std::string_view key) { return std::find(list.begin(), list.end(), key) != list.end(); }
bool is_inline_key(std::string_view k) { return contains(kInlineKeys, k); }
bool is_compact_key(std::string_view k) { return contains(kCompactKeys, k); }

// Listed keys that are present come first, in list order, then the rest in table order: with the
// list type, default, a table of default, type and zeta gives type, default, zeta. The pointers go
// into the table, which must stay unchanged while they are used.
std::vector<const SpecTable::value_type*> ordered_keys(const SpecTable& t, KeyList order) {
  std::vector<const SpecTable::value_type*> out;
  out.reserve(t.size());
  for (auto k : order)
    if (auto it = t.find(std::string(k)); it != t.end()) out.push_back(&*it);
  for (const auto& entry : t)
    if (!contains(order, entry.first)) out.push_back(&entry);
  return out;
}

bool has_text(const SpecTable& t, const char* key) {
  auto it = t.find(key);
  return it != t.end() && it->second.is_string();
}

// Recognises tables that stand for one value, such as a reference, by their keys. Note that "each"
// must hold true, while the other tests look at presence, at being the sole key, or at holding
// text.
bool is_inline_shaped(const SpecTable& t) {
  if (t.contains("secretRef") || t.contains("param")) return true;
  if (auto it = t.find("each"); it != t.end() && it->second == SpecValue(true)) return true;
  if (t.size() == 1 && t.begin()->first == "label") return true;
  return has_text(t, "targets");
}

// A non-empty list whose elements are all tables, none of them inline-shaped.
bool is_table_array(const SpecList& l) {
  // all_of holds for an empty list, which would then be written as an array of tables with no
  // headers at all and vanish from the text.
  if (l.empty()) return false;
  return std::all_of(l.begin(), l.end(), [](const SpecValue& v) {
    const SpecTable* t = v.as_table();
    return t && !is_inline_shaped(*t);
  });
}

// Declared ahead because tables and values format each other in turn.
std::string format_value(const SpecValue& v);

std::string format_inline_ordered(const SpecTable& t, KeyList order) {
  std::string out = "{ ";
  bool first = true;
  for (const auto* entry : ordered_keys(t, order)) {
    if (!first) out += ", ";
    first = false;
    out += format_key(entry->first);
    out += " = ";
    out += format_value(entry->second);
  }
  out += " }";
  return out;
}

std::string format_value(const SpecValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          // TOML has no null, so an empty value is written as an empty string.
          return "\"\"";
        } else if constexpr (std::is_same_v<V, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<V, double>) {
          return format_float(x);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return format_string(x);
        } else if constexpr (std::is_same_v<V, SpecList>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            out += format_value(x[i]);
          }
          out += "]";
          return out;
        } else {
          // Comes first, as the ordered form would put two spaces between the braces.
          if (x.empty()) return "{}";
          if (x.contains("param") || x.contains("each")) return format_inline_ordered(x, kEachOrder);
          if (has_text(x, "targets")) return format_inline_ordered(x, kTargetsRefOrder);
          return format_inline_ordered(x, {});
        }
      },
      v.data);
}

// The tests run from the strongest down: the first four keep a table inline at any size, and the
// size limits count only when small is set.
bool keeps_table_inline(std::string_view k, const SpecTable& v, bool small) {
  if (is_inline_key(k)) return true;
  if (v.contains("secretRef")) return true;
  if (v.empty()) return true;
  if (has_text(v, "targets")) return true;
  if (!small) return false;
  // A nested plain table or array of tables would be hard to read on one line, so it rules the
  // inline form out; nested reference-like tables do not.
  for (const auto& [ek, ev] : v) {
    if (const SpecTable* t = ev.as_table(); t && !is_inline_shaped(*t)) return false;
    if (const SpecList* l = ev.as_list(); l && is_table_array(*l)) return false;
  }
  if (v.size() > 4) return false;
  // Measures the value text without its key. For example, { port = 9100 } has one entry and 15
  // characters, so it stays inline.
  return char_count(format_value(SpecValue(v))) <= 80;
}

// Stricter about nesting than keeps_table_inline, as any table inside rules a parameter out, but
// it allows 120 characters and any number of entries. The order of keys used for measuring differs
// from the one written, which does not change the length.
bool is_simple_param(const SpecTable& v) {
  for (const auto& [k, e] : v) {
    if (e.is_table()) return false;
    if (const SpecList* l = e.as_list(); l && is_table_array(*l)) return false;
  }
  return char_count(format_value(SpecValue(v))) <= 120;
}

// Builds the text for one document and is then used up. Most methods take two paths: h holds the
// names for headers, without indexes, and c the comment path with them. For the second stage h is
// spec, stages and c is spec, stages, 1.
class Writer {
 public:
  explicit Writer(const DocumentComments& comments) : comments_(comments) {}

  std::string write(const SpecValue& object, SpecKind kind) {
    const SpecTable* root = object.as_table();
    if (!root) std::abort();  // object_to_value always gives a table
    for (const char* key : {"apiVersion", "kind"})
      if (auto it = root->find(key); it != root->end()) entry_line(it->first, format_value(it->second), {key});
    if (auto it = root->find("metadata"); it != root->end() && it->second.is_table()) {
      ensure_empty_line();
      before({"metadata"});
      out_ += "[metadata]\n";
      write_table({"metadata"}, {"metadata"}, *it->second.as_table(), kMetadataOrder, false);
    }
    if (auto it = root->find("spec"); it != root->end() && it->second.is_table()) {
      const SpecTable& spec = *it->second.as_table();
      ensure_empty_line();
      // TOML creates a parent table from the headers below it, so [spec] is left out when nothing
      // would stand directly under it. The compact flag here must match the one given to
      // write_table, or a line could be written with no header of its own above it.
      if (all_blocks(spec, {"spec"}, false)) {
        carry({"spec"});
      } else {
        before({"spec"});
        out_ += "[spec]\n";
      }
      write_table({"spec"}, {"spec"}, spec, spec_order(kind), false);
    }
    if (!comments_.end.empty()) {
      ensure_empty_line();
      for (const auto& line : comments_.end) {
        out_ += line;
        out_ += '\n';
      }
    }
    // Moves the text out, so a Writer serves for one call.
    return std::move(out_);
  }

 private:
  void ensure_empty_line() {
    // Each line ends with a line end, so one more makes an empty line. None is added at the very
    // top or after an existing empty line.
    if (!out_.empty() && !(out_.size() >= 2 && out_.ends_with("\n\n"))) out_ += '\n';
  }

  // The comments above a table without a header of its own wait for the next header, which
  // is where reading the text back finds them.
  void carry(const CommentPath& path) {
    if (auto it = comments_.before.find(path); it != comments_.before.end())
      carried_.insert(carried_.end(), it->second.begin(), it->second.end());
  }

  void before(const CommentPath& path) {
    // The comments of this path join those already waiting, so comments of outer tables come out
    // above those of inner ones.
    carry(path);
    for (const auto& line : carried_) {
      out_ += line;
      out_ += '\n';
    }
    // Without this the same comments would be repeated above each later line.
    carried_.clear();
  }

  void entry_line(std::string_view key, const std::string& value_text, const CommentPath& path) {
    before(path);
    out_ += format_key(key);
    out_ += " = ";
    out_ += value_text;
    if (auto it = comments_.after.find(path); it != comments_.after.end()) {
      out_ += "  ";
      out_ += it->second;
    }
    out_ += '\n';
  }

  static bool is_param_table(const CommentPath& c) { return c.size() == 2 && c[1] == "params"; }

  // Whether the entry is a key = value line; `text` gets its value text when it is.
  static bool is_line(std::string_view k, const SpecValue& v, const CommentPath& c, bool compact, std::string* text) {
    if (const SpecList* l = v.as_list()) {
      // An empty list needs a line because it has no element to carry a header.
      bool line = l->empty() || !is_table_array(*l) || is_inline_key(k) || k == "matchExpressions";
      if (line && text) *text = format_value(v);
      return line;
    }
    if (const SpecTable* t = v.as_table()) {
      // Asked before the general rule so that a short parameter gets its line and its own key
      // order; a longer one falls through to the rule below.
      if (is_param_table(c) && is_simple_param(*t)) {
        if (text) *text = format_inline_ordered(*t, kParamOrder);
        return true;
      }
      bool line = keeps_table_inline(k, *t, compact || k == "with");
      if (line && text) *text = format_value(v);
      return line;
    }
    if (text) *text = format_value(v);
    return true;
  }

  static bool all_blocks(const SpecTable& t, const CommentPath& c, bool compact) {
    // An empty table must keep its header, as there would be nothing else in the text to show it
    // exists.
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(),
                       [&](const auto& e) { return !is_line(e.first, e.second, c, compact, nullptr); });
  }

  std::string header_text(const CommentPath& h) {
    std::string out;
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (i) out += '.';
      // Each name is quoted on its own where needed, so a use named a.b gives spec.uses."a.b".
      out += format_key(h[i]);
    }
    return out;
  }

  // Writes all key = value lines before any sub-table, because in TOML a key after a header
  // belongs to that header's table. The key order is kept within each of the two groups.
  void write_table(const CommentPath& h, const CommentPath& c, const SpecTable& t, KeyList order, bool compact) {
    std::vector<const SpecTable::value_type*> blocks;
    std::string text;
    for (const auto* entry : ordered_keys(t, order)) {
      CommentPath path = c;
      path.push_back(entry->first);
      if (is_line(entry->first, entry->second, c, compact, &text))
        entry_line(entry->first, text, path);
      else
        blocks.push_back(entry);
    }
    for (const auto* entry : blocks) {
      if (const SpecTable* sub = entry->second.as_table())
        block_table(entry->first, *sub, h, c, compact);
      else if (const SpecList* list = entry->second.as_list())
        table_array(entry->first, *list, h, c, compact);
      else
        std::abort();  // only tables and lists are blocks
    }
  }

  void block_table(const std::string& k, const SpecTable& v, const CommentPath& h, const CommentPath& c, bool compact) {
    CommentPath ch = h;
    ch.push_back(k);
    CommentPath cc = c;
    cc.push_back(k);
    // Once set, the flag holds for everything further down.
    const bool child_compact = compact || is_compact_key(k);
    // Typical for uses: when each use is a block, [spec.uses] is skipped and the text goes
    // straight to headers like [spec.uses.web]. The arguments must agree with those of write_table
    // below.
    if (all_blocks(v, cc, child_compact)) {
      carry(cc);
    } else {
      ensure_empty_line();
      before(cc);
      out_ += '[';
      out_ += header_text(ch);
      out_ += "]\n";
    }
    KeyList order{};
    // A depth of three means one named use or alert, as in spec, uses, web. Other tables keep
    // their own key order.
    if (cc.size() == 3 && cc[1] == "uses") order = kUseOrder;
    if (cc.size() == 3 && cc[1] == "alerts") order = kAlertOrder;
    write_table(ch, cc, v, order, child_compact);
  }

  // Each element gets its header even if it holds nothing but blocks, since the header is what
  // starts a new element. Sub-table headers below it carry no index; TOML attaches them to the
  // latest element.
  void table_array(const std::string& k, const SpecList& v, const CommentPath& h, const CommentPath& c, bool compact) {
    CommentPath ch = h;
    ch.push_back(k);
    const bool child_compact = compact || is_compact_key(k);
    for (std::size_t i = 0; i < v.size(); ++i) {
      CommentPath ec = c;
      ec.push_back(k);
      // Counts from 0 in list order, as collect_comments does, so comments follow the position of
      // an element and not its contents.
      ec.push_back(std::to_string(i));
      ensure_empty_line();
      before(ec);
      out_ += "[[";
      out_ += header_text(ch);
      out_ += "]]\n";
      const SpecTable* element = v[i].as_table();
      if (!element) std::abort();  // arrays of tables hold tables only
      write_table(ch, ec, *element, k == "stages" ? KeyList(kStageOrder) : KeyList{}, child_compact);
    }
  }

  // Held by reference, so the comments must outlive the writer.
  const DocumentComments& comments_;
  std::vector<std::string> carried_;
  std::string out_;
};

}  // namespace

// The layout depends on nothing but the arguments, so equal objects, kinds and comments give equal
// text. An empty set of comments gives the plain document.
std::string write_canonical(const SpecValue& object, SpecKind kind, const DocumentComments& comments) {
  return Writer(comments).write(object, kind);
}

}  // namespace de_dudu
