/*
 * Describes where a Chromium-family browser may be found on a POSIX system: four fixed paths under
 * /usr/bin, and the same program names to try along the colon-separated search path.
 */
#include "ql_core/process.h"
#include "ql_journey/browser/browser.h"

namespace ql_journey {

ChromiumSearch platform_chromium_search() {
  ChromiumSearch s;
  s.env = [](const std::string& name) { return ql_core::environment_variable(name); };
  s.installs = {{"", "/usr/bin/chromium"},
                {"", "/usr/bin/chromium-browser"},
                {"", "/usr/bin/google-chrome-stable"},
                {"", "/usr/bin/google-chrome"}};
  s.path_names = {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"};
  s.path_separator = ':';
  return s;
}

}  // namespace ql_journey
