/*
 * Parses, checks, prints and creates UUIDs held as 16 bytes in text order. parse_uuid takes the
 * plain, hyphenated, braced and URN forms, while is_uuid accepts only the 36-character hyphenated
 * one. Uuid::text and new_uuid_v4 share one writer, so their output is lower case with hyphens.
 */
#include "ql_core/uuid.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "ql_core/random.h"

namespace ql_core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hyphenated(const std::array<std::uint8_t, 16>& b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

// Only a is lowered, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string Uuid::text() const { return hyphenated(bytes); }

Result<Uuid> parse_uuid(std::string_view text) {
  auto failed = [](std::string reason) { return fail("UUID parsing failed: " + reason); };
  std::string_view body = text;
  // `offset` keeps character positions in reasons counted in the whole text.
  std::size_t offset = 0;
  // 45 is the 9-character prefix plus 36 and 38 is two braces plus 36, so a wrapped UUID must have
  // its hyphens.
  if (text.size() == 45 && iequals(text.substr(0, 9), "urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
    offset = 1;
  } else if (text.size() != 32 && text.size() != 36) {
    return failed(fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
  const bool hyphens = body.size() == 36;
  Uuid out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      // Reported positions count from 1: index 8 of a URN's body is given as 8 + 9 + 1 = 18.
      if (c != '-') return failed(fmt::format("invalid group: expected `-` at {}, found `{}`", i + offset + 1, c));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return failed(fmt::format("invalid character: expected a hex digit at {}, found `{}`", i + offset + 1, c));
    // Two digits share a byte, high half first: "4f" adds 0x40, then 0x0f. Both body lengths leave
    // exactly 32 digits, so the index stops at 15.
    out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so the first digit of the fourth group is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hyphenated(b);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace ql_core
