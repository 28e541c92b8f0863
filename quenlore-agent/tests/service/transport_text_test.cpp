// The texts the Windows transport reads itself: PEM blocks with their base64, and WinHTTP's raw
// header block. On Windows the base64 is also held against the system's own reader, which
// these readers took over from.
#include "service/transport_text.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace quenlore_agent {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TransportText, PemBase64) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUI", "AB"},  // padding may be left out
      {"QQ", "A"},
      {" Q U\r\nJ\tD\n", "ABC"},
      {"QUJDQUJD\r\nQUJD", "ABCABCABC"},
      {"   ", ""},
      // Padding ends the text: after a whole group, or once its group is whole.
      {"QUJD=", "ABC"},
      {"QUJD=!!", "ABC"},
      {"QQ==QUJD", "A"},
      {"QUI=\n-----", "AB"},
      // What may not be: another alphabet, padding that leaves its group short, digits after
      // padding, nothing at all.
      {"", std::nullopt},
      {"QU-D", std::nullopt},
      {"QU_D", std::nullopt},
      {"QU\vD", std::nullopt},
      {std::string_view("QU\0D", 4), std::nullopt},
      {"QUJ\xC3\xA9", std::nullopt},
      {"QU=", std::nullopt},
      {"Q=", std::nullopt},
      {"QU=D", std::nullopt},
      {"Q=Q=", std::nullopt},
  };
  for (const auto& [body, decoded] : cases) {
    auto got = pem_base64(body);
    if (!decoded) {
      EXPECT_FALSE(got) << body;
    } else {
      ASSERT_TRUE(got) << body;
      EXPECT_EQ(*got, bytes(*decoded)) << body;
    }
  }
}

TEST(TransportText, PemBlocks) {
  struct Case {
    std::string_view pem;
    std::vector<std::pair<std::string, std::string>> blocks;  // label, bytes
  };
  const Case cases[] = {
      {"subject=CN=x\n-----BEGIN CERTIFICATE-----\nQUJD\nREVG\n-----END CERTIFICATE-----\n"
       "-----BEGIN PRIVATE KEY-----\r\nR0g=\r\n-----END PRIVATE KEY-----\r\n",
       {{"CERTIFICATE", "ABCDEF"}, {"PRIVATE KEY", "GH"}}},
      // A block whose body does not read is left out; the next one is read.
      {"-----BEGIN A-----\nQU*D\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", {{"B", "ABC"}}},
      // Its end must name the same label; a block that never ends stops the reading.
      {"-----BEGIN A-----\nQUJD\n-----END B-----\n-----BEGIN C-----\nQUJD\n-----END C-----\n", {}},
      {"-----BEGIN A-----\nQUJD\n-----END A-----\n-----BEGIN B-----\nQUJD\n", {{"A", "ABC"}}},
      {"-----BEGIN A", {}},
      // Empty bodies, and a begin line whose own dashes end the label.
      {"-----BEGIN A----------END A-----", {}},
      {"-----BEGIN A-----END A-----", {}},
      {"-----BEGIN A-----\n-----END A-----", {{"A", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : pem_blocks(c.pem)) got.emplace_back(b.label, std::string(b.der.begin(), b.der.end()));
    EXPECT_EQ(got, c.blocks) << c.pem;
  }
}

TEST(TransportText, AnswerHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string_view, Headers> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nRetry-After:  \t7 \t\r\nX-Empty:\r\n"
       "Location: http://server.test:8443/x\r\n\r\n",
       {{"Content-Type", "text/plain"}, {"Retry-After", "7"}, {"X-Empty", ""}, {"Location", "http://server.test:8443/x"}}},
      // Lines without a colon are passed over; a name keeps what surrounds it.
      {"HTTP/1.1 503 Busy\r\nno colon here\r\n Spaced : a b \r\n:\r\n", {{" Spaced ", "a b"}, {"", ""}}},
      // The status line is never a header, and a last line needs no line end.
      {"Name: value", {}},
      {"HTTP/1.1 200 OK\r\nLast: one", {{"Last", "one"}}},
      {"", {}},
  };
  for (const auto& [head, headers] : cases) EXPECT_EQ(answer_headers(head), headers) << head;
}

#ifdef _WIN32
// The system's reading, as the transport made it before: the size, then the bytes.
std::optional<std::vector<std::uint8_t>> system_base64(std::string_view body) {
  DWORD size = 0;
  if (!::CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
    return std::nullopt;
  std::vector<std::uint8_t> der(size);
  if (!::CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, der.data(), &size,
                              nullptr, nullptr))
    return std::nullopt;
  der.resize(size);
  return der;
}

// Every text of up to five characters from an alphabet of digits, padding, blanks and
// strangers reads as the system reads it.
TEST(TransportText, PemBase64ReadsAsTheSystemReads) {
  constexpr std::string_view alphabet("QB= \n-\v", 7);
  std::string text;
  std::size_t compared = 0;
  auto compare = [&](auto& self, std::size_t length) -> void {
    if (!text.empty()) {
      ++compared;
      ASSERT_EQ(pem_base64(text), system_base64(text)) << '"' << text << '"';
    }
    if (length == 5) return;
    for (char c : alphabet) {
      text.push_back(c);
      self(self, length + 1);
      text.pop_back();
      if (HasFatalFailure()) return;
    }
  };
  compare(compare, 0);
  for (std::string_view body : {"QUJDREVG\r\nR0g=\r\n", "TWFu\nTWE=\n", "TWFuTQ\n", "QUJD=QUJD"})
    EXPECT_EQ(pem_base64(body), system_base64(body)) << body;
  EXPECT_GT(compared, 1000u);
}
#endif

}  // namespace
}  // namespace quenlore_agent
