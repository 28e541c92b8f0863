#pragma once
// The page opener of a launched browser: each run gets its own page (the spare one when it
// fits) driven through the surface operations.
#include <memory>

#include "ql_journey/browser/browser.h"
#include "ql_journey/run/runner.h"

namespace ql_journey {

class BrowserOpener : public PageOpener {
 public:
  explicit BrowserOpener(std::shared_ptr<BrowserProcess> browser) : browser_(std::move(browser)) {}
  asio::awaitable<OpResult<std::shared_ptr<PageOps>>> open_page(
      std::vector<std::string> allow_hosts, Viewport viewport,
      std::shared_ptr<RunControl> control) override;

 private:
  std::shared_ptr<BrowserProcess> browser_;
};

}  // namespace ql_journey
