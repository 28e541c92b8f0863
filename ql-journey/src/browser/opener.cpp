/*
 * Opens a page in the held browser and hands it back behind the PageOps interface, passing any
 * opening error through unchanged.
 */
#include "ql_journey/browser/opener.h"

#include "ql_journey/browser/page.h"
#include "ql_journey/browser/page_ops.h"

namespace ql_journey {

asio::awaitable<OpResult<std::shared_ptr<PageOps>>> BrowserOpener::open_page(
    std::vector<std::string> allow_hosts, Viewport viewport, std::shared_ptr<RunControl> control) {
  // Qualified, since the bare name would find this member instead of the free function.
  auto page = co_await ql_journey::open_page(browser_, viewport, std::move(allow_hosts),
                                             std::move(control));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return std::make_shared<BrowserPage>(std::move(*page));
}

}  // namespace ql_journey
