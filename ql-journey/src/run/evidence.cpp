#include "ql_journey/run/evidence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/sync.h"
#include "ql_core/utf8.h"
#include "ql_journey/browser/guard.h"

namespace ql_journey {

using ql_core::EvidenceKind;
using ql_core::StepResult;
using nlohmann::json;

namespace {

constexpr std::size_t kSlugLength = 48;
constexpr std::uint8_t kJpegQuality = 60;

// Where a capture starting now gives up: after its own limit, but never further past the run's
// deadline than the capture grace. A surface that no longer answers (a stopped worker, a frozen
// page) would otherwise hold a timed-out run's closing evidence for the full limit, far past the
// run's own time-out.
Instant capture_deadline(const RunState& state) {
  const Instant run = state.control->deadline();
  const auto grace = std::chrono::duration_cast<Clock::duration>(state.tuning.capture_grace);
  const Instant closing = run > Instant::max() - grace ? Instant::max() : run + grace;
  return std::min(Clock::now() + state.tuning.capture_limit, closing);
}

// A capture bounded by `capture_deadline`; nothing when it failed, threw or ran over, or when
// that bound has already passed (nothing is then asked of the surface).
template <typename T>
asio::awaitable<std::optional<T>> capture_within(RunState& state, asio::awaitable<OpResult<T>> capture) {
  const Instant limit = capture_deadline(state);
  if (Clock::now() >= limit) co_return std::nullopt;
  try {
    auto got = co_await ql_core::race_deadline(std::move(capture), limit);
    if (got && *got) co_return std::move(**got);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> screenshot_within(RunState& state, ImageFormat format) {
  auto shot = co_await capture_within(state, capture_screenshot(*state.surface, format));
  if (!shot) co_return std::nullopt;
  co_return std::move(shot->bytes);
}

struct Replacement {
  std::string_view value;
  std::string marker;
};

// The lower case of a letter as text shows it; other code points stay. Covers the letters of
// Latin, Greek and Cyrillic script, where a page's styling may show a value capitalised or in
// capitals. Appends UTF-8; "ß" and "ẞ" fold to "ss", as capitals spell them.
void append_folded(std::string& out, char32_t cp) {
  auto in = [cp](char32_t from, char32_t to) { return cp >= from && cp <= to; };
  if (in('A', 'Z') || (in(0xC0, 0xDE) && cp != 0xD7) || in(0x391, 0x3A1) || in(0x3A3, 0x3AB) ||
      in(0x410, 0x42F)) {
    cp += 0x20;
  } else if (cp == 0xDF || cp == 0x1E9E) {
    out += "ss";
    return;
  } else if (in(0x100, 0x137) || in(0x14A, 0x177)) {
    cp |= 1;  // capitals at even code points, each followed by its small letter
  } else if ((in(0x139, 0x148) || in(0x179, 0x17E)) && cp % 2 == 1) {
    cp += 1;
  } else if (cp == 0x178) {
    cp = 0xFF;
  } else if (cp == 0x17F) {
    cp = 's';
  } else if (in(0x400, 0x40F)) {
    cp += 0x50;
  } else if (cp == 0x3C2) {
    cp = 0x3C3;  // final sigma
  } else if (cp == 0x386) {
    cp = 0x3AC;
  } else if (in(0x388, 0x38A)) {
    cp += 0x25;
  } else if (cp == 0x38C) {
    cp = 0x3CC;
  } else if (in(0x38E, 0x38F)) {
    cp += 0x3F;
  }
  ql_core::append_utf8(out, cp);
}

// Folds the character at text[pos] onto `out` as redaction compares texts, and moves past it:
// letters to lower case, and each run of white space (the no-break space included) to one
// blank, so a value matches however a page cased it and however it laid out its white space.
// `blank` tells whether the folded text ends in such a blank; a stray byte stands for itself.
void fold_char(std::string_view text, std::size_t& pos, std::string& out, bool& blank) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  char32_t cp = c < 0x80 ? (++pos, c) : ql_core::decode_utf8(text, pos);
  if (cp != ql_core::kInvalidUtf8 && is_unicode_white_space(cp)) {
    if (!blank) out.push_back(' ');
    blank = true;
    return;
  }
  blank = false;
  if (c < 0x80)
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
  else if (cp == ql_core::kInvalidUtf8)
    out.push_back(static_cast<char>(c));
  else
    append_folded(out, cp);
}

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (std::size_t pos = 0; pos < text.size();) fold_char(text, pos, out, blank);
  return out;
}

// One pass per value, longest first; equal lengths keep their given order. Values are found
// as `fold` compares texts; what is replaced is the text's own spelling of the value.
std::string replace_all(const std::vector<Replacement>& reps, std::string_view text) {
  struct Pattern {
    std::string folded;  // without white space at its ends
    const Replacement* rep;
  };
  std::vector<Pattern> patterns;
  patterns.reserve(reps.size());
  for (const auto& r : reps) {
    std::string f = fold(r.value);
    auto first = f.find_first_not_of(' ');
    // A value of white space alone is only ever found as it is.
    f = first == std::string::npos ? std::string() : f.substr(first, f.find_last_not_of(' ') + 1 - first);
    patterns.push_back({std::move(f), &r});
  }
  std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
    return a.rep->value.size() > b.rep->value.size();
  });
  std::string out(text);
  std::string folded = fold(out);
  // A place in `out` and in its folded form, walked forward to where a match begins or ends.
  struct Walk {
    std::size_t pos = 0, produced = 0;
    bool blank = false;
  };
  std::string scratch;
  // Moves to the character whose folded form begins at `target` (past white space folded
  // away); false when `target` falls inside one character's folded form.
  auto walk_to = [&](Walk& w, std::size_t target) {
    for (;;) {
      if (w.produced > target) return false;
      if (w.pos >= out.size()) return w.produced == target;
      if (auto c = static_cast<unsigned char>(out[w.pos]);
          w.produced < target && c > ' ' && c < 0x80) {  // folds to one byte
        ++w.pos;
        ++w.produced;
        w.blank = false;
        continue;
      }
      Walk next = w;
      scratch.clear();
      fold_char(out, next.pos, scratch, next.blank);
      next.produced += scratch.size();
      if (w.produced == target && !scratch.empty()) return true;
      w = next;
    }
  };
  for (const auto& p : patterns) {
    std::string next;
    std::size_t kept = 0;  // of `out`, copied to `next` so far
    if (p.folded.empty()) {
      for (auto at = out.find(p.rep->value); at != std::string::npos; at = out.find(p.rep->value, kept)) {
        next.append(out, kept, at - kept);
        next += p.rep->marker;
        kept = at + p.rep->value.size();
      }
    } else {
      Walk w;
      for (auto at = folded.find(p.folded); at != std::string::npos; at = folded.find(p.folded, at + 1)) {
        // Only whole characters: not one "s" of a folded "ß".
        if (!walk_to(w, at)) continue;
        Walk start = w;
        if (!walk_to(w, at + p.folded.size())) {
          w = start;
          continue;
        }
        next.append(out, kept, start.pos - kept);
        next += p.rep->marker;
        kept = w.pos;
        at += p.folded.size() - 1;
      }
    }
    if (next.empty() && kept == 0) continue;
    next.append(out, kept);
    out = std::move(next);
    folded = fold(out);
  }
  return out;
}

std::string marker(const std::string& name) { return "<secret:" + name + ">"; }

// The value percent-encoded: bytes for which `keep` holds stay, a blank becomes `blank`.
std::string percent_encoded(std::string_view value, bool (*keep)(unsigned char), std::string_view blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (c == ' ') {
      out += blank;
    } else if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// What a form submission leaves as it is.
bool form_keeps(unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }
// What a script's URL component encoding leaves as it is.
bool component_keeps(unsigned char c) {
  return is_alnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}
// What the browser leaves as it is in a URL written out raw.
bool url_keeps(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("\"#<>`{}").find(static_cast<char>(c)) == std::string_view::npos;
}

// The value in the legacy single-byte charset of Western pages (windows-1252), in which a
// form of such a page sends it; none when it is plain ASCII or has a character the charset
// lacks.
std::optional<std::string> windows_1252(std::string_view value) {
  // The characters at 0x80..0x9F; 0 where the charset has none.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  bool ascii = true;
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t cp = ql_core::decode_utf8(value, pos);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
    } else {
      auto at = std::find(std::begin(kHigh), std::end(kHigh), cp);
      if (cp == ql_core::kInvalidUtf8 || cp > 0xFFFF || at == std::end(kHigh)) return std::nullopt;
      out.push_back(static_cast<char>(0x80 + (at - std::begin(kHigh))));
    }
    ascii = ascii && cp < 0x80;
  }
  if (ascii) return std::nullopt;
  return out;
}

// Every form in which a value can reach a text: as it is; percent-encoded as a form sends it
// ("+" or "%20" for a blank), from UTF-8 or from a Western page's legacy charset, as a script
// encodes a URL component, and as the browser writes a raw URL. Case and white space are left
// to the comparison (`fold`).
std::vector<std::string> secret_forms(const std::string& value) {
  std::vector<std::string> forms{value};
  auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  add(percent_encoded(value, form_keeps, "+"));
  add(percent_encoded(value, form_keeps, "%20"));
  add(percent_encoded(value, component_keeps, "%20"));
  add(percent_encoded(value, url_keeps, "%20"));
  if (auto legacy = windows_1252(value)) {
    add(percent_encoded(*legacy, form_keeps, "+"));
    add(percent_encoded(*legacy, form_keeps, "%20"));
  }
  return forms;
}

// The forms of every non-empty value, each with its secret's marker; with `json_escaped`, also
// each form as a JSON text writes it.
std::vector<Replacement> replacements(const SecretValues& secrets, std::vector<std::string>& store,
                                      bool json_escaped) {
  std::vector<std::pair<std::size_t, std::string>> found;  // the store's index, the marker
  for (const auto& [name, value] : secrets) {
    if (value.empty()) continue;
    for (auto& form : secret_forms(value)) {
      if (json_escaped) {
        std::string e = ql_core::json_text(json(form));
        e = e.substr(1, e.size() - 2);
        if (e != form) {
          store.push_back(std::move(e));
          found.emplace_back(store.size() - 1, marker(name));
        }
      }
      store.push_back(std::move(form));
      found.emplace_back(store.size() - 1, marker(name));
    }
  }
  std::vector<Replacement> reps;
  reps.reserve(found.size());
  for (auto& [i, m] : found) reps.push_back({store[i], std::move(m)});
  return reps;
}

}  // namespace

std::string redact_secrets(const SecretValues& secrets, std::string_view text) {
  std::vector<std::string> store;
  return replace_all(replacements(secrets, store, false), text);
}

void redact_json(const SecretValues& secrets, json& value) {
  if (secrets.empty()) return;
  std::vector<std::string> store;
  const auto reps = replacements(secrets, store, false);
  // Page trees nest deeply: walked with a stack of their own.
  std::vector<json*> todo{&value};
  while (!todo.empty()) {
    json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      *v = replace_all(reps, v->get_ref<const std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

void redact_run(ql_core::RunRecord& record, const SecretValues& secrets) {
  if (secrets.empty()) return;
  if (record.message) record.message = redact_secrets(secrets, *record.message);
  if (record.output) record.output = redact_secrets(secrets, *record.output);
  for (auto& step : record.steps) {
    step.name = redact_secrets(secrets, step.name);
    if (step.error) step.error = redact_secrets(secrets, *step.error);
  }
  // A snapshot is JSON text: a value holding a quote, a backslash or a control character shows
  // there in its escaped form, which is replaced too.
  std::vector<std::string> store;
  const auto reps = replacements(secrets, store, true);
  for (auto& item : record.evidence) {
    if (item.kind != EvidenceKind::Snapshot) continue;
    std::string text = ql_core::valid_utf8(
        std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size()));
    std::string clean = replace_all(reps, text);
    item.data.assign(clean.begin(), clean.end());
  }
}

std::string evidence_slug(std::string_view text) {
  std::string slug;
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (c >= 'A' && c <= 'Z') {
        slug.push_back(static_cast<char>(c - 'A' + 'a'));
        continue;
      }
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        slug.push_back(static_cast<char>(c));
        continue;
      }
    } else {
      ql_core::decode_utf8(text, pos);  // one character, or one stray byte
    }
    if (slug.empty() || slug.back() != '-') slug.push_back('-');
  }
  auto trim_end = [&slug] {
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  };
  trim_end();
  auto first = slug.find_first_not_of('-');
  slug.erase(0, first == std::string::npos ? slug.size() : first);
  if (slug.size() > kSlugLength) slug.resize(kSlugLength);
  trim_end();
  return slug.empty() ? std::string("step") : slug;
}

std::string evidence_name(const RunState& state, std::size_t step,
                          const std::optional<std::string>& label, std::string_view extension) {
  if (!state.limits->full_evidence) {
    return state.run_id + "-" + std::to_string(state.evidence.size());
  }
  const auto& secrets = state.journey->secrets.values;
  std::string number = std::to_string(step + 1);
  if (number.size() < 2) number.insert(0, "0");
  std::string name = number + "-" + evidence_slug(redact_secrets(secrets, state.steps[step].name));
  if (label) name += "-" + evidence_slug(redact_secrets(secrets, *label));
  name += ".";
  name += extension;
  return name;
}

bool within_evidence_budget(RunState& state, std::size_t step, std::string name, EvidenceKind kind,
                            std::string media_type, std::vector<std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  const std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - state.evidence_bytes
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : state.evidence_bytes + size;
  if (!state.limits->full_evidence) {
    if (total > state.limits->max_evidence) return false;
  } else if (total > state.tuning.full_evidence_ceiling) {
    // Full evidence has no budget of its own, but what it keeps stays in memory until the
    // record is written or sent.
    if (!state.evidence_ceiling_noted) {
      state.evidence_ceiling_noted = true;
      ql_core::logger("ql_journey::evidence")
          ->warn("run {}: evidence beyond {} bytes is dropped", state.run_id,
                 state.tuning.full_evidence_ceiling);
    }
    return false;
  }
  state.evidence_bytes = total;
  const std::uint64_t position = state.evidence.size();
  state.steps[step].evidence.push_back(position);
  state.evidence.push_back(ql_core::EvidenceRecord{std::move(name), step, kind,
                                                   std::move(media_type), std::move(bytes)});
  return true;
}

asio::awaitable<OpResult<json>> snapshot_document(Surface& surface) {
  auto tree = co_await accessibility_tree(surface);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  json doc = co_await surface_info(surface);
  if (!doc.is_object()) doc = json::object();
  doc["tree"] = std::move(*tree);
  co_return doc;
}

asio::awaitable<void> capture_evidence(RunState& state, std::size_t step,
                                       std::optional<std::string> label, bool snapshot) {
  if (auto png = co_await screenshot_within(state, ImageFormat::png())) {
    auto name = evidence_name(state, step, label, "png");
    if (!within_evidence_budget(state, step, std::move(name), EvidenceKind::Screenshot, "image/png",
                                std::move(*png))) {
      if (auto jpg = co_await screenshot_within(state, ImageFormat::jpeg(kJpegQuality))) {
        within_evidence_budget(state, step, evidence_name(state, step, label, "jpg"),
                               EvidenceKind::Screenshot, "image/jpeg", std::move(*jpg));
      }
    }
  }
  if (!snapshot) co_return;
  auto doc = co_await capture_within(state, snapshot_document(*state.surface));
  if (!doc) co_return;
  std::string text = ql_core::json_pretty(*doc);
  within_evidence_budget(state, step, evidence_name(state, step, std::nullopt, "snapshot.json"),
                         EvidenceKind::Snapshot, "application/json",
                         std::vector<std::uint8_t>(text.begin(), text.end()));
}

asio::awaitable<void> collect_evidence(RunState& state, StepResult result,
                                       std::optional<std::string> error,
                                       std::optional<std::uint32_t> line) {
  auto& step = state.steps.back();
  step.duration_ms = ql_core::whole_millis(Clock::now() - state.step_start);
  step.result = result;
  step.error = std::move(error);
  step.line = line;
  state.step_open = false;
  const bool wanted = state.limits->full_evidence ||
                      (result != StepResult::Passed && state.journey->evidence);
  if (!wanted) co_return;
  co_await capture_evidence(state, state.steps.size() - 1, std::nullopt, true);
}

void append_output(RunState& state, std::string_view text) {
  if (state.output_truncated) return;
  const std::uint64_t max = state.limits->max_output;
  const std::uint64_t have = state.output.size();
  if (have + text.size() < max) {
    state.output.append(text);
    state.output.push_back('\n');
    return;
  }
  const std::uint64_t reserve = kOutputTruncated.size();
  std::size_t room = have + reserve < max ? static_cast<std::size_t>(max - have - reserve) : 0;
  std::size_t cut = std::min(room, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  state.output.append(text.substr(0, cut));
  state.output.append(kOutputTruncated);
  state.output_truncated = true;
}

}  // namespace ql_journey
