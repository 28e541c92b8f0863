/*
 * Adapts a shared browser process to the page-opening interface that the run engine is given. Each
 * request opens a page in that one process, and a failure is handed back as the error it came
 * with.
 */
#include "ql_journey/run/browser_opener.h"

#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"

namespace ql_journey {

namespace {

class BrowserOpener final : public PageOpener {
 public:
  explicit BrowserOpener(std::shared_ptr<BrowserProcess> browser) : browser_(std::move(browser)) {}

  asio::awaitable<OpResult<std::shared_ptr<PageOps>>> open_page(
      std::vector<std::string> allow_hosts, Viewport viewport,
      std::shared_ptr<RunControl> control) override {
    auto page = co_await ql_journey::open_page(browser_, viewport, std::move(allow_hosts),
                                               std::move(control));
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The opened page moves to the heap, so the caller owns it only through the interface.
    co_return std::static_pointer_cast<PageOps>(std::make_shared<BrowserPage>(std::move(*page)));
  }

 private:
  std::shared_ptr<BrowserProcess> browser_;
};

}  // namespace

EngineRef browser_engine(std::shared_ptr<BrowserProcess> browser) {
  return EngineRef{EngineRef::Browser{std::make_shared<BrowserOpener>(std::move(browser))}};
}

}  // namespace ql_journey
