// Checks arbitrary bytes as a spec file. An input whose first line starts with "@" names the
// spec path itself; otherwise the path is journeys/fuzz.toml. A document that passes must
// pass again from its canonical text and give the same canonical text back, as long as that
// text stays within the reading limits: the defaults it writes out and its escapes may carry
// it past the entry or size limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "de_dudu/check.h"
#include "de_dudu/parse.h"

namespace {

// The canonical text was refused only because it is larger than the document it came from.
bool past_the_limits(std::string_view canonical, const de_dudu::CheckResult& again) {
  if (canonical.size() > de_dudu::kMaxSpecTextBytes) return true;
  const auto* diags = std::get_if<std::vector<de_dudu::Diagnostic>>(&again);
  return diags && diags->size() == 1 && (*diags)[0].code == "spec.syntax" &&
         (*diags)[0].message == "more than " + std::to_string(de_dudu::kMaxSpecTableEntries) + " keys";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string path = "journeys/fuzz.toml";
  if (input.starts_with("@")) {
    auto nl = input.find('\n');
    if (nl != std::string_view::npos) {
      path = std::string(input.substr(1, nl - 1));
      input.remove_prefix(nl + 1);
    }
  }
  auto result = de_dudu::check_spec_file(path, input);
  if (auto* diags = std::get_if<std::vector<de_dudu::Diagnostic>>(&result)) {
    if (diags->empty()) std::abort();
    for (const auto& d : *diags) (void)de_dudu::render_diagnostic_line(d);
    return 0;
  }
  const auto& checked = std::get<de_dudu::CheckedSpec>(result);
  auto again = de_dudu::check_spec_file(path, checked.canonical);
  const auto* second = std::get_if<de_dudu::CheckedSpec>(&again);
  if (!second && past_the_limits(checked.canonical, again)) return 0;
  if (!second || second->canonical != checked.canonical || !(second->object == checked.object)) std::abort();
  return 0;
}
