/*
 * Cleans and judges tokens that people paste or keep in files. Cleaning takes blanks and invisible
 * characters off the ends only; the check then names the first fault it finds, and the text
 * functions turn that fault into words that leave the token itself out. A pairing code is cleaned
 * before it is checked, while an enrollment token is checked exactly as given. A separate decoder
 * turns UTF-16 file contents into UTF-8.
 */
#include "quenlore_agent/service/runner_token.h"

#include <algorithm>
#include <array>

#include "ql_core/text.h"
#include "ql_core/unicode.h"
#include "ql_core/utf8.h"

namespace quenlore_agent {

namespace {

// The characters that show nothing and that a paste or an editor puts at a token's ends.
constexpr std::array<char32_t, 5> kUnseen = {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF};

bool unseen(char32_t c) {
  for (char32_t u : kUnseen)
    if (c == u) return true;
  return false;
}

// The characters a copy or an env file leaves around a value as quotes.
bool quote(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'`': case U'\u201C': case U'\u201D': case U'\u2018': case U'\u2019':
    case U'\u00AB': case U'\u00BB':
      return true;
    default:
      return false;
  }
}

char32_t first_character(std::string_view text) {
  std::size_t at = 0;
  return text.empty() ? ql_core::kInvalidUtf8 : ql_core::decode_utf8(text, at);
}

// The last character, when it is well-formed; its length in `size`.
char32_t last_character(std::string_view text, std::size_t& size) {
  // Tries the last 1 to 4 bytes, the lengths a UTF-8 character can have, and accepts one only if
  // decoding ends exactly at the end of the text. For a closing curly quote (E2 80 9D) sizes 1 and
  // 2 start on a continuation byte and fail, and size 3 fits. Empty text skips the loop and gives
  // size 0.
  for (size = 1; size <= std::min<std::size_t>(4, text.size()); ++size) {
    std::size_t at = text.size() - size;
    const char32_t c = ql_core::decode_utf8(text, at);
    if (at == text.size() && c != ql_core::kInvalidUtf8) return c;
  }
  size = 0;
  return ql_core::kInvalidUtf8;
}

}  // namespace

std::string_view clean_pasted_token(std::string_view text) {
  // Repeats because taking off one kind of character can expose the other, as in space, U+200B,
  // space. Each further round removes at least one character, so the loop ends.
  for (;;) {
    text = ql_core::trim_white_space(text);
    std::size_t front = 0;
    if (!text.empty() && unseen(ql_core::decode_utf8(text, front))) {
      text.remove_prefix(front);
      continue;
    }
    std::size_t back = 0;
    if (unseen(last_character(text, back))) {
      text.remove_suffix(back);
      continue;
    }
    return text;
  }
}

// Needs a byte order mark and an even length; false means the bytes are something else or
// malformed. Text is gathered apart and appended to `out` only at the end, so a failure leaves
// `out` as it was.
bool utf16_file_as_utf8(std::string_view bytes, std::string& out) {
  if (bytes.size() % 2 != 0 || bytes.size() < 2) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  bool little;
  if (byte(0) == 0xFF && byte(1) == 0xFE) little = true;
  else if (byte(0) == 0xFE && byte(1) == 0xFF) little = false;
  else return false;
  const auto unit = [&](std::size_t i) -> char32_t {
    return little ? byte(i) | byte(i + 1) << 8 : byte(i) << 8 | byte(i + 1);
  };
  std::string text;
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // A low surrogate here has no high one before it, since a valid pair is consumed whole below.
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    ql_core::append_utf8(text, c);
  }
  out += text;
  std::fill(text.begin(), text.end(), '\0');  // it may hold the token
  return true;
}

std::optional<TokenFault> token_fault(std::string_view token, std::string_view prefix) {
  // The order decides which fault is told. Quotes come before the prefix, as a quoted token would
  // otherwise be reported as having the wrong beginning.
  if (has_control_character(token)) return TokenFault::control_characters;
  std::size_t size = 0;
  if (quote(first_character(token)) || quote(last_character(token, size))) return TokenFault::quotes;
  if (!token.starts_with(prefix)) return TokenFault::prefix;
  for (std::size_t at = 0; at < token.size();) {
    const char32_t c = ql_core::decode_utf8(token, at);
    // Bytes that are not valid UTF-8 are passed over here, not reported as blanks.
    if (c != ql_core::kInvalidUtf8 && (ql_core::is_white_space(c) || unseen(c))) return TokenFault::blanks;
  }
  return std::nullopt;
}

std::string token_fault_text(TokenFault fault, std::string_view prefix) {
  switch (fault) {
    case TokenFault::control_characters:
      return "holds control characters";
    case TokenFault::quotes:
      return "has quotes around it";
    case TokenFault::blanks:
      return "holds blanks or zero-width characters";
    case TokenFault::prefix:
      break;
  }
  return "does not begin with \"" + std::string(prefix) + "\"";
}

ql_core::Status check_enrollment_token(std::string_view token) {
  auto fault = token_fault(token, kEnrollmentTokenPrefix);
  if (!fault) return {};
  if (*fault == TokenFault::prefix)
    return ql_core::fail("an enrollment token starts with " + std::string(kEnrollmentTokenPrefix));
  return ql_core::fail("the enrollment token " + token_fault_text(*fault, kEnrollmentTokenPrefix));
}

ql_core::Result<std::string> pairing_code(std::string_view given) {
  constexpr std::string_view source = "the pairing code of --pair or QUENLORE_PAIRING_CODE";
  const auto code = clean_pasted_token(given);
  if (code.empty()) return ql_core::fail(std::string(source) + " is empty");
  // Only the ends were cleaned, so a blank or zero-width character inside the code is still a
  // fault.
  if (auto fault = token_fault(code, kEnrollmentTokenPrefix))
    return ql_core::fail(std::string(source) + " " + token_fault_text(*fault, kEnrollmentTokenPrefix));
  return std::string(code);
}

}  // namespace quenlore_agent
