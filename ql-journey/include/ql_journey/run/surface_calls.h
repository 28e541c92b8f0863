#pragma once
// The surface operations a run calls, dispatched on the kind of surface: the page half goes to
// the page's operations, the desktop half becomes worker requests. Waiting ones poll and stop
// with run over once the run's control block says the run has ended.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_journey/surface.h"

namespace ql_journey::surface_calls {

// The word a state has in messages on this kind of surface ("attached" on a page is
// "present" on a desktop).
std::string_view wait_state_word(WaitState state, bool desktop);

// Polls until the selector's element meets the state or the deadline passes ("{} did not
// become {} within {}s"); the state is tested at least once. Answers the element, or nothing
// when "hidden" is met by the absence of any element.
asio::awaitable<OpResult<std::optional<ElementHandle>>> wait_for(Surface& surface,
                                                                 const Selector& selector,
                                                                 WaitState state, Instant deadline,
                                                                 RunControl& control,
                                                                 const RunTuning& tuning);

// One look for the element, no waiting.
asio::awaitable<OpResult<std::optional<ElementHandle>>> find_element(Surface& surface,
                                                                     const Selector& selector);

// The description the script gets of an element; "element of another target" for an element
// of the other kind of surface.
asio::awaitable<OpResult<nlohmann::json>> describe_element(Surface& surface,
                                                           const ElementHandle& element,
                                                           const Selector& found_by);

// { automationId, enabled, name, role, selector, tag, text, value, visible, window }.
nlohmann::json describe_desktop_element(const DesktopElement& element, const Selector& found_by);

asio::awaitable<OpStatus> navigate(Surface& surface, std::string url);
asio::awaitable<OpStatus> settle(Surface& surface, const RunTuning& tuning);
asio::awaitable<OpResult<nlohmann::json>> accessibility_tree(Surface& surface);
// Page { title, url }; desktop { app, title of the first window }. Never fails.
asio::awaitable<nlohmann::json> surface_info(Surface& surface);
// The encoded image's bytes; failures carry "screenshot: " where the image itself is bad.
asio::awaitable<OpResult<std::vector<std::uint8_t>>> capture_screenshot(Surface& surface,
                                                                        ImageFormat format);
// Closes the page, or asks the desktop application to close within the limit. Never fails.
asio::awaitable<void> close_surface(Surface& surface, const RunTuning& tuning);

// The desktop application's window titles, in the worker's order.
asio::awaitable<OpResult<std::vector<std::string>>> window_titles(const DesktopSurface& desktop);

}  // namespace ql_journey::surface_calls
