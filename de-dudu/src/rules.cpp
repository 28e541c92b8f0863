#include "de_dudu/rules.h"

namespace de_dudu {

std::string marker_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> param_references(std::string_view expr) {
  static constexpr std::string_view kParam = "$param.";
  std::vector<std::string> out;
  for (std::size_t at = expr.find(kParam); at != std::string_view::npos; at = expr.find(kParam, at)) {
    at += kParam.size();
    std::size_t end = at;
    while (end < expr.size()) {
      const char c = expr[end];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
      ++end;
    }
    out.emplace_back(expr.substr(at, end - at));
  }
  return out;
}

std::string quote_promql_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace de_dudu
