// Reads arbitrary JSON as a served journey's browser and desktop targets. A browser target
// that reads must not lose what it held: reading its own JSON form gives it back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "de_dudu/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)de_dudu::read_served_desktop(value);
  auto browser = de_dudu::read_served_browser(value);
  if (!browser) {
    if (browser.error().message().empty()) std::abort();
    return 0;
  }
  nlohmann::json again = {{"startUrl", browser->start_url}, {"allowHosts", browser->allow_hosts}};
  if (browser->viewport) again["viewport"] = {browser->viewport->width, browser->viewport->height};
  auto back = de_dudu::read_served_browser(again);
  if (!back || !(*back == *browser)) std::abort();
  return 0;
}
