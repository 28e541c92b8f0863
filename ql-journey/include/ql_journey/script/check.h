#pragma once
// The static check a journey script passes before it runs: a compile-only pass in an engine
// kept for checks alone, then a light token scan for the habits that break journey scripts.
// Also lists the step names a script declares with app.step on string literals.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_journey/script/engine.h"

namespace ql_journey {

enum class TokenKind : std::uint8_t { Identifier = 0, Punctuation = 1, String = 2, Other = 3 };

struct Token {
  TokenKind kind = TokenKind::Other;
  std::optional<std::string> text;  // identifiers, punctuation, and strings (escapes resolved)
  std::uint32_t line = 1;
  bool operator==(const Token&) const = default;
};

struct TokenizeError {
  std::uint32_t line = 1;
  std::string message;  // "unterminated string", "... template literal", "... regular expression"
  bool operator==(const TokenizeError&) const = default;
};

// The problems of a script, each naming its line where known; empty means it may run.
std::vector<std::string> check_script(std::string_view script);

std::expected<std::vector<Token>, TokenizeError> tokenize_script(std::string_view script);

// Literal app.step names in script order (duplicates kept); empty when the script does not
// tokenize.
std::vector<std::string> list_declared_steps(std::string_view script);

// Compiles without running; the failure as message and line.
std::optional<ScriptFailure> compile_check(std::string_view script);

}  // namespace ql_journey
