#pragma once
// Reading the selector, option and value arguments of journey API calls, with the messages
// the journey's author sees. Every refusal is an error-kind OpError.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_core/selector.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

using ql_core::Selector;

// The argument at `pos` (null when the list is shorter), read as a selector.
OpResult<Selector> selector_argument(const std::vector<nlohmann::json>& args, std::size_t pos);

// The options object at position 1, or none; its member names must all be in `known`.
OpResult<std::optional<nlohmann::json>> parse_action_options(
    const std::vector<nlohmann::json>& args, std::span<const std::string_view> known);

// The text to type: a plain value, or the value of the secret a handle { secret: name } names.
OpResult<std::string> secret_value(const std::map<std::string, std::string>& secrets,
                                   const nlohmann::json& value);

// A script's argument as a message shows it: its first 200 characters, then "\u2026" when it
// had more, so that a huge argument does not make a huge message; quoted, or as it is for
// texts already in message form (a selector's text).
inline constexpr std::size_t kShownArgument = 200;
std::string cut_argument(std::string_view text);
std::string quoted_argument(std::string_view text);

}  // namespace ql_journey
