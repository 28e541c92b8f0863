/*
 * Parses texts already in memory and keeps no state between calls. pem_blocks cuts a PEM text into
 * labelled bodies and hands each to pem_base64, while answer_headers splits a raw answer head into
 * names and values. Unreadable input yields fewer results or none, without an error message.
 */
#include "service/transport_text.h"

namespace quenlore_agent {

namespace {

// Classes above the digit values 0 to 63, so that one int can carry either.
constexpr int kPadding = 64, kBlank = 65, kInvalid = 66;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPadding;
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return kBlank;
  return kInvalid;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pem_base64(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 3);
  std::size_t digits = 0;  // base64 digits and padding characters read
  bool padded = false;
  int previous = 0;
  for (char c : body) {
    const int d = base64_value(c);
    if (d == kInvalid) return std::nullopt;
    if (d == kBlank) continue;
    if (padded && d != kPadding) return std::nullopt;
    // Padding after a whole group, or one that completes its group, ends the text.
    if (d == kPadding && digits % 4 == 0) break;
    ++digits;
    // Padding counts towards its group: TQ== reaches four and ends the loop, while TQ= stops at
    // three and is refused after it.
    if (d == kPadding) {
      padded = true;
      if (digits % 4 == 0) break;
      continue;
    }
    // Each digit's bits as far as they go: a group's first digit starts a byte.
    switch (digits % 4) {
      // TWE= gives 19, 22 and 4: the first byte is 19 << 2 | 22 >> 4 = 77, the second 22 << 4 | 4
      // >> 2, cut to eight bits by the cast, = 97.
      case 1: out.push_back(static_cast<std::uint8_t>(d << 2)); break;
      case 2: out.back() = static_cast<std::uint8_t>(out.back() | d >> 4); break;
      case 3: out.push_back(static_cast<std::uint8_t>(previous << 4 | d >> 2)); break;
      default: out.push_back(static_cast<std::uint8_t>(previous << 6 | d)); break;
    }
    previous = d;
  }
  if (padded && digits % 4 != 0) return std::nullopt;
  return out;
}

std::vector<PemBlock> pem_blocks(std::string_view pem) {
  std::vector<PemBlock> out;
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  std::size_t at = 0;
  while ((at = pem.find(begin, at)) != std::string_view::npos) {
    const std::size_t label_at = at + begin.size();
    const std::size_t label_end = pem.find(dashes, label_at);
    if (label_end == std::string_view::npos) break;
    const std::string label(pem.substr(label_at, label_end - label_at));
    const std::string end = "-----END " + label + "-----";
    const std::size_t end_at = pem.find(end, label_end);
    if (end_at == std::string_view::npos) break;
    const std::string_view body = pem.substr(label_end + dashes.size(), end_at - label_end - dashes.size());
    // A body with header lines such as Proc-Type fails on its colon or hyphen and is left out; the
    // blocks after it are still read.
    if (auto der = pem_base64(body)) out.push_back(PemBlock{label, std::move(*der)});
    at = end_at + end.size();
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> answer_headers(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text(head);
  std::size_t at = text.find("\r\n");  // past the status line
  while (at != std::string::npos) {
    at += 2;
    const std::size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Set before the continue below, so that a skipped line still moves the loop on; npos after
    // the last line ends it.
    at = end;
    // Only the first colon splits: Host: a:80 has the value a:80.
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const std::size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    out.emplace_back(line.substr(0, colon), std::move(value));
  }
  return out;
}

}  // namespace quenlore_agent
