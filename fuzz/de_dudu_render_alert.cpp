// Renders an alert rule from arbitrary fields and checks the result as PromQL: rendering
// keeps to its limit and the check ends. The input's lines are the template name, the use
// tag (none when empty), a forEach tag (none when empty), the window, the carried labels
// (separated by ","), then the expression; a first byte "!" makes it the absent series.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "de_dudu/promql.h"
#include "de_dudu/rules.h"

namespace {

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view name = next_line(rest);
  const std::string_view use_tag = next_line(rest);
  const std::string_view for_each_tag = next_line(rest);
  const std::string_view window = next_line(rest);
  std::string_view labels = next_line(rest);

  de_dudu::TemplateSpec spec;
  if (!use_tag.empty()) spec.use_tag = std::string(use_tag);
  if (!for_each_tag.empty()) spec.instances["inputs.x"].for_each = de_dudu::ForEach{"p", std::string(for_each_tag)};
  std::vector<std::string> carried;
  while (!labels.empty()) {
    const std::size_t comma = labels.find(',');
    carried.emplace_back(labels.substr(0, comma));
    labels = comma == std::string_view::npos ? std::string_view() : labels.substr(comma + 1);
  }
  de_dudu::Alert alert;
  alert.window = std::string(window);
  if (rest.starts_with("!"))
    alert.absent = std::string(rest.substr(1));
  else
    alert.expr = std::string(rest);

  auto rule = de_dudu::render_alert_rule(name, "v", spec, alert, carried);
  if (!rule) return 0;
  if (rule->size() > de_dudu::kMaxRuleBytes) std::abort();
  (void)de_dudu::check_promql(*rule);
  return 0;
}
