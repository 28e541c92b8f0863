#pragma once
// What collects in a run's record besides its steps: screenshots and snapshots of the surface
// (within the run's evidence budget), the script's printed output (bounded), and at the end
// the removal of the journey's secret values from everything that could show them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ql_core/types.h"
#include "ql_journey/surface.h"

namespace ql_journey {

using SecretValues = std::map<std::string, std::string>;

// A line feed, "[output truncated]", a line feed.
inline constexpr std::string_view kOutputTruncated = "\n[output truncated]\n";

// Closes the last step with its result, error and line, then takes its evidence when the run
// keeps evidence of every step, or when it failed and the journey asks for evidence.
asio::awaitable<void> collect_evidence(RunState& state, ql_core::StepResult result,
                                       std::optional<std::string> error,
                                       std::optional<std::uint32_t> line);

// A screenshot (PNG, or one JPEG try when the budget refuses the PNG) and, when asked, a
// snapshot of the surface for the step at `step`, its strings redacted before it is written.
// Failures are dropped silently.
asio::awaitable<void> capture_evidence(RunState& state, std::size_t step,
                                       std::optional<std::string> label, bool snapshot);

// The surface's information with its accessibility tree under "tree".
asio::awaitable<OpResult<nlohmann::json>> snapshot_document(Surface& surface);

// Full evidence: "03-log-in-after-submit.png" (step number, step name, label, extension), from
// the redacted step name and label. Otherwise the run id, "-" and the item's position.
std::string evidence_name(const RunState& state, std::size_t step,
                          const std::optional<std::string>& label, std::string_view extension);

// Lower-case ASCII letters and digits, other runs as one "-", at most 48 characters; "step"
// when nothing is left.
std::string evidence_slug(std::string_view text);

// Admits the item into the run's evidence, or refuses it when the budget is spent.
bool within_evidence_budget(RunState& state, std::size_t step, std::string name,
                            ql_core::EvidenceKind kind, std::string media_type,
                            std::vector<std::uint8_t> bytes);

// Takes back the items kept from position `from` on, as if never offered: their bytes leave
// the budget and their steps no longer list them.
void drop_evidence_from(RunState& state, std::size_t from);

// Adds one printed text and a line feed, cut at a character boundary with a marker once the
// output reaches `max_output`.
void append_output(RunState& state, std::string_view text);

// Every occurrence of a non-empty secret value replaced by "<secret:NAME>", longest values
// first. A value is found however the text spells it: in any case (full case folding), with
// its white space collapsed or turned into no-break spaces, and behind percent escapes (from
// UTF-8 or a single-byte charset, "+" as a blank or as itself, a script's "%u043F"), JSON
// escapes and numeric character references; the text's own span of it is replaced.
std::string redact_secrets(const SecretValues& secrets, std::string_view text);

// Secret values out of every string of a JSON value (member names are the runner's own).
void redact_json(const SecretValues& secrets, nlohmann::json& value);

// Secret values out of the record's message, output, step names and errors, and snapshot
// items.
void redact_run(ql_core::RunRecord& record, const SecretValues& secrets);

}  // namespace ql_journey
