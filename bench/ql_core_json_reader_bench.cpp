// One served configuration (40 journeys with scripts, targets and secrets) parsed by the strict
// reader and by nlohmann's parser. Goal: the strict reader is no slower.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ql_core/json_reader.h"

namespace {

// Builds one JSON text in memory and times three ways of reading it. served_configuration() runs
// once, when kText is initialized, so building the text is not timed. The strict reader is
// measured both as a Document and as a value tree, and nlohmann's parser gives the figure to
// compare with. All three report bytes per second over the same text.
std::string served_configuration() {
  std::string text = R"({"abi": 3, "revision": 1842, "journeys": [)";
  for (int i = 0; i < 40; ++i) {
    if (i) text += ",\n";
    text += R"({"name": "journey-)" + std::to_string(i) + R"(", "interval": "5m", "timeout": "45s",
      "browser": {"startUrl": "https://shop.example.com/item/)" + std::to_string(i) + R"(",
                  "allowHosts": ["cdn.example.com", "pay.example.com", "fonts.example.net"],
                  "viewport": {"width": 1280, "height": 720}},
      "secrets": {"EMAIL": "shop_email@v3", "PASSWORD": "shop_password@v12"},
      "evidence": true,
      "script": "await app.goto(\"https://shop.example.com/\");\nawait app.click({ role: \"button\", name: \"Add to cart\" });\nawait app.fill({ css: \"#email\" }, app.secret(\"EMAIL\"));\napp.step(\"pay \u00e9\", async () => { await app.click({ text: \"Pay\" }); });\n",
      "script_hash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})";
  }
  text += R"(], "secrets": {"shop_email": "someone@example.com", "shop_password": "correct horse battery staple"}})";
  return text;
}

const std::string kText = served_configuration();

void StrictDocument(benchmark::State& state) {
  for (auto _ : state) {
    ql_core::json_reader::Document document(kText);
    benchmark::DoNotOptimize(document.root().is_object());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(StrictDocument);

void StrictToValueTree(benchmark::State& state) {
  for (auto _ : state) {
    auto value = ql_core::json_reader::parse_json(kText);
    benchmark::DoNotOptimize(value->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(StrictToValueTree);

void NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kText);
    // The root has four members (abi, revision, journeys, secrets), so size() is a cheap use of
    // the result. The tree is freed inside the timed loop as well.
    benchmark::DoNotOptimize(value.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
