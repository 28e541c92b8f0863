/*
 * Turns the JSON arguments of a script's call into selectors, options and texts, and words the
 * refusals. Bad input comes back as an op_error result that quotes the argument in shortened form,
 * so a huge value cannot flood the message. The functions keep no state between calls.
 */
#include "ql_journey/script/api.h"

#include <algorithm>

#include "ql_core/json.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace ql_journey {

using nlohmann::json;

namespace {

// The bytes of the shown characters.
std::size_t shown_length(std::string_view text) {
  std::size_t pos = 0;
  // Decoding moves pos past a whole character, so a cut at the returned offset never splits a
  // multi-byte sequence.
  for (std::size_t n = 0; n < kShownArgument && pos < text.size(); ++n) ql_core::decode_utf8(text, pos);
  return pos;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

}  // namespace

std::string cut_argument(std::string_view text) {
  const std::size_t n = shown_length(text);
  // A text of exactly kShownArgument characters also ends here, without an ellipsis.
  if (n >= text.size()) return std::string(text);
  return std::string(text.substr(0, n)) + std::string(kEllipsis);
}

std::string quoted_argument(std::string_view text) { return ql_core::quoted(cut_argument(text)); }

OpResult<Selector> selector_argument(const std::vector<json>& args, std::size_t pos) {
  // A missing argument is parsed as null, so both get the same answer from parse_selector.
  static const json null_value;
  auto s = ql_core::parse_selector(pos < args.size() ? args[pos] : null_value);
  if (!s) return op_error(std::move(s.error()));
  return std::move(*s);
}

OpResult<std::optional<json>> parse_action_options(const std::vector<json>& args,
                                                   std::span<const std::string_view> known) {
  // Absent or null options succeed with an empty optional; only a wrong shape or key is an error.
  if (args.size() < 2 || args[1].is_null()) return std::optional<json>{};
  const json& v = args[1];
  if (v.is_object()) {
    for (const auto& [k, _] : v.items()) {
      // Only keys are checked, and the first unknown one ends the call; values are left to the
      // caller.
      if (std::find(known.begin(), known.end(), k) == known.end()) {
        std::string list;
        for (auto n : known) {
          if (!list.empty()) list += ", ";
          list += n;
        }
        return op_error("unknown option " + quoted_argument(k) + " (known: " + list + ")");
      }
    }
    return std::optional<json>{v};
  }
  // front() on an empty span is undefined, hence the test.
  std::string first = known.empty() ? std::string() : std::string(known.front());
  return op_error("options must be an object such as { " + first + ": \xE2\x80\xA6 }, not " +
                  cut_argument(ql_core::json_text(v)));
}

OpResult<std::string> secret_value(const std::map<std::string, std::string>& secrets,
                                   const json& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("secret");
    if (it == value.end() || !it->is_string()) {
      return op_error("a text or app.secret(name) is expected");
    }
    const auto& name = it->get_ref<const std::string&>();
    // The refusal below names the requested key, never a stored value.
    auto found = secrets.find(name);
    if (found == secrets.end()) {
      return op_error(quoted_argument(name) + " is not one of the journey's secrets");
    }
    return found->second;
  }
  // Numbers, booleans and arrays become their JSON text: 42 gives "42".
  return ql_core::json_text(value);
}

}  // namespace ql_journey
