#include "ql_journey/script/api.h"

#include <algorithm>

#include "ql_core/json.h"
#include "ql_core/text.h"

namespace ql_journey {

using nlohmann::json;

OpResult<Selector> selector_argument(const std::vector<json>& args, std::size_t pos) {
  static const json null_value;
  auto s = ql_core::parse_selector(pos < args.size() ? args[pos] : null_value);
  if (!s) return op_error(std::move(s.error()));
  return std::move(*s);
}

OpResult<std::optional<json>> parse_action_options(const std::vector<json>& args,
                                                   std::span<const std::string_view> known) {
  if (args.size() < 2 || args[1].is_null()) return std::optional<json>{};
  const json& v = args[1];
  if (v.is_object()) {
    for (const auto& [k, _] : v.items()) {
      if (std::find(known.begin(), known.end(), k) == known.end()) {
        std::string list;
        for (auto n : known) {
          if (!list.empty()) list += ", ";
          list += n;
        }
        return op_error("unknown option " + ql_core::quoted(k) + " (known: " + list + ")");
      }
    }
    return std::optional<json>{v};
  }
  std::string first = known.empty() ? std::string() : std::string(known.front());
  return op_error("options must be an object such as { " + first + ": \xE2\x80\xA6 }, not " +
                  ql_core::json_text(v));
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
    auto found = secrets.find(name);
    if (found == secrets.end()) {
      return op_error(ql_core::quoted(name) + " is not one of the journey's secrets");
    }
    return found->second;
  }
  return ql_core::json_text(value);
}

}  // namespace ql_journey
