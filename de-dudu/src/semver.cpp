/*
 * Parses semver versions and comma-separated version requirements into structs, reporting the
 * first problem as an error. Both public parsers move one Cursor forward through the text, and its
 * number and identifiers methods check the parts the two grammars share. parse_version wants a
 * full three-part version with nothing around it. parse_version_req calls comparator once per
 * comma-separated piece, where spaces, shorter versions and wildcards are allowed.
 */
#include "de_dudu/semver.h"

#include <fmt/format.h>

#include "ql_core/text.h"

namespace de_dudu {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool eof() const { return pos >= s.size(); }
  // The '\0' given at the end matches none of the characters the parsers look for, so they can
  // peek without testing eof() first.
  char peek() const { return eof() ? '\0' : s[pos]; }
  void skip_space() {
    while (!eof() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  std::string unexpected(std::string_view what) const {
    if (eof()) return fmt::format("unexpected end of input while parsing {}", what);
    return fmt::format("unexpected character {} while parsing {}", ql_core::quoted(s.substr(pos, 1)), what);
  }

  // A numeric part: digits without a leading zero, within 64 bits.
  ql_core::Result<std::uint64_t> number(std::string_view what) {
    const std::size_t start = pos;
    while (!eof() && is_digit(s[pos])) ++pos;
    if (pos == start) return ql_core::fail(unexpected(what));
    std::string_view digits = s.substr(start, pos - start);
    // A lone "0" is fine, "01" is not.
    if (digits.size() > 1 && digits.front() == '0') return ql_core::fail(fmt::format("invalid leading zero in {}", what));
    std::uint64_t v = 0;
    for (char c : digits) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a last digit 5
      // still fits and gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and
      // the number is refused.
      if (v > (UINT64_MAX - d) / 10) return ql_core::fail(fmt::format("value of {} exceeds 64 bits", what));
      v = v * 10 + d;
    }
    return v;
  }

  // Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading
  // zero.
  ql_core::Result<std::vector<std::string>> identifiers(std::string_view what, bool numeric_rule) {
    std::vector<std::string> out;
    for (;;) {
      const std::size_t start = pos;
      while (!eof() && is_ident_char(s[pos])) ++pos;
      // Catches "alpha..1" and a trailing dot as in "alpha.", since the loop comes back here after
      // each dot.
      if (pos == start) return ql_core::fail(fmt::format("empty identifier segment in {}", what));
      std::string_view id = s.substr(start, pos - start);
      const bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
      // The rule covers all-digit identifiers only: in a pre-release "01" fails but "0a" passes.
      // Build metadata turns it off, so "001" is valid there.
      if (numeric_rule && numeric && id.size() > 1 && id.front() == '0')
        return ql_core::fail(fmt::format("invalid leading zero in {} identifier", what));
      out.emplace_back(id);
      if (peek() != '.') return out;
      ++pos;
    }
  }
};

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

ql_core::Result<Comparator> comparator(Cursor& c) {
  Comparator out;
  c.skip_space();
  bool has_op = true;
  switch (c.peek()) {
    case '=': out.op = VersionOp::Exact; ++c.pos; break;
    case '>':
      ++c.pos;
      out.op = c.peek() == '=' ? (++c.pos, VersionOp::GreaterEq) : VersionOp::Greater;
      break;
    case '<':
      ++c.pos;
      out.op = c.peek() == '=' ? (++c.pos, VersionOp::LessEq) : VersionOp::Less;
      break;
    case '~': out.op = VersionOp::Tilde; ++c.pos; break;
    case '^': out.op = VersionOp::Caret; ++c.pos; break;
    // Nothing is consumed, and out.op keeps the default that Comparator gives it.
    default: has_op = false; break;
  }
  c.skip_space();
  if (is_wildcard(c.peek())) {
    // "*" and "=*" are accepted, ">*" is not. Since the function returns right after the wildcard,
    // "*.1" is refused later by parse_version_req, which wants a comma there.
    if (has_op && out.op != VersionOp::Exact) return ql_core::fail("unexpected wildcard after operator");
    ++c.pos;
    out.op = VersionOp::Wildcard;
    return out;
  }
  auto major = c.number("major version number");
  if (!major) return std::unexpected(major.error());
  out.major = *major;
  bool wild = false;
  // Minor and patch may be left off from the right: "1" leaves both unset, and "1.2" leaves patch
  // unset. A wildcard also leaves its part unset and ends the loop.
  for (auto* part : {&out.minor, &out.patch}) {
    if (c.peek() != '.') break;
    ++c.pos;
    const char* what = part == &out.minor ? "minor version number" : "patch version number";
    if (is_wildcard(c.peek())) {
      ++c.pos;
      wild = true;
      break;
    }
    auto n = c.number(what);
    if (!n) return std::unexpected(n.error());
    *part = *n;
  }
  // Reached by "1.*.*", where the loop stopped at the first wildcard. "1.*.3" fails, since no
  // number may follow one.
  if (wild && c.peek() == '.') {
    ++c.pos;
    if (!is_wildcard(c.peek())) return ql_core::fail("unexpected number after wildcard");
    ++c.pos;
  }
  // "1.2.*" and "=1.2.*" become Wildcard. Other operators stay, so ">=1.*" yields the same
  // comparator as ">=1".
  if (wild && (out.op == VersionOp::Exact || !has_op)) out.op = VersionOp::Wildcard;
  if (c.peek() == '-') {
    // patch is unset for a short or wildcard version, so "1.2-beta" and "1.*-beta" both fail.
    if (!out.patch) return ql_core::fail("pre-release needs a full major.minor.patch version");
    ++c.pos;
    auto pre = c.identifiers("pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    out.pre = std::move(*pre);
  }
  if (c.peek() == '+') {
    if (!out.patch) return ql_core::fail("build metadata needs a full major.minor.patch version");
    ++c.pos;
    // Build metadata is checked for form and then dropped; the comparator does not keep it.
    auto build = c.identifiers("build metadata", false);
    if (!build) return std::unexpected(build.error());
  }
  return out;
}

}  // namespace

ql_core::Result<Version> parse_version(std::string_view text) {
  Cursor c{text};
  if (text.empty()) return ql_core::fail("empty string, expected a semver version");
  Version v;
  auto major = c.number("major version number");
  if (!major) return std::unexpected(major.error());
  v.major = *major;
  for (auto [slot, what] : {std::pair{&v.minor, "minor version number"}, std::pair{&v.patch, "patch version number"}}) {
    // All three numbers are required: "1.2" ends here with an unexpected end of input.
    if (c.peek() != '.') return ql_core::fail(c.unexpected(fmt::format("{} (expected \".\")", what)));
    ++c.pos;
    auto n = c.number(what);
    if (!n) return std::unexpected(n.error());
    *slot = *n;
  }
  // The pre-release has to be tried before "+". In "1.2.3+b-1" the "-" belongs to the build
  // identifier "b-1".
  if (c.peek() == '-') {
    ++c.pos;
    auto pre = c.identifiers("pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (c.peek() == '+') {
    ++c.pos;
    auto build = c.identifiers("build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  // Anything left over is an error, trailing spaces included.
  if (!c.eof()) return ql_core::fail(c.unexpected("version"));
  return v;
}

ql_core::Result<VersionReq> parse_version_req(std::string_view text) {
  Cursor c{text};
  VersionReq out;
  c.skip_space();
  if (c.eof()) return ql_core::fail("empty string, expected a semver version requirement");
  for (;;) {
    // After a trailing comma, as in ">=1,", this call finds no digits and fails, so an empty piece
    // is not skipped.
    auto one = comparator(c);
    if (!one) return std::unexpected(one.error());
    out.comparators.push_back(std::move(*one));
    c.skip_space();
    if (c.eof()) break;
    // Spaces do not separate comparators: ">=1 <2" fails here, ">=1, <2" gives two.
    if (c.peek() != ',') return ql_core::fail(c.unexpected("version requirement (expected \",\")"));
    ++c.pos;
  }
  return out;
}

}  // namespace de_dudu
