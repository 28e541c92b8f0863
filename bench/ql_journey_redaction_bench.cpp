// Redaction of a run's record: every text a run keeps is searched for each secret's value in
// all its spellings (case, white space and escapes folded away). Goal: time linear in the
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

// Redacts the text `make` gives for the state's size and spacing of secrets.
template <std::string (*make)(std::size_t, int)>
void redact(benchmark::State& state) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(ql_journey::redact_secrets(kSecrets, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Redact(benchmark::State& state) { redact<snapshot>(state); }
// No secret, then one in every 100 nodes and in every node, on 64 KiB and 4 MiB.
BENCHMARK(Redact)->ArgsProduct({{64 << 10, 4 << 20}, {0, 100, 1}})->Unit(benchmark::kMillisecond);

// A page of links: every node's URL is percent-encoded; every `every` nodes it carries a
// secret as a form sends it.
std::string links(std::size_t bytes, int every) {
  std::string text = "{\"role\": \"RootWebArea\", \"children\": [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += R"({"role": "link", "name": "Caf\u00e9 au lait", "url": "https://shop.test/search?q=caf%C3%A9+au+lait&pw=)";
    text += every && i % every == 0 ? "correct+HORSE+battery%20staple" : "nothing%2Fto%2Fsee";
    text += "\"},\n";
  }
  return text + "]}";
}

void RedactLinks(benchmark::State& state) { redact<links>(state); }
BENCHMARK(RedactLinks)->ArgsProduct({{4 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);

// A page in Cyrillic and Chinese, where most characters are folded beyond ASCII; every
// `every` nodes hold a secret.
std::string words(std::size_t bytes, int every) {
  std::string text = "{\"role\": \"RootWebArea\", \"children\": [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "{\"role\": \"text\", \"name\": \"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xE5\xAF\x86\xE7\xA0\x81 \xD0\x92\xD0\xBE\xD0\xB9\xD1\x82\xD0\xB8 ";
    text += every && i % every == 0 ? "correct horse battery staple" : "\xD0\xBD\xD0\xB8\xD1\x87\xD0\xB5\xD0\xB3\xD0\xBE";
    text += "\"},\n";
  }
  return text + "]}";
}

void RedactWords(benchmark::State& state) { redact<words>(state); }
BENCHMARK(RedactWords)->ArgsProduct({{4 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
