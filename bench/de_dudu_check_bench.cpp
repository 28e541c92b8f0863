// Spec documents checked per second: text reading, header, records, validation and the
// canonical text with comments, for a typical browser journey, a larger one, and typical
// Targets, Settings and RolloutPolicy documents.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "de_dudu/check.h"

namespace {

// Measures how fast de_dudu::check_spec_file accepts whole spec documents held in memory. The four
// constants are complete TOML documents, and large_journey() grows the first of them into a fifth.
// Each BM_ function hands one text and a path to check(), which repeats the call and turns the
// iteration count into items and bytes per second. A refused document ends that benchmark with an
// error, so an edit to a text must keep it valid.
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

const std::string kTargets = R"(apiVersion = "v1alpha1"
kind = "Targets"

[metadata]
name = "edge-routers"
owner = "net-team"
labels = { site = "paris" }

[spec]
usableBy = { teams = ["net-team", "ops"] }
attrs = { site = "extattrs.Site", zone = "network.extattrs.Zone", rack = "extattrs.Rack" }
max = 500  # a bound on the set
limits = { removedPercent = 10, removedMin = 2 }

[spec.source]
connection = "ipam-1"
object = "ipv4address"
networkView = "default"
networks = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"]
)";

const std::string kSettings = R"(# Telegraf settings
apiVersion = "v1alpha1"
kind = "Settings"

[metadata]
name = "telegraf"
owner = "platform"

[spec]
renderLevel = 2
watchInterval = "90s"
projectedLabels = ["team", "env", "region"]
heartbeat = { interval = "1m", logLevel = "info", logLimit = 20 }

[spec.status]
fail = "down"
warn = "degraded"
)";

// Arrays of tables nest here: [[spec.stages.windows]] belongs to the stage opened last above it,
// so canary has the window and everyone has none. Moving the block changes which stage it
// describes.
const std::string kRollout = R"(apiVersion = "v1alpha1"
kind = "RolloutPolicy"

[metadata]
name = "agents"
owner = "platform"

[spec]
appliesTo = { agentKinds = ["telegraf", "vector"] }
guardrails = { minInSyncRatio = 0.9, maxHealthRegression = 0.05 }

# canary first
[[spec.stages]]
name = "canary"
selector = { matchLabels = { ring = "canary" } }
bakeTime = "1h"

[[spec.stages.windows]]
days = ["Mon", "Tue", "Wed"]
from = "09:00"
to = "17:00"
timeZone = "Europe/Paris"

[[spec.stages]]
name = "everyone"
selector = { matchExpressions = [{ key = "ring", operator = "NotIn", values = ["canary"] }] }
approval = true
)";

std::string large_journey() {
  std::string doc = kBrowserJourney;
  // The base text ends inside [spec.secrets], so the appended lines S0 to S199 become 200 more
  // secrets there. A new table added at the end of kBrowserJourney would take them instead.
  doc += "# many secrets\n";
  for (int i = 0; i < 200; ++i) doc += "S" + std::to_string(i) + " = { secretRef = \"s" + std::to_string(i) + "\" }  # n\n";
  std::string script(64 * 1024, 'x');
  // The 13 characters replaced are the opening script = """ with its newline. The 65,536 x's go
  // behind // on a line of their own, so they are a JavaScript comment and the original statements
  // follow unchanged. If the marker's spelling changes, find gives npos and replace throws
  // std::out_of_range.
  doc.replace(doc.find("script = \"\"\"\n"), 13, "script = \"\"\"\n// " + script + "\n");
  return doc;
}

void check(benchmark::State& state, const std::string& doc, const char* path = "journeys/checkout.toml") {
  for (auto _ : state) {
    auto result = de_dudu::check_spec_file(path, doc);
    if (!std::holds_alternative<de_dudu::CheckedSpec>(result)) {
      // A range-based benchmark loop has to be left by hand after SkipWithError.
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
  // The benchmark function is entered several times, to size the run and for the repetitions; the
  // static builds the text once.
  static const std::string doc = large_journey();
  check(state, doc);
}
void BM_CheckTargets(benchmark::State& state) { check(state, kTargets, "targets/edge-routers.toml"); }
void BM_CheckSettings(benchmark::State& state) { check(state, kSettings, "settings/telegraf.toml"); }
void BM_CheckRolloutPolicy(benchmark::State& state) { check(state, kRollout, "policies/rollout/agents.toml"); }

BENCHMARK(BM_CheckBrowserJourney)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckLargeJourney)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckTargets)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckSettings)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckRolloutPolicy)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
