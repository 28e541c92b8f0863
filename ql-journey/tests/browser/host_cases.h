#pragma once
// Host readings the guard must share with the browser (Debian's Chromium): the URL standard's
// parser tests, where the browser reads some of them otherwise, and our own table of the host
// cases that matter. The unit test runs them through our parser on each platform; the browser
// test checks every reading here against the browser itself.
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_journey/browser/guard.h"

namespace host_cases {

// Scripts/setup unpacks the standard's tests (from Debian's package of a URL library's sources).
inline constexpr const char* kUrlTestData = QL_SOURCE_DIR "/deps/url_2.3.1/urltestdata.json";

// What reading a URL gives: its host (empty for none), or a failure.
struct Reading {
  bool failure = false;
  std::string host;
  bool operator==(const Reading&) const = default;
};
inline const Reading kFail{true, {}};
inline Reading host(std::string h) {
  return {false, std::move(h)};
}
inline std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return os << (r.failure ? std::string("failure") : "host \"" + r.host + "\"");
}

struct Case {
  std::string input;
  std::optional<std::string> base;
  Reading expected;
  // What a platform whose IDNA is not the browser's gives instead (see the tables).
  std::optional<Reading> platform;
  // The whole URL as the standard serialises it, where the standard's tests give it.
  std::optional<std::string> href;
};

inline std::string describe(const Case& c) {
  return "input: " + nlohmann::json(c.input).dump() +
         (c.base ? " base: " + nlohmann::json(*c.base).dump() : std::string());
}

// The URL as our parser serialises it; none when it does not parse.
inline std::optional<std::string> serialised_by_ours(const Case& c) {
  std::optional<ql_journey::Url> base;
  if (c.base) {
    auto b = ql_journey::parse_url(*c.base);
    if (!b) return std::nullopt;
    base = *b;
  }
  auto url = ql_journey::parse_url(c.input, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return ql_journey::serialize_url(*url);
}

inline Reading read_with_ours(const Case& c) {
  std::optional<ql_journey::Url> base;
  if (c.base) {
    auto b = ql_journey::parse_url(*c.base);
    if (!b) return kFail;
    base = *b;
  }
  auto url = ql_journey::parse_url(c.input, base ? &*base : nullptr);
  if (!url) return kFail;
  return host(url->host.value_or(""));
}

// Cases of the standard's tests that the browser reads otherwise; the guard reads them as the
// browser does.
inline const std::vector<Case>& browser_readings() {
  static const std::vector<Case> cases = {
      // An all-ASCII name is used as written, even an "xn--" label that is no Punycode.
      {"http://a.b.c.xn--pokxncvks", "about:blank", host("a.b.c.xn--pokxncvks")},
      {"http://a.b.c.XN--pokxncvks", "about:blank", host("a.b.c.xn--pokxncvks")},
      {"http://a.b.c.Xn--pokxncvks", "about:blank", host("a.b.c.xn--pokxncvks")},
      {"http://10.0.0.xn--pokxncvks", "about:blank", host("10.0.0.xn--pokxncvks")},
      {"http://10.0.0.XN--pokxncvks", "about:blank", host("10.0.0.xn--pokxncvks")},
      {"http://10.0.0.xN--pokxncvks", "about:blank", host("10.0.0.xn--pokxncvks")},
      {"file://xn--/p", "about:blank", host("xn--")},
      // An asterisk in a name is escaped.
      {"http://!\"$&'()*+,-.;=_`{}~/", "about:blank", host("!\"$&'()%2A+,-.;=_`{}~")},
      {"wss://!\"$&'()*+,-.;=_`{}~/", "about:blank", host("!\"$&'()%2A+,-.;=_`{}~")},
  };
  return cases;
}

// Cases the browser reads where the standard, and so the guard, refuses; `expected` is the
// browser's reading, which the browser test confirms. These are names no lookup finds (spaces
// kept escaped) and percent signs written in full width, which the browser decodes a second
// time: refusing them only keeps a page from a name the guard cannot vouch for.
inline const std::vector<Case>& refused_by_the_guard() {
  static const std::vector<Case> cases = {
      {"http://example example.com", "http://other.com/", host("example%20example.com")},
      {"http://GOO\u00a0\u3000goo.com", "http://other.com/", host("goo%20%20goo.com")},
      {"http://192.168.0.1 hello", "http://other.com/", host("192.168.0.1%20hello")},
      {"https://x x:12", "about:blank", host("x%20x")},
      {"http://a b/", "about:blank", host("a%20b")},
      {"http://ho%20st/", "about:blank", host("ho%20st")},
      {"http://a\u00A0b/", std::nullopt, host("a%20b")},
      {"http://\uff05\uff14\uff11.com", "http://other.com/", host("a.com")},
      {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", "http://other.com/", host("a.com")},
  };
  return cases;
}

// File URLs whose host the browser reads otherwise ("localhost" kept, a drive letter after
// "//" refused). The guard never lets a page load a file URL, whatever its host, so these
// keep the standard's reading; `expected` is the browser's.
inline const std::vector<Case>& file_hosts_read_otherwise() {
  static const std::vector<Case> cases = {
      {"file://localhost", "file:///tmp/mock/path", host("localhost")},
      {"file://localhost/", "file:///tmp/mock/path", host("localhost")},
      {"file://localhost/test", "file:///tmp/mock/path", host("localhost")},
      {"//C|/foo/bar", "file:///tmp/mock/path", kFail},
      {"//d:", "file:///C:/a/b", kFail},
      {"//d:/..", "file:///C:/a/b", kFail},
      {"//C:/", "file://host/", kFail},
      {"file://C:/", "file://host/", kFail},
      {"file://C|/", "about:blank", kFail},
  };
  return cases;
}

// Our own table: how the browser reads hosts through IDNA mapping, the deviation characters,
// Punycode, invalid labels, percent-decoding, IPv4 number forms, IPv6, forbidden code points,
// trailing dots and lengths. Wine's IdnToAscii is not the browser's IDNA (nor Windows' own):
// it maps transitionally and checks neither Punycode nor bidi nor joiners, so where it differs
// `platform` gives its reading. It never names another host than the browser: where it would
// ("faß" as "fass"), the Windows build refuses the name instead.
inline std::vector<Case> own_cases() {
  const std::string l63(63, 'a');
  const Reading wine_refuses = kFail;
  auto fails_here_reads_on_wine = [](std::string h) { return std::optional<Reading>(host(std::move(h))); };
  std::vector<Case> cases = {
      // IDNA mapping: case, full-width forms, ideographic full stop, ignored code points.
      {"http://B\u00DCCHER.example/", {}, host("xn--bcher-kva.example")},
      {"http://\uFF45\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45\uFF0E\uFF43\uFF4F\uFF4D/", {}, host("example.com")},
      {"http://a\u3002b/", {}, host("a.b")},
      {"http://\u00ADexample.com/", {}, host("example.com")},
      {"http://a\u00ADb/", {}, host("ab")},
      {"http://ex\u200Bample.com/", {}, host("example.com")},
      {"http://a\u2028b/", {}, kFail},
      {"http://a\uFFFDb/", {}, kFail},
      // Deviation characters are kept (non-transitional), joiners only where their context
      // allows them.
      {"http://fa\u00DF.de/", {}, host("xn--fa-hia.de"), wine_refuses},
      {"http://FASS.de/", {}, host("fass.de")},
      {"http://\u03B2\u03CC\u03BB\u03BF\u03C2.com/", {}, host("xn--nxasmm1c.com"), wine_refuses},
      {"http://a\u200Db.example/", {}, kFail},
      {"http://a\u200Cb.example/", {}, kFail},
      {"http://\u0915\u094D\u200D\u0937.example/", {}, host("xn--11b2ezcw70k.example"), wine_refuses},
      // Punycode: ASCII labels as written, decoded only inside a name that needs mapping.
      {"http://xn--bcher-kva.example/", {}, host("xn--bcher-kva.example")},
      {"http://XN--BCHER-KVA.example/", {}, host("xn--bcher-kva.example")},
      {"http://xn--pokxncvks.example/", {}, host("xn--pokxncvks.example")},
      {"http://xn--a.example/", {}, host("xn--a.example")},
      {"http://xn--/", {}, host("xn--")},
      {"http://xn--ls8h.test/", {}, host("xn--ls8h.test")},
      {"http://\u00FC.xn--pokxncvks/", {}, kFail, fails_here_reads_on_wine("xn--tda.xn--pokxncvks")},
      // Labels: empty ones and hyphens anywhere are kept; a leading mark and a mixed
      // right-to-left label are not.
      {"http://a..b/", {}, host("a..b")},
      {"http://-a-.example/", {}, host("-a-.example")},
      {"http://ab--c.example/", {}, host("ab--c.example")},
      {"http://\u0300a.example/", {}, kFail, fails_here_reads_on_wine("xn--a-ubb.example")},
      {"http://\u05D0a.example/", {}, kFail, fails_here_reads_on_wine("xn--a-zhc.example")},
      {"http://a.\u05D0\u05D1/", {}, host("a.xn--4dbc")},
      {"http://\u05D0.1a/", {}, kFail, fails_here_reads_on_wine("xn--4db.1a")},
      // Percent-decoding comes before mapping.
      {"http://ex%41mple.com/", {}, host("example.com")},
      {"http://%C3%BC.example/", {}, host("xn--tda.example")},
      {"http://a%2eb/", {}, host("a.b")},
      {"http://%zz.example/", {}, kFail},
      {"http://a%2Fb/", {}, kFail},
      {"http://%FF.example/", {}, kFail},
      {"http://%25.example/", {}, kFail},
      {"http://a%2A/", {}, host("a%2A")},
      // IPv4 number forms.
      {"http://0x7f.1/", {}, host("127.0.0.1")},
      {"http://2130706433/", {}, host("127.0.0.1")},
      {"http://0177.0.0.1/", {}, host("127.0.0.1")},
      {"http://127.0.0.1./", {}, host("127.0.0.1")},
      {"http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11/", {}, host("127.0.0.1")},
      {"http://0x/", {}, host("0.0.0.0")},
      {"http://1.2.3.foo/", {}, host("1.2.3.foo")},
      {"http://256.0.0.1/", {}, kFail},
      {"http://0x100000000/", {}, kFail},
      {"http://1.2.3.4.5/", {}, kFail},
      {"http://1.2.3.09/", {}, kFail},
      {"http://foo.09/", {}, kFail},
      {"http://1.2.3.4../", {}, host("1.2.3.4..")},
      // IPv6: compressed, embedded IPv4 rewritten, no zones.
      {"http://[0:0::1]/", {}, host("[::1]")},
      {"http://[::FFFF:127.0.0.1]/", {}, host("[::ffff:7f00:1]")},
      {"http://[1:0:0:2::3:0]/", {}, host("[1::2:0:0:3:0]")},
      {"http://[::1%25lo]/", {}, kFail},
      {"http://[fe80::1%eth0]/", {}, kFail},
      {"http://[::1]x/", {}, kFail},
      {"http://[1::2::3]/", {}, kFail},
      {"http://[::1.2.3]/", {}, kFail},
      // Forbidden code points.
      {"http://a<b/", {}, kFail},
      {"http://a^b/", {}, kFail},
      {"http://a|b/", {}, kFail},
      {"http://a%00b/", {}, kFail},
      {"http://exa_mple.com/", {}, host("exa_mple.com")},
      {"http://*.example.com/", {}, host("%2A.example.com")},
      // Trailing dots are kept.
      {"http://example.com./", {}, host("example.com.")},
      {"http://example.com../", {}, host("example.com..")},
      {"http://./", {}, host(".")},
      {"http://../", {}, host("..")},
      // No DNS length limits, for labels, names or labels that grow in Punycode.
      {"http://" + l63 + "a.example/", {}, host(l63 + "a.example")},
      {"http://" + l63 + "." + l63 + "." + l63 + "." + l63 + "." + l63 + "/", {},
       host(l63 + "." + l63 + "." + l63 + "." + l63 + "." + l63)},
      {"http://" + std::string(60, 'a') + "\u00FC.example/", {}, host("xn--" + std::string(60, 'a') + "-3hg.example"),
       wine_refuses},
      // Relative forms that are a path on the base's host, and file URLs with no room for
      // credentials or a port.
      {"http:/example.com/", "http://example.org/foo/bar", host("example.org")},
      {"http:example.com/", "http://example.org/foo/bar", host("example.org")},
      {"http://user@/", {}, kFail},
      {"file://user@host/x", {}, kFail},
      {"file://host:80/x", {}, kFail},
      // Opaque hosts of other schemes.
      {"sc://u@h/", {}, host("h")},
      {"sc://h:/", {}, host("h")},
      {"sc://a\x7F" "b/", {}, host("a%7Fb")},
      {"sc://a%b/", {}, host("a%b")},
  };
  return cases;
}

// Cases of the standard's tests that Wine's IdnToAscii reads otherwise (see own_cases).
inline const std::vector<Case>& wine_readings() {
  static const std::vector<Case> cases = {
      {"https://fa\u00DF.ExAmPlE/", "about:blank", kFail, kFail},
  };
  return cases;
}

// The standard's tests, each with the reading the guard must give.
inline std::vector<Case> standard_cases() {
  std::ifstream in(kUrlTestData, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << kUrlTestData << " is missing: scripts/setup unpacks it";
    return {};
  }
  std::vector<Case> cases;
  for (const auto& entry : nlohmann::json::parse(in)) {
    if (!entry.is_object()) continue;  // the file's comments
    Case c;
    c.input = entry.at("input").get<std::string>();
    if (entry.at("base").is_string()) c.base = entry.at("base").get<std::string>();
    c.expected = entry.value("failure", false) ? kFail : host(entry.at("hostname").get<std::string>());
    if (entry.contains("href")) c.href = entry.at("href").get<std::string>();
    for (const auto& b : browser_readings())
      if (b.input == c.input && b.base == c.base) c.expected = b.expected;
    for (const auto& w : wine_readings())
      if (w.input == c.input && w.base == c.base) c.platform = w.platform;
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace host_cases
