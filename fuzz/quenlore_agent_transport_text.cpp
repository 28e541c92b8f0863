// Reads arbitrary bytes as a PEM text and as WinHTTP's raw header block, as the Windows
// transport reads them. A PEM block's bytes, written back in base64 under its label, read the
// same again; a header has a name without a colon and a value without surrounding blanks, and
// neither holds a line end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_core/base64.h"
#include "service/transport_text.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlore_agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const auto& block : pem_blocks(text)) {
    check(block.der.size() <= size, "a block larger than its text");
    check(text.find("-----BEGIN " + block.label + "-----") != std::string_view::npos, "a label not in the text");
    const std::string der(block.der.begin(), block.der.end());
    const std::string encoded = ql_core::base64_encode(der);
    // An empty text is no base64 (a body of blanks is, and reads as no bytes).
    check(pem_base64(encoded.empty() ? "\n" : encoded) == block.der, "base64 written back reads otherwise");
    // A label ending in a dash would run into its begin line's dashes.
    if (block.label.ends_with('-')) continue;
    const auto again = pem_blocks("-----BEGIN " + block.label + "-----\n" + encoded + "\n-----END " + block.label +
                                  "-----\n");
    check(again.size() == 1 && again[0].label == block.label && again[0].der == block.der,
          "a block written back reads otherwise");
  }

  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++lines;
  const auto headers = answer_headers(text);
  check(headers.size() <= lines, "more headers than lines");
  for (const auto& [name, value] : headers) {
    check(name.find(':') == std::string::npos, "a colon in a name");
    check(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos, "a line end in a header");
    check(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'),
          "blanks around a value");
  }
  return 0;
}
