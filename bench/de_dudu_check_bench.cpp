// Journey documents checked per second: text reading, header, records, validation and the
// canonical text with comments, for a typical browser journey and a larger one.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "de_dudu/check.h"

namespace {

const std::string kBrowserJourney = R"(# Checkout journey
apiVersion = "v1alpha1"
kind = "Journey"

[metadata]
name = "checkout"
owner = "web-team"
description = "Buys one item"
labels = { tier = "gold", region = "eu" }

[spec]
interval = "5m"   # every five minutes
timeout = "45s"
selector = { matchLabels = { os = "windows" }, matchExpressions = [{ key = "zone", operator = "In", values = ["a", "b"] }] }
script = """
await app.goto("https://shop.example.com/");
await app.click({ role: "button", name: "Add to cart" });
await app.fill({ css: "#email" }, app.secret("EMAIL"));
app.step("pay", async () => { await app.click({ text: "Pay" }); });
"""

[spec.browser]
startUrl = "https://shop.example.com/"
allowHosts = ["cdn.example.com", "pay.example.com"]
viewport = { width = 1280, height = 720 }

[spec.secrets]
EMAIL = { secretRef = "shop_email" }
PASSWORD = { secretRef = "shop_password" }
)";

std::string large_journey() {
  std::string doc = kBrowserJourney;
  doc += "# many secrets\n";
  for (int i = 0; i < 200; ++i) doc += "S" + std::to_string(i) + " = { secretRef = \"s" + std::to_string(i) + "\" }  # n\n";
  std::string script(64 * 1024, 'x');
  doc.replace(doc.find("script = \"\"\"\n"), 13, "script = \"\"\"\n// " + script + "\n");
  return doc;
}

void check(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto result = de_dudu::check_spec_file("journeys/checkout.toml", doc);
    if (!std::holds_alternative<de_dudu::CheckedSpec>(result)) {
      state.SkipWithError("document refused");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_CheckBrowserJourney(benchmark::State& state) { check(state, kBrowserJourney); }
void BM_CheckLargeJourney(benchmark::State& state) {
  static const std::string doc = large_journey();
  check(state, doc);
}

BENCHMARK(BM_CheckBrowserJourney)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckLargeJourney)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
