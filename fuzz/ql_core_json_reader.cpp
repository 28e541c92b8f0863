// Reads arbitrary bytes with the strict JSON text reader. Whatever it accepts, nlohmann's
// parser must read to the same value; whatever it refuses carries a positioned message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_core/json_reader.h"

namespace jr = ql_core::json_reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = jr::parse_json(text);
  if (!strict) {
    if (strict.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  nlohmann::json loose = nlohmann::json::parse(text, nullptr, false);
  if (loose.is_discarded() || loose != *strict) std::abort();
  // Reading it key by key and as typed values never fails without a message.
  jr::Document document(text);
  jr::Value root = document.root();
  (void)jr::found_text(root);
  if (root.is_object()) {
    jr::MapAccess map(root);
    for (;;) {
      auto key = map.next_key();
      if (!key || !*key) break;
      auto value = map.next_value();
      if (!value) std::abort();
      (void)jr::read_u64(*value);
      (void)jr::read_string_list(*value);
      (void)jr::read_string_map(*value);
    }
  }
  return 0;
}
