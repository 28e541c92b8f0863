#include "ql_core/process.h"
#include "ql_journey/browser/browser.h"

namespace ql_journey {

// Program Files, LocalAppData and the search path, read as UTF-16: a user's folder may be
// named outside the code page.
ChromiumSearch platform_chromium_search() {
  return windows_chromium_search([](const std::string& name) { return ql_core::environment_variable(name); });
}

}  // namespace ql_journey
