// Reads arbitrary bytes as a URL the way the host guard does. An input with a "\0" is a base
// URL, then the URL to read against it; else the URL alone. A URL that reads serialises to a
// text that reads back to itself (the URL standard's idempotence), its host stays what the
// guard's normalisation keeps, and an allow list made of that host admits the URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_journey/browser/guard.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool is_guarded(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ql_journey;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view base_text;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    base_text = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  auto base = parse_url(base_text);
  auto url = parse_url(input, base ? &*base : nullptr);
  (void)resolve_url(base_text, input);
  if (!url) {
    check(!url.error().empty());
    check(!base || !parse_url_parts(input) || url.error() != "relative URL without a base");
    return 0;
  }
  const std::string text = serialize_url(*url);
  auto again = parse_url(text);
  check(again.has_value());
  check(serialize_url(*again) == text);

  auto parts = parse_url_parts(text);
  check(parts && parts->scheme == url->scheme);
  if (is_guarded(parts->scheme) && parts->host) {
    check(host_or_text(text) == *parts->host);
    // A host of dots alone normalises to nothing, which no allow list holds.
    const std::string host = normalize_host(*parts->host);
    check(normalize_host(host) == host);
    check(host_allowed(effective_allow_hosts(text, {}), text) == !host.empty());
    check(host_allowed({host}, text));
  }
  return 0;
}
