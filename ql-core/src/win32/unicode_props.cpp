// Windows' own character-type functions classify UTF-16 units of the Basic Multilingual Plane
// only, and know neither Grapheme_Extend nor the format category; the system's icu.dll is
// missing before Windows 10 1903 and under Wine. The Unicode tables of the script engine's
// library, linked into every build anyway, cover every plane.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

extern "C" {
#include "libunicode.h"
}

#include "ql_core/utf8.h"
#include "unicode_props.h"

namespace ql_core::detail {

namespace {

void* resize(void*, void* ptr, size_t size) {
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, size);
}

// A set of code points as the sorted starts and ends of its ranges.
class CodePoints {
 public:
  template <class Fill>
  explicit CodePoints(Fill fill) {
    CharRange cr;
    cr_init(&cr, nullptr, resize);
    if (fill(&cr) != 0) std::abort();  // only fails when memory runs out
    points_.assign(cr.points, cr.points + cr.len);
    cr_free(&cr);
  }
  bool contains(char32_t c) const {
    const auto after = std::upper_bound(points_.begin(), points_.end(), static_cast<std::uint32_t>(c));
    return (after - points_.begin()) % 2 == 1;
  }

 private:
  std::vector<std::uint32_t> points_;
};

CodePoints category(const char* names) {
  return CodePoints([names](CharRange* cr) { return unicode_general_category(cr, names); });
}

CodePoints property(const char* name) {
  return CodePoints([name](CharRange* cr) { return unicode_prop(cr, name); });
}

}  // namespace

bool is_zero_width(char32_t c) {
  static const CodePoints nonspacing = category("Mn"), enclosing = category("Me"), format = category("Cf");
  return nonspacing.contains(c) || enclosing.contains(c) || format.contains(c) || is_grapheme_extend(c);
}

bool is_wide(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kWide[] = {
#include "east_asian_wide.inc"
  };
  const auto after = std::upper_bound(std::begin(kWide), std::end(kWide), c,
                                      [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(kWide) && c <= std::prev(after)->last;
}

bool is_unprintable(char32_t c) {
  if (c == U' ') return false;
  static const CodePoints others = category("C");  // Cc, Cf, Cs, Co, Cn
  static const CodePoints separators = category("Z");  // Zs, Zl, Zp
  return others.contains(c) || separators.contains(c);
}

bool is_grapheme_extend(char32_t c) {
  static const CodePoints set = property("Grapheme_Extend");
  return set.contains(c);
}

bool is_white_space(char32_t c) {
  static const CodePoints set = property("White_Space");
  return set.contains(c);
}

bool is_alphabetic(char32_t c) {
  static const CodePoints set = property("Alphabetic");
  return set.contains(c);
}

bool is_number(char32_t c) {
  static const CodePoints set = category("N");
  return set.contains(c);
}

bool is_cased(char32_t c) {
  static const CodePoints set = property("Cased");
  return set.contains(c);
}

bool is_case_ignorable(char32_t c) {
  static const CodePoints set = property("Case_Ignorable");
  return set.contains(c);
}

std::string lower_case(std::string_view utf8) {
  std::vector<char32_t> cs;
  cs.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = decode_utf8(utf8, i, Utf8Skip::MaximalSubpart);
    cs.push_back(c == kInvalidUtf8 ? U'\uFFFD' : c);
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // Capital sigma ends a word as the final form (the one context-dependent mapping of the
    // root locale): after a cased letter and not before one, case-ignorable marks skipped.
    if (cs[i] == U'\u03A3') {
      auto cased_before = [&] {
        for (std::size_t j = i; j-- > 0;) {
          if (!is_case_ignorable(cs[j])) return is_cased(cs[j]);
        }
        return false;
      };
      auto cased_after = [&] {
        for (std::size_t j = i + 1; j < cs.size(); ++j) {
          if (!is_case_ignorable(cs[j])) return is_cased(cs[j]);
        }
        return false;
      };
      append_utf8(out, cased_before() && !cased_after() ? U'\u03C2' : U'\u03C3');
      continue;
    }
    std::uint32_t mapped[LRE_CC_RES_LEN_MAX];
    const int n = lre_case_conv(mapped, cs[i], 1);
    for (int k = 0; k < n; ++k) append_utf8(out, static_cast<char32_t>(mapped[k]));
  }
  return out;
}

std::size_t case_fold(char32_t c, char32_t (&out)[3]) {
  out[0] = c;
  if (c > 0x10FFFF) return 1;
  // The tables hold the full lower- and upper-case mappings but only the simple folding.
  // Lower, upper, lower again gives the full folding ("ß" and "ẞ" to "ss", "ſ" to "s",
  // final sigma to sigma); only Cherokee, which folds to its capitals, ends in its small
  // letters instead, alike for both sides of a comparison.
  std::uint32_t cps[9] = {static_cast<std::uint32_t>(c)};
  std::size_t count = 1;
  for (int conv : {1, 0, 1}) {
    std::uint32_t next[9];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t res[LRE_CC_RES_LEN_MAX];
      const int got = lre_case_conv(res, cps[i], conv);
      for (int k = 0; k < got && n < 9; ++k) next[n++] = res[k];
    }
    std::copy(next, next + n, cps);
    count = n;
  }
  count = std::min<std::size_t>(count, 3);
  std::copy(cps, cps + count, out);
  return count;
}

}  // namespace ql_core::detail
