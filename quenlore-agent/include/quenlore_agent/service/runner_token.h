#pragma once
// The tokens the runner is given: the marker that starts every runner token the server issues
// (agreed with the server, and the tests' fake server issues its tokens with it too), and how a
// token an operator pasted is cleaned and judged, alike wherever it arrives.
#include <optional>
#include <string>
#include <string_view>

#include "ql_core/error.h"

namespace quenlore_agent {

inline constexpr std::string_view kRunnerTokenPrefix = "qlr_";
inline constexpr std::string_view kEnrollmentTokenPrefix = "qln_";

// Whether a text holds a control character (U+0000..U+001F or U+007F).
inline bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The token without what a paste, an editor or a shell adds unseen at its ends: Unicode white
// space (blanks, line ends), a UTF-8 byte-order mark and the zero-width characters (U+200B,
// U+200C, U+200D, U+2060, U+FEFF), in any mix.
std::string_view clean_pasted_token(std::string_view text);

// A token file saved as UTF-16 with its byte-order mark (Windows PowerShell 5.1's `>` and
// Out-File write one), appended to `out` as UTF-8: false, and `out` untouched, when the bytes
// are not such a file or not valid UTF-16.
bool utf16_file_as_utf8(std::string_view bytes, std::string& out);

// What keeps a cleaned token from being one of the form that begins with `prefix`: a control
// character (it would split the header it travels in), quotes around it (as an env file or a
// copy keeps them), another start, blanks or zero-width characters within it (a copy of a
// wrapped token takes them along; no bearer token holds one, so the server would refuse it for
// ever).
enum class TokenFault { control_characters, quotes, prefix, blanks };
std::optional<TokenFault> token_fault(std::string_view token, std::string_view prefix);
// The fault as said of the token: "holds control characters", "has quotes around it", "does not
// begin with \"{prefix}\"", "holds blanks or zero-width characters".
std::string token_fault_text(TokenFault fault, std::string_view prefix);

// A runner token is kept and sent only when it is one.
inline ql_core::Status check_runner_token(std::string_view token) {
  if (auto fault = token_fault(token, kRunnerTokenPrefix))
    return ql_core::fail("the runner token " + token_fault_text(*fault, kRunnerTokenPrefix));
  return {};
}

// An enrollment token as install accepts one, and `run` and the service before they enroll with
// it; the error says what is wrong, as install has always said of a token of another start.
ql_core::Status check_enrollment_token(std::string_view token);

// The pairing code `explore` enrolls with (it takes an enrollment token's place, and has its
// form), as given to --pair or QUENLORE_PAIRING_CODE: cleaned as a pasted token is, or refused
// saying what is wrong with it and never showing it.
ql_core::Result<std::string> pairing_code(std::string_view given);

}  // namespace quenlore_agent
