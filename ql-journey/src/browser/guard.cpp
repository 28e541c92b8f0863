#include "ql_journey/browser/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uidna.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ql_core/utf8.h"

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
  std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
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
  if (ascii) return ascii_lowercase(domain);
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                           &err);
  }();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by browsers.
  constexpr std::uint32_t lenient = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~lenient) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The host of a special (non-file) URL, serialised; none when it does not parse.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (!ql_core::is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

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

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  UrlParts parts;
  parts.scheme = ascii_lowercase(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool special = is_special(parts.scheme);

  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (parts.scheme == "file") {
    // Only "file://" starts a host, and a drive letter there ("file://C:/") is a path.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return parts;
    rest.remove_prefix(2);
    std::string_view h = rest.substr(0, rest.find_first_of("/\\?#"));
    if (h.size() == 2 && is_ascii_alpha(h[0]) && (h[1] == ':' || h[1] == '|')) return parts;
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return parts;  // an opaque path: no host
  }
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  // Host and port: a colon outside brackets starts the port.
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
  if (host_end < authority.size()) {
    std::string_view port = authority.substr(host_end + 1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
    auto digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos &&
        (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535))
      return std::nullopt;
  }

  if (parts.scheme == "file") {
    // A file URL's host may be empty; "localhost" means none.
    if (!host.empty()) {
      auto h = parse_special_host(host);
      if (!h) return std::nullopt;
      if (*h != "localhost") parts.host = std::move(*h);
    }
    return parts;
  }
  if (special) {
    auto h = parse_special_host(host);
    if (!h) return std::nullopt;
    parts.host = std::move(*h);
    return parts;
  }
  // Opaque host of another scheme: kept as written.
  if (!host.empty()) parts.host = std::string(host);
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

std::vector<std::string> effective_allow_hosts(std::string_view start_url,
                                               const std::vector<std::string>& allow_hosts) {
  std::vector<std::string> list;
  for (const auto& entry : allow_hosts) {
    auto h = normalize_host(entry);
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

bool host_allowed(const std::vector<std::string>& allow_list, std::string_view url) {
  auto parts = parse_url_parts(url);
  if (!parts) return false;
  const auto& scheme = parts->scheme;
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == "javascript" ||
      scheme == "chrome-error")
    return true;
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  if (!parts->host) return false;
  std::string host = normalize_host(*parts->host);
  for (const auto& entry : allow_list) {
    if (entry.starts_with("*.")) {
      std::string_view suffix = std::string_view(entry).substr(2);
      if (host.size() > suffix.size() && host.ends_with(suffix) &&
          host[host.size() - suffix.size() - 1] == '.')
        return true;
    } else if (host == entry) {
      return true;
    }
  }
  return false;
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

bool guard_paused_request(const CdpEvent& event, const std::string& target_id,
                          const std::vector<std::string>& allow_list, RunControl& run,
                          const CdpConnection& connection) {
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
  answer_paused_request(event.session_id, std::move(request_id), allowed, connection);
  return allowed;
}

}  // namespace ql_journey
