#pragma once
// What the Windows transport reads itself from texts it is handed (PEM files, WinHTTP's raw
// header block), kept apart from the system calls so that both platforms build, test and
// fuzz it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlore_agent {

// One block of a PEM text: its label and its bytes.
struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every "-----BEGIN label-----" ... "-----END label-----" block whose body reads as base64, in
// order; a block that does not read is left out, and an unterminated one ends the reading.
std::vector<PemBlock> pem_blocks(std::string_view pem);

// A PEM body's base64: white space (space, tab, CR, LF) anywhere, padding optional but only at
// the end of the last group, and decoding stops at a padding character after a whole group.
// None for any other character, bad padding, or an empty body.
std::optional<std::vector<std::uint8_t>> pem_base64(std::string_view body);

// An answer's headers from its raw head ("HTTP/1.1 200 OK\r\nName: value\r\n..."): every
// line after the status line that holds a colon, its value without surrounding blanks.
std::vector<std::pair<std::string, std::string>> answer_headers(std::string_view head);

}  // namespace quenlore_agent
