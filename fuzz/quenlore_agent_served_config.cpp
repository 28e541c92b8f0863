// Reads arbitrary bytes as a served configuration. What reads must survive config.json's
// writer: written and read back it gives the same journeys, and its secrets are not written.
// Every journey is then made runnable, with and without the secret values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_core/json.h"
#include "ql_core/json_reader.h"
#include "quenlore_agent/service/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quenlore_agent::parse_agent_config(text);
  if (!config) {
    if (config.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = ql_core::json_text(quenlore_agent::agent_config_json(*config));
  auto back = quenlore_agent::parse_agent_config(written);
  if (!back || back->abi != config->abi || back->revision != config->revision || back->journeys != config->journeys ||
      !back->secrets.empty())
    std::abort();
  // The configuration's own secrets are never written.
  auto tree = ql_core::json_reader::parse_json(written);
  if (!tree || tree->contains("secrets")) std::abort();
  for (const auto& journey : config->journeys) {
    (void)quenlore_agent::journey_from_config(journey, config->revision, &config->secrets);
    (void)quenlore_agent::journey_from_config(journey, 0, nullptr);
  }
  return 0;
}
