// Checks arbitrary bytes as a PromQL expression: the check ends, and a refusal is one line
// that starts with its position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "de_dudu/promql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto error = de_dudu::check_promql(text);
  if (error && (error->empty() || error->find('\n') != std::string::npos || error->front() < '1' || error->front() > '9'))
    std::abort();
  return 0;
}
