#pragma once
// The engine a browser run borrows: pages of a started browser, each in its own context.
#include <memory>

#include "ql_journey/browser/browser.h"
#include "ql_journey/run/runner.h"

namespace ql_journey {

// Runs on `browser` open their pages through `open_page`; the opener keeps the browser alive
// as long as a run holds it.
EngineRef browser_engine(std::shared_ptr<BrowserProcess> browser);

}  // namespace ql_journey
