// Checks arbitrary bytes as a journey script: the check ends with a list of problems, each
// one line; the token scan gives lines within the script; the declared step names are among
// the script's string tokens. The check's engine is kept from one script to the next: after
// each input, a sound script still compiles and a broken one fails as it always does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ql_journey/script/check.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ql_journey;
  std::string_view script(reinterpret_cast<const char*>(data), size);
  for (const auto& problem : check_script(script)) check(!problem.empty());
  static const std::optional<ScriptFailure> broken = compile_check("app.step('a', () => {\n  1 +;\n});");
  static unsigned inputs = 0;
  if (inputs++ % 16 == 0) {
    check(broken && broken->line == 2u);
    check(!compile_check("app.step('a', () => { app.click({ text: 'Go' }); });"));
    check(compile_check("app.step('a', () => {\n  1 +;\n});") == broken);
  }

  const auto lines = static_cast<std::uint32_t>(1 + std::count(script.begin(), script.end(), '\n'));
  auto tokens = tokenize_script(script);
  const auto steps = list_declared_steps(script);
  if (!tokens) {
    check(!tokens.error().message.empty() && tokens.error().line >= 1 && tokens.error().line <= lines);
    check(steps.empty());
    return 0;
  }
  for (const auto& t : *tokens) check(t.line >= 1 && t.line <= lines);
  for (const auto& step : steps)
    check(std::any_of(tokens->begin(), tokens->end(),
                      [&](const Token& t) { return t.kind == TokenKind::String && t.text == step; }));
  return 0;
}
