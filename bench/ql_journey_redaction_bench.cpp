// Redaction of a run's record: every text a run keeps is searched for each secret's value in
// all its spellings (case, white space and encodings folded away). Goal: time linear in the
// text, whether it holds no secret or many, and well under the capture of the same evidence.
#include <benchmark/benchmark.h>

#include <string>

#include "ql_journey/run/evidence.h"

namespace {

const ql_journey::SecretValues kSecrets{{"EMAIL", "someone@example.com"},
                                         {"PASSWORD", "correct horse battery staple"},
                                         {"PIN", "p\xC3\xA4ss w\xC3\xB6rd"}};

// A snapshot-like text of about `bytes`; every `every` nodes hold a recased, respaced secret.
std::string snapshot(std::size_t bytes, int every) {
  std::string text = "{\"role\": \"RootWebArea\", \"children\": [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += R"({"role": "textbox", "name": "Password \u00e4 field", "value": ")";
    text += every && i % every == 0 ? "CORRECT  Horse battery\xC2\xA0staple" : "nothing to see here";
    text += "\"},\n";
  }
  return text + "]}";
}

void Redact(benchmark::State& state) {
  const std::string text = snapshot(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(ql_journey::redact_secrets(kSecrets, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// No secret, then one in every 100 nodes and in every node, on 64 KiB and 4 MiB.
BENCHMARK(Redact)->ArgsProduct({{64 << 10, 4 << 20}, {0, 100, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
