#pragma once
// The page and desktop actions of the journey API: one call of the script becomes page
// operations or worker requests on the run's surface, within its waits and bounds, and ends
// in a value for the script or an OpError.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_journey/surface.h"

namespace ql_journey {

// Scripts run in the page on an element (`this` bound to its node).
extern const std::string_view kFillScript;      // (v) -> "done" | "type" | a wait word | an object
extern const std::string_view kClearScript;     // () -> true | false
extern const std::string_view kTypedScript;     // (v, landed) -> "done" | "unheard" | { refused, form }
extern const std::string_view kReadTextScript;  // () -> text
extern const std::string_view kBodyTextExpression;

// Carries out one action (any op the call loop does not serve itself).
asio::awaitable<OpResult<nlohmann::json>> perform_action(RunState& state, const std::string& op,
                                                         const std::vector<nlohmann::json>& args);

// Waits (up to the element wait, never past the run's deadline) for the selector's element to
// be visible; "no visible element matches {}" when it does not become so.
asio::awaitable<OpResult<ElementHandle>> resolve_action_element(RunState& state,
                                                                const Selector& selector);

// Adds to an error of fill or clear what the selector matched and how to select the field.
asio::awaitable<OpError> explain_field_error(RunState& state, const ElementHandle& element,
                                             const Selector& selector, OpError error);

// The earlier of now plus the `timeout` option (milliseconds; saturating) and the run's
// deadline; the run's deadline when the option is absent, negative or not finite.
Instant action_deadline(const RunState& state, const nlohmann::json& timeout);

// `from` plus whole milliseconds, saturating at the clock's end.
Instant add_millis_saturating(Instant from, double millis);

}  // namespace ql_journey
