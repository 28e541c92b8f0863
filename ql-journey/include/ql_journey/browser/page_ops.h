#pragma once
// The page operations the journey actions are made of: element queries, pointer and keyboard
// input, descriptions, screenshots, the condensed accessibility tree, navigation and the load
// waits; and BrowserPage, which offers them to the runner as a surface page.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_journey/browser/page.h"
#include "ql_journey/run/control.h"
#include "ql_journey/surface.h"

namespace ql_journey {

// These take the page by reference: await them while the page is alive.

// The selector engine run in the page: a function (kind, value) answering one element or null.
std::string_view selector_engine_script();

// One look, no waiting: the first visible match (else the first), or none. Desktop selectors
// are refused before anything is sent.
asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Page& page,
                                                                    const Selector& selector);

// Scrolls the element into view and answers the centre of its first box, or the failure
// "the element is not visible".
asio::awaitable<OpResult<Point>> element_center(const Page& page, const PageElement& element);
// The centre of the first quad of eight numbers in a "DOM.getContentQuads" answer.
std::optional<Point> first_quad_center(const nlohmann::json& answer);

asio::awaitable<OpStatus> dispatch_mouse_event(const Page& page, std::string type, double x,
                                               double y, std::uint32_t click_count);
// Move, then a press and a release per click (count 0 is one click).
asio::awaitable<OpStatus> click_at(const Page& page, double x, double y, std::uint32_t count);

// Clicks the element at its centre once the point hits it (or what it holds, one of its labels,
// the host of its closed shadow root), after a short wait for its box to hold still, and
// watches the press arrive from a world of its own. Until the deadline it waits for a control
// that is disabled or an element that is covered (scrolled to the middle once), then fails
// saying so; a press the page surely never got is sent once more, then is the error "the click
// did not reach the element". A press that would land elsewhere (the element moved after the
// aim) is kept from the page and the click aims again. An element the page took away or hid meanwhile is looked up
// `again` by that selector, when given, until the deadline.
asio::awaitable<OpStatus> click_element(const Page& page, const PageElement& element,
                                        std::uint32_t count, Instant deadline,
                                        const Selector* again = nullptr);

// { name, role, selector, tag, text, visible }; `visible` as the query saw it.
asio::awaitable<OpResult<nlohmann::json>> describe_page_element(const Page& page,
                                                                const PageElement& element,
                                                                const Selector& found_by);

// The viewport as PNG, or JPEG of the given quality.
asio::awaitable<OpResult<CapturedImage>> capture_page_screenshot(const Page& page,
                                                                 ImageFormat format);

// The browser's flat accessibility node list condensed into a tree of small objects: roles,
// names, values and states, without text fragments and unnamed wrappers. Bounded in depth,
// in nodes kept and in nodes visited.
nlohmann::json page_ax_tree(const nlohmann::json& nodes);
// Its words joined by single spaces (Unicode white space).
std::string collapse_whitespace(std::string_view text);

asio::awaitable<OpResult<nlohmann::json>> page_accessibility_tree(const Page& page);

// Resolves against the address the page last committed (the page is not asked), applies the
// host guard (a refusal ends the run and answers run over, sending nothing), navigates and
// waits for the new document's load.
asio::awaitable<OpStatus> navigate_page(const Page& page, std::string url);
// 50 ms, then 50 ms slices while the page is loading, until the run is over.
asio::awaitable<OpStatus> settle_page(const Page& page);
// { title, url }: a failed title read gives null, a failed URL read the empty text.
asio::awaitable<nlohmann::json> page_surface_info(const Page& page);
// Its routes, its target, its context, then its event task; never fails.
asio::awaitable<void> close_page(const Page& page);

// A run's page as the surface operations drive it.
class BrowserPage : public PageOps {
 public:
  explicit BrowserPage(Page page) : page_(std::move(page)) {}
  const Page& page() const { return page_; }

  asio::awaitable<OpResult<nlohmann::json>> page_command(std::string method,
                                                         nlohmann::json params) override;
  asio::awaitable<OpResult<nlohmann::json>> evaluate(std::string expression) override;
  asio::awaitable<OpResult<nlohmann::json>> call_function_on(
      const PageElement& element, std::string function_declaration,
      std::vector<nlohmann::json> args) override;
  asio::awaitable<OpResult<nlohmann::json>> insert_text_and_call(std::string text, const PageElement& element,
                                                                 std::string function_declaration,
                                                                 std::vector<nlohmann::json> args) override;
  asio::awaitable<OpResult<std::string>> page_url() override;
  asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Selector& s) override;
  asio::awaitable<OpResult<Point>> element_center(const PageElement& element) override;
  asio::awaitable<OpStatus> dispatch_mouse_event(std::string type, double x, double y,
                                                 std::uint32_t click_count) override;
  asio::awaitable<OpStatus> click_at(double x, double y, std::uint32_t count) override;
  asio::awaitable<OpStatus> click_element(const PageElement& element, std::uint32_t count,
                                          Instant deadline, const Selector* again) override;
  asio::awaitable<OpResult<nlohmann::json>> describe_element(const PageElement& element,
                                                             const Selector& found_by) override;
  asio::awaitable<OpStatus> navigate(std::string url) override;
  asio::awaitable<OpStatus> settle() override;
  asio::awaitable<OpResult<nlohmann::json>> accessibility_tree() override;
  asio::awaitable<nlohmann::json> surface_info() override;
  asio::awaitable<OpResult<CapturedImage>> capture_screenshot(ImageFormat format) override;
  asio::awaitable<void> close() override;
  std::shared_ptr<RunControl> run_control() const override { return page_.run; }
  bool crashed() const override { return page_.state && page_.state->crashed.load(); }
  bool connection_closed() const override { return page_.connection.is_closed(); }
  std::uint64_t documents() const override { return page_.state ? page_.state->documents.load() : 0; }
  std::optional<std::string> failed_navigation(std::optional<Instant> since = std::nullopt) const override;
  std::optional<std::string> pending_navigation() const override;
  bool connecting_navigation() const override;
  bool failing_navigation() const override;
  std::uint64_t navigations() const override;

 private:
  Page page_;
};

}  // namespace ql_journey
