#include "ql_journey/browser/guard.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "ql_core/utf8.h"
#include "browser/idna.h"
#include "ql_journey/browser/gate.h"

namespace ql_journey {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;  // only a bare "0x" or "0" prefix stands for zero
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) return v;  // large enough to be refused, no overflow
  }
  return v;
}

// The host's labels between dots, empty ones included.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view inner) {
  // Digits, colons and dots only: the system's parser would also take a zone or a port.
  if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v6(std::string(inner), ec);
  if (ec) return std::nullopt;
  const auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The browser maps only names with non-ASCII in them: an all-ASCII name is used as it is,
  // lower-cased, even with an "xn--" label that is no valid Punycode.
  if (ascii) return ascii_lowercase(domain);
  return uts46_to_ascii(domain);
}

}  // namespace

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Decodes the code point starting at s[i] (or ending at s[i] when backwards); returns its
// length in bytes, 0 when the bytes there are not a valid sequence.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size() || !ql_core::is_valid_utf8(s.substr(i, n))) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

std::string_view trim_white_space(std::string_view s) {
  for (;;) {
    std::uint32_t cp = 0;
    if (s.empty()) return s;
    std::size_t n = decode_at(s, 0, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    // Find the start of the last code point.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    std::uint32_t cp = 0;
    std::size_t n = decode_at(s, i, cp);
    if (n == 0 || i + n != s.size() || !is_unicode_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// The failure texts of the URL reader.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

using HostResult = std::expected<std::string, std::string_view>;

// The host of a special URL, serialised, or why it does not parse.
HostResult read_special_host(std::string_view input) {
  if (input.empty()) return std::unexpected(kEmptyHost);
  if (input.front() == '[') {
    if (input.back() != ']') return std::unexpected(kBadIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(kBadIpv6);
    return *v6;
  }
  std::string domain = percent_decode(input);
  if (!ql_core::is_valid_utf8(domain)) return std::unexpected(kBadIdn);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(kBadIdn);
  if (ascii->empty()) return std::unexpected(kEmptyHost);
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected(kBadDomainChar);
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(kBadIpv4);
    return *v4;
  }
  // The browser escapes an asterisk in a name (it reaches the network as "%2A").
  std::string host;
  for (char c : *ascii) c == '*' ? host.append("%2A") : host.append(1, c);
  return host;
}

// The percent-encode sets of the URL standard, as tests on one byte.
bool in_c0_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

std::string percent_encode(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c))
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(ch);
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool single_dot(std::string_view s) {
  return s == "." || ascii_lowercase(s) == "%2e";
}
bool double_dot(std::string_view s) {
  auto l = ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Appends the segments of a hierarchical path to `path`, resolving "." and "..".
void append_path(std::vector<std::string>& path, std::string_view input, bool special,
                 bool is_file) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    std::string_view segment = input.substr(start, end - start);
    bool last = end >= input.size();
    if (double_dot(segment)) {
      if (!path.empty() && !(is_file && path.size() == 1 && is_drive_letter(path[0])))
        path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      std::string encoded = percent_encode(segment, in_path_set);
      if (is_file && path.empty() && is_drive_letter(encoded)) encoded[1] = ':';
      path.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
}

// Splits "?query#fragment" off the end of `rest`.
void take_query_and_fragment(std::string_view& rest, Url& url, bool special) {
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), special ? in_special_query_set : in_query_set);
    rest = rest.substr(0, q);
  }
}

// The code points no host may hold, not even an opaque one (tabs and newlines are gone by now).
bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == ' ' || (c != '%' && c > 0x20 && c < 0x7F && forbidden_domain_char(c));
}

// Reads "userinfo@host:port" of `url`'s scheme.
std::expected<void, std::string_view> read_authority(std::string_view authority, Url& url,
                                                     bool special) {
  if (url.scheme == "file") {
    // A file URL's authority is all host: no credentials, no port.
    if (authority.empty()) {
      url.host = "";
      return {};
    }
    auto h = read_special_host(authority);
    if (!h) return std::unexpected(h.error());
    url.host = *h == "localhost" ? std::string() : *h;
    return {};
  }
  const bool credentials = authority.find('@') != std::string_view::npos;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    url.username = percent_encode(info.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos)
      url.password = percent_encode(info.substr(colon + 1), in_userinfo_set);
  }
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, host_end);
  // Credentials or a port need a host to go with.
  if (host.empty() && (credentials || host_end < authority.size()))
    return std::unexpected(kEmptyHost);
  if (host_end < authority.size()) {
    std::string_view port = authority.substr(host_end + 1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::unexpected(kBadPort);
    if (!port.empty()) {
      auto digits = port.find_first_not_of('0');
      std::uint32_t value = 0;
      if (digits != std::string_view::npos) {
        if (port.size() - digits > 5) return std::unexpected(kBadPort);
        value = static_cast<std::uint32_t>(std::stoul(std::string(port.substr(digits))));
        if (value > 65535) return std::unexpected(kBadPort);
      }
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (special) {
    auto h = read_special_host(host);
    if (!h) return std::unexpected(h.error());
    url.host = std::move(*h);
    return {};
  }
  // An opaque host: kept as written, control bytes encoded.
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::unexpected(kBadIpv6);
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::unexpected(kBadIpv6);
    url.host = *v6;
    return {};
  }
  for (char c : host)
    if (forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected(kBadDomainChar);
  url.host = percent_encode(host, in_c0_set);
  return {};
}

bool is_slash(char c, bool special) {
  return c == '/' || (special && c == '\\');
}

// The authority, path, query and fragment after "scheme://" (the slashes already gone).
std::expected<Url, std::string> read_after_scheme(std::string_view rest, Url url, bool special) {
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto a = read_authority(authority, url, special); !a)
    return std::unexpected(std::string(a.error()));
  if (special && url.host && url.host->empty()) return std::unexpected(std::string(kEmptyHost));
  rest.remove_prefix(authority.size());
  take_query_and_fragment(rest, url, special);
  // A path begins with its slash: "foo://host/" keeps an empty one, "foo://host" has none.
  const bool slash = !rest.empty() && is_slash(rest[0], special);
  if (slash) rest.remove_prefix(1);
  if (slash || special) append_path(url.path, rest, special, false);
  return url;
}

// "C:", "c|" or such followed by the end, a slash, a query or a fragment.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

// What follows "file:", or a whole reference against a file URL. Without "//" a file base
// lends its host, and its path as a relative path's base, or just its drive letter to a path
// of one slash.
std::expected<Url, std::string> read_file(std::string_view rest, Url url, const Url* base) {
  const bool file_base = base && base->scheme == "file";
  url.host = "";
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // "file://C:/x": no host, the drive letter begins the path.
    if (!is_drive_letter(authority)) {
      if (auto a = read_authority(authority, url, true); !a) return std::unexpected(std::string(a.error()));
      rest.remove_prefix(authority.size());
    }
    take_query_and_fragment(rest, url, true);
    if (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
  } else if (!rest.empty() && is_slash(rest[0], true)) {
    rest.remove_prefix(1);
    if (file_base) {
      url.host = base->host;
      if (!starts_with_drive_letter(rest) && !base->path.empty() &&
          is_drive_letter(base->path[0]) && base->path[0][1] == ':')
        url.path.push_back(base->path[0]);
    }
    take_query_and_fragment(rest, url, true);
  } else if (file_base) {
    url.host = base->host;
    url.path = base->path;
    url.query = base->query;
    if (rest.empty()) return url;
    if (rest[0] == '#') {
      url.fragment = percent_encode(rest.substr(1), in_fragment_set);
      return url;
    }
    url.query.reset();
    take_query_and_fragment(rest, url, true);
    if (rest.empty() && url.query) return url;  // "?x": the base's path, a query of its own
    if (starts_with_drive_letter(rest))
      url.path.clear();
    else if (!url.path.empty() && !(url.path.size() == 1 && is_drive_letter(url.path[0])))
      url.path.pop_back();
  } else {
    take_query_and_fragment(rest, url, true);
  }
  append_path(url.path, rest, true, true);
  return url;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  if (input.size() > 0xFFFFFFFFull) return std::unexpected(std::string(kTooLong));
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };

  Url url;
  std::string_view rest = text;
  std::size_t colon = 0;
  if (!text.empty() && is_ascii_alpha(text[0])) {
    colon = 1;
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
      ++colon;
    if (colon >= text.size() || text[colon] != ':') colon = 0;
  }

  bool relative = colon == 0;
  if (!relative) {
    url.scheme = ascii_lowercase(std::string_view(text).substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else {
    if (!base) return fail(kNoBase);
    if (base->opaque_path) {
      if (!rest.starts_with('#')) return fail(kNoBase);
      url = *base;
      url.fragment = percent_encode(rest.substr(1), in_fragment_set);
      return url;
    }
    url.scheme = base->scheme;
  }
  bool special = is_special(url.scheme);
  if (url.scheme == "file") return read_file(rest, std::move(url), base);

  // A special URL of the base's scheme is relative to the base unless "//" follows the
  // scheme: "http:/x" is a path on the base's host.
  if (!relative && special && base && base->scheme == url.scheme &&
      !rest.starts_with("//"))
    relative = true;

  if (!relative) {
    if (special) {
      while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
      rest.remove_prefix(2);
    } else {
      take_query_and_fragment(rest, url, false);
      if (rest.starts_with('/')) {
        rest.remove_prefix(1);
        append_path(url.path, rest, false, false);
      } else {
        url.opaque_path = true;
        url.opaque = percent_encode(rest, in_c0_set);
      }
      return url;
    }
    return read_after_scheme(rest, std::move(url), special);
  }

  // Relative to the base: an authority, an absolute path, a query, a fragment or a path.
  if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
    rest.remove_prefix(2);
    if (special)
      while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    return read_after_scheme(rest, std::move(url), special);
  }
  url.username = base->username;
  url.password = base->password;
  url.host = base->host;
  url.port = base->port;
  if (rest.empty()) {
    url.path = base->path;
    url.query = base->query;
    return url;
  }
  if (rest[0] == '#') {
    url.path = base->path;
    url.query = base->query;
    url.fragment = percent_encode(rest.substr(1), in_fragment_set);
    return url;
  }
  if (rest[0] == '?') {
    url.path = base->path;
    take_query_and_fragment(rest, url, special);
    return url;
  }
  take_query_and_fragment(rest, url, special);
  if (is_slash(rest[0], special)) {
    rest.remove_prefix(1);
  } else {
    url.path = base->path;
    if (!url.path.empty()) url.path.pop_back();
  }
  append_path(url.path, rest, special, false);
  return url;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    out += "/.";
  }
  if (url.opaque_path) {
    out += url.opaque;
  } else {
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view input) {
  auto parsed_base = parse_url(base, nullptr);
  std::expected<Url, std::string> target = std::unexpected(std::string(kNoBase));
  if (parsed_base) target = parse_url(input, &*parsed_base);
  if (!target) target = parse_url(input, nullptr);
  if (!target) return std::unexpected(target.error());
  return serialize_url(*target);
}

std::optional<UrlParts> parse_url_parts(std::string_view text) {
  auto url = parse_url(text, nullptr);
  if (!url) return std::nullopt;
  UrlParts parts;
  parts.scheme = url->scheme;
  if (url->host && !url->host->empty()) parts.host = *url->host;
  return parts;
}

std::string normalize_host(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string lowered = ascii_lowercase(s);
  std::string_view h = lowered;
  if (h.starts_with("[")) {
    h.remove_prefix(1);
    auto close = h.find(']');
    return std::string(h.substr(0, close));
  }
  if (std::count(h.begin(), h.end(), ':') == 1) {
    auto colon = h.find(':');
    auto port = h.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), is_ascii_digit))
      return std::string(h.substr(0, colon));
  }
  return lowered;
}

namespace {

// An entry in the form the hosts it is compared with take: read as the URL parser reads a host
// (international names in their ASCII form, IPv4 and IPv6 addresses in their canonical forms),
// then normalised. What the parser cannot read as a host, a full URL say, stays as it is and
// matches nothing.
std::string allow_entry(std::string_view text) {
  std::string entry = normalize_host(text);
  const bool wildcard = entry.starts_with("*.");
  std::string_view host = std::string_view(entry).substr(wildcard ? 2 : 0);
  auto read = read_special_host(host.find(':') == std::string_view::npos
                                    ? std::string(host)
                                    : "[" + std::string(host) + "]");
  if (!read) return entry;
  std::string normal = normalize_host(*read);
  if (normal.empty()) return entry;
  return wildcard ? "*." + normal : normal;
}

}  // namespace

std::vector<std::string> effective_allow_hosts(std::string_view start_url,
                                               const std::vector<std::string>& allow_hosts) {
  std::vector<std::string> list;
  for (const auto& text : allow_hosts) {
    auto h = allow_entry(text);
    if (!h.empty()) list.push_back(std::move(h));
  }
  if (auto parts = parse_url_parts(start_url); parts && parts->host) {
    auto h = normalize_host(*parts->host);
    if (!h.empty()) list.push_back(std::move(h));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

namespace {

bool web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// The entry of the list that admits a normalised host: its exact entry ahead of any wildcard.
std::optional<std::string> entry_for_host(const std::vector<std::string>& allow_list,
                                          std::string_view host) {
  if (!host.starts_with("*.") &&
      std::find(allow_list.begin(), allow_list.end(), host) != allow_list.end())
    return std::string(host);
  for (const auto& entry : allow_list) {
    if (!entry.starts_with("*.")) continue;
    std::string_view suffix = std::string_view(entry).substr(2);
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        host[host.size() - suffix.size() - 1] == '.')
      return entry;
  }
  return std::nullopt;
}

}  // namespace

bool host_allowed(const std::vector<std::string>& allow_list, std::string_view url) {
  auto parts = parse_url_parts(url);
  if (!parts) return false;
  const auto& scheme = parts->scheme;
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == "javascript" ||
      scheme == "chrome-error")
    return true;
  if (!web_scheme(scheme) || !parts->host) return false;
  return entry_for_host(allow_list, normalize_host(*parts->host)).has_value();
}

std::optional<std::string> admitting_entry(const std::vector<std::string>& allow_list,
                                           std::string_view url) {
  auto parts = parse_url_parts(url);
  if (!parts || !web_scheme(parts->scheme) || !parts->host) return std::nullopt;
  return entry_for_host(allow_list, normalize_host(*parts->host));
}

std::string host_or_text(std::string_view url) {
  auto parts = parse_url_parts(url);
  if (parts && parts->host) return *parts->host;
  return std::string(url);
}

std::string navigation_refused_message(std::string_view url) {
  return fmt::format("host guard: navigation to {} is outside allowHosts ({})", host_or_text(url),
                     url);
}

void answer_paused_request(std::optional<std::string> session_id, nlohmann::json request_id,
                           bool allowed, const CdpConnection& connection) {
  if (!connection.valid()) return;
  nlohmann::json params = nlohmann::json::object();
  params["requestId"] = std::move(request_id);
  std::string method = "Fetch.continueRequest";
  if (!allowed) {
    method = "Fetch.failRequest";
    params["errorReason"] = "BlockedByClient";
  }
  asio::co_spawn(
      connection.executor(),
      send_cdp_command(connection, std::move(session_id), std::move(method), std::move(params)),
      asio::detached);
}

std::optional<std::pair<std::string, std::uint16_t>> url_host_port(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty() || !web_scheme(parsed->scheme)) return std::nullopt;
  const bool secure = parsed->scheme == "https" || parsed->scheme == "wss";
  return std::pair{*parsed->host, parsed->port.value_or(secure ? 443 : 80)};
}

bool browser_refuses_port(std::uint16_t port) {
  // The ports the web's fetching rules keep every page from (mail, news, chat, file sharing...).
  static constexpr std::uint16_t kRefused[] = {
      0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
      42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,
      113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,
      513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,
      989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566,
      6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  return std::find(std::begin(kRefused), std::end(kRefused), port) != std::end(kRefused);
}

std::string_view fetch_error_reason(std::string_view cause) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"net::ERR_CONNECTION_REFUSED", "ConnectionRefused"},
      {"net::ERR_NAME_NOT_RESOLVED", "NameNotResolved"},
      {"net::ERR_CONNECTION_TIMED_OUT", "TimedOut"},
      {"net::ERR_CONNECTION_RESET", "ConnectionReset"},
      {"net::ERR_ADDRESS_UNREACHABLE", "AddressUnreachable"},
      {"net::ERR_INTERNET_DISCONNECTED", "InternetDisconnected"},
      {"net::ERR_CONNECTION_FAILED", "ConnectionFailed"},
  };
  for (const auto& [name, reason] : kReasons)
    if (name == cause) return reason;
  return "Failed";
}

namespace {

// A document's request is let go once the gate has connected its site, or failed as that
// connection failed.
asio::awaitable<void> answer_document_request(std::optional<std::string> session_id,
                                              nlohmann::json request_id, std::shared_ptr<HostGate> gate,
                                              std::pair<std::string, std::uint16_t> site,
                                              CdpConnection connection) {
  std::optional<std::string> failed;
  try {
    failed = co_await gate->prepare(std::move(site.first), site.second);
  } catch (const std::exception&) {
    // Out of resources: the browser's own connection meets what there is to meet.
  }
  gate.reset();
  nlohmann::json params = nlohmann::json::object();
  params["requestId"] = std::move(request_id);
  std::string method = "Fetch.continueRequest";
  if (failed) {
    method = "Fetch.failRequest";
    params["errorReason"] = std::string(fetch_error_reason(*failed));
  }
  co_await send_cdp_command(connection, std::move(session_id), std::move(method), std::move(params));
}

}  // namespace

bool guard_paused_request(const CdpEvent& event, const std::string& target_id,
                          const std::vector<std::string>& allow_list, RunControl& run,
                          const CdpConnection& connection, std::shared_ptr<HostGate> gate) {
  nlohmann::json request_id = nullptr;
  std::string url;
  std::string resource_type;
  std::string frame_id;
  bool frame_is_string = false;
  if (event.params.is_object()) {
    if (auto it = event.params.find("requestId"); it != event.params.end()) request_id = *it;
    if (auto req = event.params.find("request"); req != event.params.end() && req->is_object())
      if (auto u = req->find("url"); u != req->end() && u->is_string()) url = u->get<std::string>();
    if (auto it = event.params.find("resourceType"); it != event.params.end() && it->is_string())
      resource_type = it->get<std::string>();
    if (auto it = event.params.find("frameId"); it != event.params.end() && it->is_string()) {
      frame_id = it->get<std::string>();
      frame_is_string = true;
    }
  }
  bool allowed = host_allowed(allow_list, url);
  if (!allowed) {
    if (resource_type == "Document" && frame_is_string && frame_id == target_id) {
      run.end(EndReason{navigation_refused_message(url), std::nullopt, false,
                        ql_core::RunResult::Error});
    } else {
      run.note_blocked_host(host_or_text(url));
    }
  }
  if (allowed && gate && resource_type == "Document" && connection.valid()) {
    // A port the browser refuses is not connected to: the browser names it so itself.
    if (auto site = url_host_port(url); site && !browser_refuses_port(site->second)) {
      asio::co_spawn(connection.executor(),
                     answer_document_request(event.session_id, std::move(request_id), std::move(gate),
                                             std::move(*site), connection),
                     asio::detached);
      return true;
    }
  }
  answer_paused_request(event.session_id, std::move(request_id), allowed, connection);
  return allowed;
}

}  // namespace ql_journey
