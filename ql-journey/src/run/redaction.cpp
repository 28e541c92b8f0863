// Secret values out of texts. A value reaches a text in many spellings: recased, respaced,
// percent-encoded by a form, a script or the browser (from UTF-8 or a legacy charset, with
// numeric references for what the charset lacks), JSON-escaped by a page or by the snapshot.
// Instead of spelling each value every way, each text is read once into a folded, decoded
// view, with a map from the view back to the text, and each value is folded the same way and
// looked for in that view; what is replaced is the text's own span of the match.
#include <algorithm>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_core/json.h"
#include "ql_core/unicode.h"
#include "ql_core/utf8.h"
#include "ql_journey/browser/guard.h"
#include "ql_journey/run/evidence.h"

namespace ql_journey {

using nlohmann::json;

namespace {

constexpr char16_t kSingleByteCharsets[][128] = {
#include "single_byte_charsets.inc"
};

// The folded UTF-8 of one code point.
struct FoldedChar {
  std::uint8_t size = 0;   // bytes
  std::uint8_t count = 0;  // code points
  char bytes[ql_core::kCaseFoldMax * 4] = {};
};

FoldedChar fold_char(char32_t cp) {
  FoldedChar f;
  char32_t cps[ql_core::kCaseFoldMax];
  std::size_t n = 1;
  cps[0] = U'i';
  // The Turkish capital I with dot and small dotless i are how a Turkish page cases "i"
  // and "I"; the root folding would keep the dot or the dotless letter.
  if (cp != 0x130 && cp != 0x131) n = ql_core::case_fold(cp, cps);
  std::string utf8;
  for (std::size_t i = 0; i < n; ++i) ql_core::append_utf8(utf8, cps[i] > 0x10FFFF ? U'\uFFFD' : cps[i]);
  f.size = static_cast<std::uint8_t>(utf8.size());
  f.count = static_cast<std::uint8_t>(n);
  std::copy(utf8.begin(), utf8.end(), f.bytes);
  return f;
}

// The folding of the Basic Multilingual Plane, a block of 256 code points at a time as texts
// use them.
const FoldedChar& folded_bmp(char32_t cp) {
  struct Block {
    FoldedChar chars[256];
  };
  static std::once_flag made[256];
  static std::unique_ptr<Block> blocks[256];
  const std::size_t hi = cp >> 8;
  std::call_once(made[hi], [hi] {
    auto block = std::make_unique<Block>();
    for (char32_t lo = 0; lo < 256; ++lo) {
      const char32_t c = static_cast<char32_t>(hi << 8) | lo;
      // Surrogates never come out of decoding; they keep a placeholder.
      block->chars[lo] = c >= 0xD800 && c <= 0xDFFF ? fold_char(U'\uFFFD') : fold_char(c);
    }
    blocks[hi] = std::move(block);
  });
  return blocks[hi]->chars[cp & 0xFF];
}

// Writes the folded form of `cp` (beyond ASCII) at `out`, which has room for it; returns
// its number of code points and moves `out` past it.
std::size_t write_folded(char*& out, char32_t cp) {
  const FoldedChar f = cp < 0x10000 ? folded_bmp(cp) : fold_char(cp);
  out = std::copy_n(f.bytes, f.size, out);
  return f.count;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a text is read: as it is, or decoded as a form sends it ("+" a blank) or as a URL's
// path, raw query and fragment spell it ("+" itself), inside JSON or as the browser writes
// the URL ("\" itself too).
enum class Reading { Plain, Form, Url, RawUrl };

// The folding of each ASCII byte that needs no more than a table: the byte itself, a capital
// as its small letter; 0 for white space, NUL and bytes beyond ASCII. The decoding readings
// also leave out the bytes that start an escape in them.
struct AsciiFold {
  char plain[256] = {}, form[256] = {}, url[256] = {}, raw_url[256] = {};
  bool space[256] = {};
  constexpr AsciiFold() {
    for (int c = 1; c < 0x80; ++c) {
      if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
        space[c] = true;
        continue;
      }
      const char f = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      plain[c] = form[c] = url[c] = raw_url[c] = f;
    }
    for (const int c : {'%', '&'}) form[c] = url[c] = raw_url[c] = 0;
    form[static_cast<int>('\\')] = url[static_cast<int>('\\')] = 0;  // JSON escapes
    form[static_cast<int>('+')] = 0;
  }
  const char* table(Reading r) const {
    switch (r) {
      case Reading::Plain: return plain;
      case Reading::Form: return form;
      case Reading::Url: return url;
      case Reading::RawUrl: return raw_url;
    }
    return plain;
  }
};
constexpr AsciiFold kAsciiFold;

using Span = std::pair<std::size_t, std::size_t>;

// A text as redaction compares it: letters case-folded, each run of white space (the no-break
// space included) one blank, and, when decoded, percent escapes (any case of hex digit), "+"
// as a blank in a form, JSON escapes and numeric character references ("&#228;", "&#xE4;")
// read as what they stand for. Bytes that are not UTF-8 (whether in the text or escaped) stay
// as they are: so does a legacy charset's text.
class View {
 public:
  // The most bytes one character's folding takes.
  static constexpr std::size_t kMaxCharFold = ql_core::kCaseFoldMax * 4;

  View(std::string_view text, Reading reading)
      : reading_(reading),
        decode_(reading != Reading::Plain),
        json_(reading == Reading::Form || reading == Reading::Url) {
    build(text);
  }

  const std::string& folded() const { return folded_; }
  // Some escape (or a form's "+") was read as what it stands for: the view differs from the
  // text's plain folding.
  bool decoded() const { return decoded_; }
  // Calls `f` with each span of the text that was read as an escape other than "+" (a
  // character spelled by several escapes is one span, with any raw bytes among them).
  template <typename F>
  void for_each_escape(F f) const {
    for (const auto& u : units_) {
      if (u.escaped) f(u.text_begin, u.text_end);
    }
  }
  // Holds bytes that are not UTF-8.
  bool has_stray_bytes() const { return stray_; }
  // Holds something that a second decoding would read as an escape: a text that was escaped
  // twice, as a page's JSON inside the snapshot's, or a URL inside a URL's parameter.
  bool escaped_twice() const {
    if (!decode_ || !maybe_twice_) return false;
    for (auto at = folded_.find_first_of("%\\+&"); at != std::string::npos;
         at = folded_.find_first_of("%\\+&", at + 1)) {
      std::size_t pos = at;
      switch (folded_[at]) {
        case '+':
          if (reading_ == Reading::Form) return true;
          break;
        case '\\':
          if (json_ && json_escape(folded_, pos)) return true;
          break;
        case '&':
          ++pos;
          if (char_reference(folded_, pos)) return true;
          break;
        default:
          if (at + 2 < folded_.size() && hex_digit(folded_[at + 1]) >= 0 &&
              hex_digit(folded_[at + 2]) >= 0)
            return true;
          if (unit_escape(folded_, pos)) return true;
      }
    }
    return false;
  }

  // The text's span that view bytes [begin, end) were read from; none when either end falls
  // inside what one character or escape of the text gives.
  std::optional<Span> text_span(std::size_t begin, std::size_t end) const {
    if (splits_char(begin) || splits_char(end)) return std::nullopt;
    auto b = text_at(begin, false);
    auto e = text_at(end, true);
    if (!b || !e) return std::nullopt;
    return Span{*b, *e};
  }

 private:
  // Where view and text do not match byte for byte: an escape, a character whose folding has
  // another length or several code points, white space collapsed. Elsewhere a view byte is
  // the text byte at the same distance from the end of the last unit.
  struct Unit {
    std::size_t view_begin, view_end, text_begin, text_end;
    bool escaped;
  };

  // Room for one character's folding.
  static constexpr std::size_t kRoom = kMaxCharFold;

  void build(std::string_view t) {
    const char* table = kAsciiFold.table(reading_);
    // Written through a pointer, with room for the rest of the text plus one character's
    // folding always kept ahead: no byte of the view (most take the first branch) checks it.
    folded_.resize(t.size() + kRoom);
    units_.reserve(t.size() / 32);
    char* out = folded_.data();
    std::size_t pos = 0;
    auto at = [&] { return static_cast<std::size_t>(out - folded_.data()); };
    while (pos < t.size()) {
      const auto c = static_cast<unsigned char>(t[pos]);
      if (const char f = table[c]) {
        *out++ = f;
        blank_ = false;
        ++pos;
        continue;
      }
      if (kAsciiFold.space[c]) {
        if (!blank_) {
          *out++ = ' ';
          blank_ = true;
          ++pos;
        }
        std::size_t run = pos;
        while (run < t.size() && kAsciiFold.space[static_cast<unsigned char>(t[run])]) ++run;
        if (run > pos) note(at(), at(), pos, run, 1, false);
        pos = run;
        continue;
      }
      const std::size_t start = pos, view_start = at();
      bool escaped = false;
      std::size_t count = 1;
      const char32_t cp = next_char(t, pos, escaped);
      if (cp == kStray) {
        *out++ = stray_byte_;
        stray_ = true;
        blank_ = false;
      } else if (is_unicode_white_space(cp)) {
        if (!blank_) *out++ = ' ';
        blank_ = true;
      } else {
        blank_ = false;
        if (cp < 0x80) {
          *out++ = static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp);
          maybe_twice_ = maybe_twice_ || cp == '%' || cp == '\\' || cp == '+' || (cp == '&' && escaped);
        } else {
          count = write_folded(out, cp);
        }
      }
      decoded_ = decoded_ || escaped;
      note(view_start, at(), start, pos, count, escaped && c != '+');
      if (folded_.size() - at() < t.size() - pos + kRoom) {
        const std::size_t written = at();
        folded_.resize(2 * folded_.size() + kRoom);
        out = folded_.data() + written;
      }
    }
    folded_.resize(at());
  }

  void note(std::size_t view_begin, std::size_t view_end, std::size_t text_begin, std::size_t text_end,
            std::size_t count, bool escaped) {
    if (view_end - view_begin == text_end - text_begin && count == 1 && !escaped) return;
    // A run of white space is one unit.
    if (view_end == view_begin && !units_.empty() && units_.back().view_end == view_begin &&
        units_.back().text_end == text_begin) {
      units_.back().text_end = text_end;
      return;
    }
    units_.push_back({view_begin, view_end, text_begin, text_end, escaped});
  }

  static constexpr char32_t kStray = 0xFFFFFFFF;

  // The byte at `at`, or the one a percent escape there stands for; `next` moves past it.
  unsigned char stream_byte(std::string_view t, std::size_t at, std::size_t& next, bool& escaped) const {
    if (decode_ && t[at] == '%' && at + 2 < t.size()) {
      const int hi = hex_digit(t[at + 1]), lo = hex_digit(t[at + 2]);
      if (hi >= 0 && lo >= 0) {
        next = at + 3;
        escaped = true;
        return static_cast<unsigned char>(hi * 16 + lo);
      }
    }
    next = at + 1;
    return static_cast<unsigned char>(t[at]);
  }

  // The character at `pos`, moving past it: an escape, a form's "+", or UTF-8 read from raw
  // and percent-escaped bytes alike (a form's escapes spell a character byte by byte). A byte
  // that starts no valid sequence gives kStray (the byte in `stray_byte_`).
  char32_t next_char(std::string_view t, std::size_t& pos, bool& escaped) {
    if (reading_ == Reading::Form && t[pos] == '+') {
      ++pos;
      escaped = true;
      return U' ';
    }
    if (json_ && t[pos] == '\\') {
      if (auto cp = json_escape(t, pos)) {
        escaped = true;
        return *cp;
      }
      ++pos;
      return U'\\';
    }
    if (decode_ && t[pos] == '%') {
      if (auto cp = unit_escape(t, pos)) {
        escaped = true;
        return *cp;
      }
    }
    std::size_t next = pos;
    const unsigned char lead = stream_byte(t, pos, next, escaped);
    if (lead == '&' && decode_) {
      std::size_t after = next;
      if (auto cp = char_reference(t, after)) {
        pos = after;
        escaped = true;
        return *cp;
      }
    }
    if (lead < 0x80) {
      pos = next;
      return lead;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) lo = 0xA0;  // no overlong forms
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t at = next;
    bool tail_escaped = false;
    for (std::size_t k = 1; k < len; ++k) {
      if (at >= t.size()) {
        len = 0;
        break;
      }
      std::size_t after = at;
      const unsigned char b = stream_byte(t, at, after, tail_escaped);
      if (b < lo || b > hi) {
        len = 0;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      at = after;
    }
    if (len == 0) {
      pos = next;
      stray_byte_ = static_cast<char>(lead);
      return kStray;
    }
    escaped = escaped || tail_escaped;
    pos = at;
    return cp;
  }

  // The numeric character reference ("&#228;", "&#xE4;") whose "&" was read just before `at`,
  // moving `at` past it; none when there is no well-formed one of a character. A form in a
  // legacy charset sends what the charset lacks so, percent-escaped like the rest.
  std::optional<char32_t> char_reference(std::string_view t, std::size_t& at) const {
    std::size_t pos = at, after = at;
    bool escaped = false;
    auto peek = [&]() -> int { return pos < t.size() ? stream_byte(t, pos, after, escaped) : -1; };
    if (peek() != '#') return std::nullopt;
    pos = after;
    char32_t base = 10;
    if (const int x = peek(); x == 'x' || x == 'X') {
      base = 16;
      pos = after;
    }
    char32_t cp = 0;
    bool digits = false;
    for (int c = peek(); c >= 0; c = peek()) {
      const int d = base == 16 ? hex_digit(static_cast<char>(c)) : c >= '0' && c <= '9' ? c - '0' : -1;
      if (d < 0) break;
      cp = cp * base + static_cast<char32_t>(d);
      if (cp > 0x10FFFF) return std::nullopt;
      digits = true;
      pos = after;
    }
    if (!digits || peek() != ';' || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    at = after;
    return cp;
  }

  // The escape of a UTF-16 code unit at `pos`: "\u00e4" in JSON, "%u00E4" from a script's
  // escape(); a surrogate only as a pair of them. Moves past it; none when there is no valid
  // one.
  static std::optional<char32_t> unit_escape(std::string_view t, std::size_t& pos) {
    const char lead = t[pos];
    auto unit = [&](std::size_t at) -> int {
      if (at + 6 > t.size() || t[at] != lead || t[at + 1] != 'u') return -1;
      int v = 0;
      for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int d = hex_digit(t[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
      }
      return v;
    };
    const int u = unit(pos);
    if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return std::nullopt;
    if (u < 0xD800 || u > 0xDBFF) {
      pos += 6;
      return static_cast<char32_t>(u);
    }
    const int low = unit(pos + 6);
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    pos += 12;
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
           static_cast<char32_t>(low - 0xDC00);
  }

  // The JSON escape at `pos` (a backslash), moving past it; none when there is no valid one.
  static std::optional<char32_t> json_escape(std::string_view t, std::size_t& pos) {
    if (pos + 1 >= t.size()) return std::nullopt;
    char32_t cp = 0;
    std::size_t len = 2;
    switch (t[pos + 1]) {
      case '"': case '\\': case '/': cp = static_cast<unsigned char>(t[pos + 1]); break;
      case 'b': cp = U'\b'; break;
      case 'f': cp = U'\f'; break;
      case 'n': cp = U'\n'; break;
      case 'r': cp = U'\r'; break;
      case 't': cp = U'\t'; break;
      case 'u':
        return unit_escape(t, pos);
      default:
        return std::nullopt;
    }
    pos += len;
    return cp;
  }

  // `at` falls inside a well-formed UTF-8 sequence of the view. A pattern from a legacy
  // charset can start or end with a byte that is part of a character here.
  bool splits_char(std::size_t at) const {
    if (at == 0 || at >= folded_.size()) return false;
    if ((static_cast<unsigned char>(folded_[at]) & 0xC0) != 0x80) return false;
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
      const auto lead = static_cast<unsigned char>(folded_[at - back]);
      if ((lead & 0xC0) == 0x80) continue;
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      return len > back && at - back + len <= folded_.size() &&
             ql_core::is_valid_utf8(std::string_view(folded_).substr(at - back, len));
    }
    return false;
  }

  // The text offset of view offset `at`, as the start (`end` false) or the end of a match.
  std::optional<std::size_t> text_at(std::size_t at, bool end) const {
    const std::size_t probe = end ? at - 1 : at;  // the view byte on the match's side
    auto after = std::upper_bound(units_.begin(), units_.end(), probe,
                                  [](std::size_t p, const Unit& u) { return p < u.view_begin; });
    if (after == units_.begin()) return at;
    const Unit& u = *std::prev(after);
    if (probe < u.view_end) {
      if (end) return at == u.view_end ? std::optional(u.text_end) : std::nullopt;
      return at == u.view_begin ? std::optional(u.text_begin) : std::nullopt;
    }
    return at - u.view_end + u.text_end;
  }

  Reading reading_;
  bool decode_, json_;
  std::string folded_;
  std::vector<Unit> units_;
  bool decoded_ = false, stray_ = false, blank_ = false, maybe_twice_ = false;
  char stray_byte_ = 0;
};

// A value folded as a view of it, without white space at its ends.
std::string fold_value(std::string_view value) {
  std::string f = View(value, Reading::Plain).folded();
  const auto first = f.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return f.substr(first, f.find_last_not_of(' ') + 1 - first);
}

// The value as a form in a single-byte charset sends it, once decoded: the characters the
// charset has as its bytes, the others as their numeric references read (UTF-8); none when
// the charset has none of the value's characters beyond ASCII.
std::optional<std::string> single_byte(std::string_view value, const char16_t (&high)[128]) {
  std::string out;
  out.reserve(value.size());
  bool any = false;
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const char32_t cp = ql_core::decode_utf8(value, pos);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (cp == ql_core::kInvalidUtf8) return std::nullopt;
    const auto at = cp > 0xFFFF ? std::end(high) : std::find(std::begin(high), std::end(high), cp);
    if (at == std::end(high)) {
      out.append(value.substr(start, pos - start));
      continue;
    }
    out.push_back(static_cast<char>(0x80 + (at - std::begin(high))));
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// The journey's secrets, ready to be looked for: longest value first, equal lengths in the
// order of their names.
class Redactor {
 public:
  explicit Redactor(const SecretValues& secrets) {
    for (const auto& [name, value] : secrets) {
      if (value.empty()) continue;
      Secret s{value, "<secret:" + name + ">", fold_value(value), {}, false, false};
      s.plus = s.folded.find('+') != std::string::npos;
      s.backslash = s.folded.find('\\') != std::string::npos;
      const bool ascii = std::all_of(value.begin(), value.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      // A value beyond ASCII as a form of a page in a legacy charset sends it.
      for (const auto& charset : kSingleByteCharsets) {
        if (ascii || s.folded.empty()) break;
        auto bytes = single_byte(value, charset);
        if (!bytes) continue;
        std::string f = fold_value(*bytes);
        if (f != s.folded && std::find(s.legacy.begin(), s.legacy.end(), f) == s.legacy.end())
          s.legacy.push_back(std::move(f));
      }
      secrets_.push_back(std::move(s));
    }
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
  }

  bool empty() const { return secrets_.empty(); }

  // Each secret in turn replaces its matches, found from the start without overlaps, in the
  // text as the ones before left it (their markers included).
  std::string apply(std::string_view text) const {
    std::string out;
    std::string_view current = text;
    Decoded form(Reading::Form), url(Reading::Url), raw_url(Reading::RawUrl);
    std::vector<Span> spans;
    for (const auto& s : secrets_) {
      spans.clear();
      if (s.folded.empty()) {
        // A value of white space alone is only ever found as it is.
        for (auto at = current.find(s.value); at != std::string::npos;
             at = current.find(s.value, at + s.value.size()))
          spans.emplace_back(at, at + s.value.size());
      } else {
        const View& decoded = form.find(current, s, spans);
        find_plain(current, decoded, s.folded, spans);
        // A value's "+" stays one in a URL's path, raw query and fragment, and so does its "\"
        // where the browser wrote the URL; an escaped "\" ("%5C") reads alike either way.
        // Where nothing was decoded, the form's reading is the URL's.
        if (s.plus && decoded.decoded()) url.find(current, s, spans);
        if (s.backslash && decoded.decoded() && current.find('\\') != std::string_view::npos)
          raw_url.find(current, s, spans);
      }
      if (spans.empty()) continue;
      std::string next = replace(current, spans, s.marker);
      out = std::move(next);
      current = out;
      form.reset();
      url.reset();
      raw_url.reset();
    }
    return std::string(current);
  }

 private:
  struct Secret {
    std::string value, marker;
    std::string folded;               // empty for a value of white space alone
    std::vector<std::string> legacy;  // in the single-byte charsets, folded
    bool plus;                        // the value holds a "+"
    bool backslash;                   // the value holds a "\"
  };

  // A text read one way once and, where it was escaped twice, twice; each made when first
  // needed and kept for every secret until one changes the text.
  class Decoded {
   public:
    explicit Decoded(Reading reading) : reading_(reading) {}
    void reset() {
      once_.reset();
      twice_.reset();
      twice_tried_ = false;
    }
    // Adds the secret's matches in `text` read so; the view of it read once.
    const View& find(std::string_view text, const Secret& s, std::vector<Span>& spans) {
      if (!once_) once_.emplace(text, reading_);
      Redactor::find(*once_, s, spans, nullptr);
      if (!twice_tried_) {
        twice_tried_ = true;
        if (once_->escaped_twice()) twice_.emplace(once_->folded(), reading_);
      }
      if (twice_ && twice_->decoded()) Redactor::find(*twice_, s, spans, &*once_);
      return *once_;
    }

   private:
    Reading reading_;
    std::optional<View> once_, twice_;
    bool twice_tried_ = false;
  };

  // The secret's matches in a decoded view (its legacy forms too where the view has bytes
  // that are not UTF-8); `outer`, when given, is the view that `view` was read from.
  static void find(const View& view, const Secret& s, std::vector<Span>& spans, const View* outer) {
    find(view, s.folded, spans, outer);
    if (!view.has_stray_bytes()) return;
    for (const auto& l : s.legacy) find(view, l, spans, outer);
  }

  static void find(const View& view, const std::string& pattern, std::vector<Span>& spans, const View* outer) {
    const std::string& v = view.folded();
    // A longer pattern is looked for skipping ahead, as a shorter one by its first byte.
    const std::boyer_moore_horspool_searcher skip(pattern.begin(), pattern.end());
    auto next = [&](std::size_t from) -> std::size_t {
      if (pattern.size() < 4) return v.find(pattern, from);
      const auto hit = skip(v.begin() + static_cast<std::ptrdiff_t>(from), v.end()).first;
      return hit == v.end() ? std::string::npos : static_cast<std::size_t>(hit - v.begin());
    };
    for (auto at = next(0); at != std::string::npos;) {
      auto span = view.text_span(at, at + pattern.size());
      if (span && outer) span = outer->text_span(span->first, span->second);
      if (span) {
        spans.push_back(*span);
        at = next(at + pattern.size());
      } else {
        at = next(at + 1);
      }
    }
  }

  // The value as the text spells it where the text only looks like an escape ("4711" in
  // "50%4711"), which the decoded view does not show. Elsewhere the decoded view is the
  // text's plain folding: only matches that take in an escape's first byte (the value holds
  // "%", "\", "+" or "&") or start inside an escape are missing from it.
  static void find_plain(std::string_view text, const View& decoded, const std::string& pattern,
                         std::vector<Span>& spans) {
    if (!decoded.decoded()) return;
    if (pattern.find_first_of("%\\+&") != std::string::npos) {
      find(View(text, Reading::Plain), pattern, spans, nullptr);
      return;
    }
    decoded.for_each_escape([&](std::size_t begin, std::size_t end) {
      for (std::size_t at = begin + 1; at < end; ++at) {
        // Plain ASCII folds byte for byte: compared as it is up to the first byte that is
        // not (white space, beyond ASCII).
        std::size_t same = 0;
        char f = 0;
        while (same < pattern.size() && at + same < text.size() &&
               (f = kAsciiFold.plain[static_cast<unsigned char>(text[at + same])]) != 0 && f == pattern[same])
          ++same;
        if (same == pattern.size()) {
          spans.emplace_back(at, at + same);
          continue;
        }
        if (f != 0 || at + same == text.size()) continue;
        // Enough of the text that the view of it holds the pattern's length and a character
        // more, unless the text ends first.
        for (std::size_t len = 4 * pattern.size() + 64;; len *= 2) {
          const View plain(text.substr(at, len), Reading::Plain);
          if (plain.folded().size() < pattern.size() + View::kMaxCharFold && at + len < text.size()) continue;
          if (plain.folded().starts_with(pattern)) {
            if (auto span = plain.text_span(0, pattern.size())) spans.emplace_back(at + span->first, at + span->second);
          }
          break;
        }
      }
    });
  }

  // The text with the spans, first come first kept where they overlap, replaced by `marker`.
  static std::string replace(std::string_view text, std::vector<Span>& spans, const std::string& marker) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (const auto& [begin, end] : spans) {
      if (begin < kept) continue;
      out.append(text, kept, begin - kept);
      out += marker;
      kept = end;
    }
    out.append(text, kept);
    return out;
  }

  std::vector<Secret> secrets_;
};

}  // namespace

std::string redact_secrets(const SecretValues& secrets, std::string_view text) {
  return Redactor(secrets).apply(text);
}

void redact_json(const SecretValues& secrets, json& value) {
  const Redactor redactor(secrets);
  if (redactor.empty()) return;
  // Page trees nest deeply: walked with a stack of their own.
  std::vector<json*> todo{&value};
  while (!todo.empty()) {
    json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      *v = redactor.apply(v->get_ref<const std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

void redact_run(ql_core::RunRecord& record, const SecretValues& secrets) {
  if (secrets.empty()) return;
  const Redactor redactor(secrets);
  if (record.message) record.message = redactor.apply(*record.message);
  if (record.output) record.output = redactor.apply(*record.output);
  for (auto& step : record.steps) {
    step.name = redactor.apply(step.name);
    if (step.error) step.error = redactor.apply(*step.error);
  }
  for (auto& item : record.evidence) {
    if (item.kind != ql_core::EvidenceKind::Snapshot) continue;
    const std::string text = ql_core::valid_utf8(
        std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size()));
    const std::string clean = redactor.apply(text);
    item.data.assign(clean.begin(), clean.end());
  }
}

}  // namespace ql_journey
